# The Debian packages of a Linux build, made by CPack from the install
# rules' components (scripts/package-linux runs it):
#
#   libveltrano1     component runtime: libveltrano.so.1, with its shlibs
#                    and symbols files and the ldconfig trigger
#   libveltrano-dev  component dev: the headers, the libveltrano.so link,
#                    libveltrano-cpp.a and libveltrano-engine.a, the CMake
#                    package and the pkg-config files
#   veltrano         component command: the command and its manual page
#
# Each carries /usr/share/doc/<package>/copyright (Debian's machine-readable
# form of LICENSE) and changelog.gz. Those, and the gzipped manual page, are
# installed for the components alone (EXCLUDE_FROM_ALL): a plain
# `cmake --install` keeps share/doc/veltrano/LICENSE and the plain page, in
# components of their own that no package takes. Anything else installed
# belongs in one of the three components (tests/packages/check_debs.py
# fails on a file that a full install has and no package carries).
#
# The version is project()'s; the package's Depends come from
# dpkg-shlibdeps over the built library and command when cpack runs
# (cmake/debian-cpack.cmake).

# A sanitized or fuzzing build's library is for tests, not for a package.
if(VELTRANO_SANITIZE OR VELTRANO_FUZZ)
  return()
endif()

# Debian's name for the CPU of this build; a CPU it has no name for here
# gets no packages.
set(VELTRANO_DEB_ARCH "")
foreach(pair x86_64=amd64 i686=i386 i386=i386 aarch64=arm64 arm=armhf armv7=armhf armv7l=armhf
             riscv64=riscv64 ppc64le=ppc64el powerpc64le=ppc64el s390x=s390x)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 processor)
  if(processor STREQUAL CMAKE_SYSTEM_PROCESSOR)
    list(GET pair 1 VELTRANO_DEB_ARCH)
  endif()
endforeach()
if(NOT VELTRANO_DEB_ARCH)
  message(STATUS "No Debian packages: Debian has no architecture named here for ${CMAKE_SYSTEM_PROCESSOR}")
  return()
endif()

set(VELTRANO_DEB_MAINTAINER "The Veltrano developers <maintainer@veltrano.invalid>" CACHE STRING
    "The Maintainer field of the Debian packages: a packager who ships them puts their own name and address")

set(_veltrano_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
set(_veltrano_deb_source ${PROJECT_SOURCE_DIR}/packaging/debian)
file(MAKE_DIRECTORY ${_veltrano_deb_dir})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/tests/api/exports.txt
             ${_veltrano_deb_source}/copyright.in ${_veltrano_deb_source}/changelog.in)

# gzip -9n, as Debian compresses documentation: no name and no time stamp,
# so the same input gives the same bytes.
function(veltrano_deb_gzip input output)
  execute_process(COMMAND gzip -9n -c ${input} OUTPUT_FILE ${output} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${input} failed")
  endif()
endfunction()

# copyright: LICENSE's notice and terms in the machine-readable format, the
# terms under Debian's name for this licence, Expat.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _veltrano_licence)
set(VELTRANO_DEB_COPYRIGHT "")
set(VELTRANO_DEB_LICENCE_TEXT "")
set(_veltrano_in_terms FALSE)
foreach(line IN LISTS _veltrano_licence)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(VELTRANO_DEB_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(VELTRANO_DEB_COPYRIGHT AND (_veltrano_in_terms OR NOT line STREQUAL ""))
    set(_veltrano_in_terms TRUE)
    if(line STREQUAL "")
      string(APPEND VELTRANO_DEB_LICENCE_TEXT "\n .")
    else()
      string(APPEND VELTRANO_DEB_LICENCE_TEXT "\n ${line}")
    endif()
  endif()
endforeach()
if(NOT VELTRANO_DEB_COPYRIGHT OR NOT VELTRANO_DEB_LICENCE_TEXT)
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by the terms")
endif()
configure_file(${_veltrano_deb_source}/copyright.in ${_veltrano_deb_dir}/copyright @ONLY)

# changelog.gz, which every Debian package carries: one entry, this
# version's, dated by SOURCE_DATE_EPOCH where it is set.
string(TIMESTAMP VELTRANO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_veltrano_deb_source}/changelog.in ${_veltrano_deb_dir}/changelog @ONLY)
veltrano_deb_gzip(${_veltrano_deb_dir}/changelog ${_veltrano_deb_dir}/changelog.gz)

# shlibs and symbols: the soname, and every export from the one list of
# them that the library's tests check it against. Each symbol asks for this
# version: strict, but never too weak, whichever release brought it.
set(_veltrano_soname libveltrano.so.${PROJECT_VERSION_MAJOR})
set(_veltrano_runtime_package libveltrano${PROJECT_VERSION_MAJOR})
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/api/exports.txt _veltrano_exports REGEX "^[0-9]+ ")
set(_veltrano_symbols "${_veltrano_soname} ${_veltrano_runtime_package} #MINVER#\n"
                      "* Build-Depends-Package: libveltrano-dev\n")
