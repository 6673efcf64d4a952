# The tests of a Windows build of the C++ face's Windows pieces
# (VELTRANO_WINDOWS_CPP, the win32-cpp and win64-cpp presets), under Wine.
# Included from tests/CMakeLists.txt, in place of the DLL's tests.
set(_veltrano_windows_definitions UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

veltrano_add_gtest(cpp_windows_test
  SOURCES cpp_atomic_file_windows_test.cpp cpp_long_path_windows_test.cpp
  LIBRARIES veltrano_cpp_windows veltrano_api)
# The path helpers are the face's own, tested from inside.
target_include_directories(cpp_windows_test PRIVATE ${PROJECT_SOURCE_DIR}/src/cpp)
target_compile_definitions(cpp_windows_test PRIVATE ${_veltrano_windows_definitions})

# The command's console prompt, driven through a terminal of its own: Wine
# gives a program a console only on one.
add_executable(console_key_driver win32/console_key_driver.cpp
  ${PROJECT_SOURCE_DIR}/tools/console_key_win32.h ${PROJECT_SOURCE_DIR}/tools/console_key_win32.cpp
  ${PROJECT_SOURCE_DIR}/tools/errors.cpp ${PROJECT_SOURCE_DIR}/tools/secret_buffer.cpp)
target_include_directories(console_key_driver PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(console_key_driver PRIVATE ${_veltrano_windows_definitions})
target_link_libraries(console_key_driver PRIVATE veltrano_cpp_windows)
veltrano_target_defaults(console_key_driver)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME windows_console_key_prompt
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/win32/console_key_test.py
                 $<TARGET_FILE:console_key_driver> ${VELTRANO_WINE_RUN} ${VELTRANO_WINE_PREFIX})
