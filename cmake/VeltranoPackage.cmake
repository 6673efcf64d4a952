# The installed package: a CMake package (find_package(Veltrano) with
# Veltrano::veltrano and Veltrano::veltrano_cpp) and pkg-config files
# (veltrano, veltrano-cpp). Both find the tree relative to themselves, so an
# install under any prefix works where it lands.
include(CMakePackageConfigHelpers)

set(VELTRANO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrano)
install(EXPORT VeltranoTargets NAMESPACE Veltrano:: DESTINATION ${VELTRANO_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VeltranoConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/VeltranoConfig.cmake
                              INSTALL_DESTINATION ${VELTRANO_CMAKE_DIR})
# Ciphertext is the contract: a new major version may read it differently.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VeltranoConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VeltranoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VeltranoConfigVersion.cmake
        DESTINATION ${VELTRANO_CMAKE_DIR} COMPONENT dev)

set(VELTRANO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${VELTRANO_PKGCONFIG_DIR}")
  set(VELTRANO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _veltrano_up /prefix/${VELTRANO_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" _veltrano_up "${_veltrano_up}")
  set(VELTRANO_PC_PREFIX "\${pcfiledir}/${_veltrano_up}")
endif()
# Libraries the C++ face needs after the engine (src/cpp/CMakeLists.txt).
set(VELTRANO_PC_CPP_LIBS "")
foreach(_veltrano_library IN LISTS VELTRANO_ATOMIC_LIBRARY)
  string(APPEND VELTRANO_PC_CPP_LIBS " -l${_veltrano_library}")
endforeach()
foreach(_veltrano_pc veltrano veltrano-cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_veltrano_pc}.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${_veltrano_pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${_veltrano_pc}.pc DESTINATION ${VELTRANO_PKGCONFIG_DIR}
          COMPONENT dev)
endforeach()

# The licence, where a packager and a user look for it. The Debian packages
# carry it as each one's copyright file instead.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano
        COMPONENT licence)

# The known-answer kit, for whoever writes or checks an implementation of
# the format: the vectors with their README and version, and the checker,
# which reads the folder it is installed in. docs/format.md, which they
# pin, goes with the documentation below.
set(VELTRANO_VECTORS_DIR ${CMAKE_INSTALL_DATAROOTDIR}/veltrano/vectors)
install(FILES ${PROJECT_SOURCE_DIR}/tests/vectors/README.md ${PROJECT_SOURCE_DIR}/tests/vectors/VERSION
              ${PROJECT_SOURCE_DIR}/tests/vectors/key-setup.txt ${PROJECT_SOURCE_DIR}/tests/vectors/transform.txt
        DESTINATION ${VELTRANO_VECTORS_DIR} COMPONENT dev)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/vectors/check-vectors
        DESTINATION ${VELTRANO_VECTORS_DIR} COMPONENT dev)

# The README and the pages it links, laid out as in the sources (README.md
# beside LICENSE, the pages and their charts in docs/), so that every link
# between them works where they are installed; the manual page points here.
# In the Debian packages, the command's: its doc folder is this one.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano
        COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/python/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano/python
        COMPONENT command)
file(GLOB _veltrano_docs ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.svg)
install(FILES ${_veltrano_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano/docs COMPONENT command)

include(${CMAKE_CURRENT_LIST_DIR}/VeltranoDebian.cmake)