foreach(line IN LISTS _veltrano_exports)
  string(REGEX REPLACE "^[0-9]+ " "" name "${line}")
  list(APPEND _veltrano_symbols " ${name}@Base ${PROJECT_VERSION}\n")
endforeach()
list(JOIN _veltrano_symbols "" _veltrano_symbols)
file(WRITE ${_veltrano_deb_dir}/symbols "${_veltrano_symbols}")
file(WRITE ${_veltrano_deb_dir}/shlibs
     "libveltrano ${PROJECT_VERSION_MAJOR} ${_veltrano_runtime_package} (>= ${PROJECT_VERSION})\n")
file(WRITE ${_veltrano_deb_dir}/triggers "activate-noawait ldconfig\n")

set(_veltrano_components runtime dev)
if(TARGET veltrano_cli)
  list(APPEND _veltrano_components command)
  veltrano_deb_gzip(${PROJECT_BINARY_DIR}/tools/veltrano.1 ${_veltrano_deb_dir}/veltrano.1.gz)
  install(FILES ${_veltrano_deb_dir}/veltrano.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT command EXCLUDE_FROM_ALL)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_veltrano_runtime_package})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libveltrano-dev)
set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME veltrano)
foreach(component IN LISTS _veltrano_components)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${_veltrano_deb_dir}/copyright ${_veltrano_deb_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrano)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${_veltrano_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELTRANO_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELTRANO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE veltrano)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped as Debian ships programs: the symbol tables go, the dynamic
# symbols stay.
set(CPACK_STRIP_FILES ON)

set(_veltrano_about
    "Veltrano is a small symmetric stream cipher of its own design, on 32-bit\n"
    "little-endian words with ciphertext feedback, under a key of any length.\n"
    "It has had no public analysis, and has no authentication: treat it as\n"
    "obfuscation, and use it for the data and programs that speak its format.")
list(JOIN _veltrano_about "" _veltrano_about)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Veltrano stream cipher - shared library\n${_veltrano_about}\n.\nThis package holds the C library, ${_veltrano_soname}.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${_veltrano_deb_dir}/shlibs ${_veltrano_deb_dir}/symbols ${_veltrano_deb_dir}/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# python3 for the known-answer kit's checker, a Python script.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_veltrano_runtime_package} (= ${PROJECT_VERSION}), python3")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Veltrano stream cipher - development files\n${_veltrano_about}\n.\n"
    "This package holds the C header veltrano.h, the C++20 interface\n"
    "veltrano.hpp with its static library libveltrano-cpp.a and the engine's\n"
    "libveltrano-engine.a, the CMake package (find_package(Veltrano)), the\n"
    "pkg-config files veltrano and veltrano-cpp, and the known-answer kit of\n"
    "the format with its checker, check-vectors.")
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
    "command-line tool for the Veltrano stream cipher\n${_veltrano_about}\n.\n"
    "This package holds the command veltrano, which encrypts and decrypts\n"
    "files and streams, one or many under one key, its manual page, and the\n"
    "project's README with the pages it links, the format's among them.")
string(REPLACE ";" "" CPACK_COMPONENT_DEV_DESCRIPTION "${CPACK_COMPONENT_DEV_DESCRIPTION}")
string(REPLACE ";" "" CPACK_COMPONENT_COMMAND_DESCRIPTION "${CPACK_COMPONENT_COMMAND_DESCRIPTION}")

# The programs whose libraries make each package's Depends, and where a
# cross build's libraries are, for dpkg-shlibdeps when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian-cpack.cmake)
set(_veltrano_binaries "set(VELTRANO_DEB_BINARY_RUNTIME \"$<TARGET_FILE:veltrano>\")\n")
if(TARGET veltrano_cli)
  string(APPEND _veltrano_binaries "set(VELTRANO_DEB_BINARY_COMMAND \"$<TARGET_FILE:veltrano_cli>\")\n")
endif()
file(GENERATE OUTPUT ${_veltrano_deb_dir}/binaries.cmake CONTENT "${_veltrano_binaries}")
set(CPACK_VELTRANO_BINARIES ${_veltrano_deb_dir}/binaries.cmake)
set(CPACK_VELTRANO_LIBRARY_DIRS "")
if(CMAKE_CROSSCOMPILING)
  foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
    list(APPEND CPACK_VELTRANO_LIBRARY_DIRS ${root}/lib)
  endforeach()
endif()
set(CPACK_VELTRANO_COMPONENTS ${_veltrano_components})
include(CPack)
