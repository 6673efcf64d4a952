# The zip of the Windows build, for a Windows user to take as it is:
# Veltrano.dll, its import library, Veltrano.def, veltrano.h and a README.
#   cmake --build --preset win32 --target package
# Only this component goes into the zip, whatever else installs.
set(_veltrano_component win32_package)
install(TARGETS veltrano
        RUNTIME DESTINATION . COMPONENT ${_veltrano_component}
        ARCHIVE DESTINATION . COMPONENT ${_veltrano_component})
install(FILES ${PROJECT_SOURCE_DIR}/src/api/Veltrano.def ${PROJECT_SOURCE_DIR}/include/veltrano.h
        DESTINATION . COMPONENT ${_veltrano_component})
# The README names the mixing start value of this build.
configure_file(${PROJECT_SOURCE_DIR}/packaging/win32/README.txt.in
               ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt
        DESTINATION . COMPONENT ${_veltrano_component})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Veltrano)
set(CPACK_PACKAGE_VENDOR "The Veltrano developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Veltrano-${PROJECT_VERSION}-win32)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${_veltrano_component};/")
# The DLL goes out without its symbol table.
set(CPACK_STRIP_FILES ON)
include(CPack)
