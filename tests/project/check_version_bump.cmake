# A version bump is one line: a scratch copy of the sources with another
# version in project() configures into version strings, a manual page and
# package files that all carry it, while the documents' examples (which
# check_doc_versions.cmake guards) are caught as stale.
#   cmake -DSOURCE_DIR=... -DWORK=... -DGENERATOR=... -DVERSION=1.2.3 -DVERSION_SHORT=1.02
#         -P check_version_bump.cmake
# VERSION and VERSION_SHORT are the project's as it stands.
cmake_minimum_required(VERSION 3.25)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
math(EXPR major "${major} + 1")
set(bumped ${major}.13.4)
set(bumped_short ${major}.13)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/source)
# What the configure reads, and the documents.
foreach(part LICENSE CMakeLists.txt cmake include src tools bindings packaging python docs README.md tests/win32
             tests/api/exports.txt)
  get_filename_component(parent ${WORK}/source/${part} DIRECTORY)
  file(COPY ${SOURCE_DIR}/${part} DESTINATION ${parent}
       PATTERN build EXCLUDE PATTERN __pycache__ EXCLUDE PATTERN *.egg-info EXCLUDE)
endforeach()
file(READ ${WORK}/source/CMakeLists.txt lists)
string(REGEX REPLACE "project\\(Veltrano VERSION [0-9.]+" "project(Veltrano VERSION ${bumped}" bumped_lists "${lists}")
if(bumped_lists STREQUAL lists)
  message(FATAL_ERROR "no project(Veltrano VERSION ...) line in CMakeLists.txt")
endif()
file(WRITE ${WORK}/source/CMakeLists.txt "${bumped_lists}")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/source -B ${WORK}/build -G ${GENERATOR}
                        -DVELTRANO_BUILD_TESTS=OFF -DVELTRANO_BUILD_PYTHON=OFF
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the bumped copy does not configure:\n${out}")
endif()

# Each generated file and what it must now say.
set(expectations
  src/common/generated/version.h "#define VELTRANO_VERSION_NUMBER \"${bumped}\""
  src/common/generated/version.h "#define VELTRANO_VERSION_SHORT \"${bumped_short}\""
  src/common/generated/version.h "#define VELTRANO_VERSION_RESOURCE \"${major}, 13, 4, 0\""
  tools/veltrano.1 ".TH VELTRANO 1 2026-12-24 \"Veltrano ${bumped}\""
  tools/veltrano.1 "\"veltrano ${bumped} (library Veltrano-w Version ${bumped_short})\""
  veltrano.pc "Version: ${bumped}"
  veltrano-cpp.pc "Version: ${bumped}"
  VeltranoConfigVersion.cmake "set(PACKAGE_VERSION \"${bumped}\")"
  CPackConfig.cmake "set(CPACK_PACKAGE_VERSION \"${bumped}\")"
  debian/changelog "veltrano (${bumped}) "
  debian/shlibs "libveltrano ${major} libveltrano${major} (>= ${bumped})"
  debian/symbols "libveltrano.so.${major} libveltrano${major} #MINVER#"
  debian/symbols " Veltrano_Encryption@Base ${bumped}\n")
set(failures "")
while(expectations)
  list(POP_FRONT expectations file expected)
  file(READ ${WORK}/build/${file} text)
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND failures "\n  ${file} does not say: ${expected}")
  endif()
endwhile()
# Nothing generated still carries the old version's strings.
file(GLOB_RECURSE generated ${WORK}/build/src/common/generated/* ${WORK}/build/tools/veltrano.1
     ${WORK}/build/*.pc ${WORK}/build/debian/changelog ${WORK}/build/debian/shlibs ${WORK}/build/debian/symbols)
foreach(file IN LISTS generated)
  file(READ ${file} text)
  foreach(old "Ver${VERSION_SHORT}" "Version ${VERSION_SHORT}" "\"${VERSION}\"" " ${VERSION}")
    string(FIND "${text}" "${old}" at)
    if(NOT at EQUAL -1)
      string(APPEND failures "\n  ${file} still carries the old version: ${old}")
    endif()
  endforeach()
endforeach()

# The documents were not bumped, so their check must now fail.
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/source -DVERSION=${bumped}
                        -DVERSION_SHORT=${bumped_short} -P ${CMAKE_CURRENT_LIST_DIR}/check_doc_versions.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(FIND "${out}" "README.md: 'veltrano ${VERSION} (library'" at)
if(rc EQUAL 0 OR at EQUAL -1)
  string(APPEND failures "\n  the documents' check passed over the unbumped README:\n${out}")
endif()

if(failures)
  message(FATAL_ERROR "after a bump to ${bumped}:${failures}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "a bump to ${bumped} in project() reaches every generated version")
