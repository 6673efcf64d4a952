# The tests of a Windows build of the C++ face and the command
# (VELTRANO_WINDOWS_CPP, the win32-cpp and win64-cpp presets), under Wine:
# the face's pieces, the console prompt, and veltrano.exe itself. Included
# from tests/CMakeLists.txt, in place of the DLL's tests.
set(_veltrano_windows_definitions UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

veltrano_add_gtest(cpp_windows_test
  SOURCES cpp/cpp_atomic_file_windows_test.cpp cpp/cpp_long_path_windows_test.cpp cpp/cpp_tree_test.cpp
  LIBRARIES veltrano_cpp_windows veltrano_api)
# Names that differ only by case, which no Windows call can make beside each
# other: made here, on the build's own (case-sensitive) file system, for the
# tree table to read under Wine.
set(_case_tree ${CMAKE_CURRENT_BINARY_DIR}/case-tree)
file(REMOVE_RECURSE ${_case_tree})
file(WRITE ${_case_tree}/Report.txt "the first by name")
file(WRITE ${_case_tree}/report.txt "the second")
file(WRITE ${_case_tree}/FOLDER/inside "in the first folder")
file(WRITE ${_case_tree}/Folder/inside "in the second")
target_compile_definitions(cpp_windows_test PRIVATE VELTRANO_CASE_TREE="${_case_tree}")
# The path helpers are the system layer's, tested from inside.
target_include_directories(cpp_windows_test PRIVATE ${PROJECT_SOURCE_DIR}/src/cpp)
target_link_libraries(cpp_windows_test PRIVATE veltrano_system_headers)
target_compile_definitions(cpp_windows_test PRIVATE ${_veltrano_windows_definitions})

# The command's console prompt, driven through a terminal of its own: Wine
# gives a program a console only on one.
add_executable(console_key_driver win32/console_key_driver.cpp
  ${PROJECT_SOURCE_DIR}/tools/win32/console_key.h ${PROJECT_SOURCE_DIR}/tools/win32/console_key.cpp
  ${PROJECT_SOURCE_DIR}/tools/errors.cpp ${PROJECT_SOURCE_DIR}/tools/secret_buffer.cpp
  ${PROJECT_SOURCE_DIR}/tools/win32/native.cpp ${PROJECT_SOURCE_DIR}/tools/win32/standard_error.cpp)
target_include_directories(console_key_driver PRIVATE ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/tools/win32)
target_compile_definitions(console_key_driver PRIVATE ${_veltrano_windows_definitions})
target_link_libraries(console_key_driver PRIVATE veltrano_cpp_windows veltrano_system_headers)
veltrano_target_defaults(console_key_driver)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME windows_console_key_prompt
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/win32/console_key_test.py
                 $<TARGET_FILE:console_key_driver> ${VELTRANO_WINE_RUN} ${VELTRANO_WINE_PREFIX})

# veltrano.exe's PE facts, read from the file: a console program for Vista
# and later, importing from Windows' own DLLs alone, with its version
# resource.
add_test(NAME windows_command_pe_facts
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/win32/pe_facts.py
                 --exe $<TARGET_FILE:veltrano_cli> --arch ${VELTRANO_WINDOWS_ARCH} --version ${PROJECT_VERSION})

# The command through veltrano.exe under Wine, one ctest test for each case
# of the table (the cases shared with Linux, command/cases.py, and Windows'
# own), each against the Linux command's bytes (command/command_bytes.json,
# which the native build checks against the Linux command). The bytes are
# those of the default mixing start value.
add_executable(file_peer win32/file_peer.c)
target_compile_definitions(file_peer PRIVATE ${_veltrano_windows_definitions})
target_link_options(file_peer PRIVATE -municode)
veltrano_target_defaults(file_peer)
if(VELTRANO_MIX_START STREQUAL "618033988")
  set(_table ${CMAKE_CURRENT_SOURCE_DIR}/win32/command_table.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_table} ${CMAKE_CURRENT_SOURCE_DIR}/command/cases.py)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_table} --list OUTPUT_VARIABLE _cases
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  foreach(_case IN LISTS _cases)
    add_test(NAME windows_command_${_case}
             COMMAND ${Python3_EXECUTABLE} ${_table} --exe $<TARGET_FILE:veltrano_cli>
                     --peer $<TARGET_FILE:file_peer> --version ${PROJECT_VERSION} --case ${_case}
                     -- ${VELTRANO_WINE_RUN} ${VELTRANO_WINE_PREFIX})
    set_tests_properties(windows_command_${_case} PROPERTIES LABELS command TIMEOUT 300)
  endforeach()
endif()

# The .NET package's VeltranoNet.dll as the assembly calls it, under Wine.
add_executable(file_calls_host win32/file_calls_host.c)
target_compile_definitions(file_calls_host PRIVATE ${_veltrano_windows_definitions})
target_link_options(file_calls_host PRIVATE -municode)
add_dependencies(file_calls_host veltrano_net_files)
veltrano_target_defaults(file_calls_host)
add_test(NAME windows_net_file_calls
         COMMAND ${VELTRANO_WINE_RUN} ${VELTRANO_WINE_PREFIX} $<TARGET_FILE:file_calls_host>
                 $<TARGET_FILE:veltrano_net_files> ${CMAKE_CURRENT_BINARY_DIR}/net-file-calls)

# The Wine prefix is made at build time, once, so that no test waits for it;
# the DLL's build of the same architecture shares it.
add_custom_command(OUTPUT ${VELTRANO_WINE_PREFIX}/.veltrano-ready
                   COMMAND ${VELTRANO_WINE_RUN} ${VELTRANO_WINE_PREFIX}
                   COMMENT "Creating the Wine prefix" VERBATIM)
add_custom_target(windows_cpp_wine_prefix ALL DEPENDS ${VELTRANO_WINE_PREFIX}/.veltrano-ready)
veltrano_wine_tests()
