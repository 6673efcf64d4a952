# The C++ face on Windows (VELTRANO_WINDOWS_CPP), for veltrano.exe and the
# tests: the portable sources as on Linux, with the Windows ones beside them
# in place of the POSIX AtomicFile, the input's opening and reading, the
# pump's system calls and the CPU count. Included from the top level.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <mutex>\nint main() { std::mutex m; m.lock(); }" VELTRANO_HAVE_STD_MUTEX)
if(NOT VELTRANO_HAVE_STD_MUTEX)
  message(FATAL_ERROR
    "VELTRANO_WINDOWS_CPP needs std::mutex and std::thread, which the win32-thread MinGW-w64 runtime lacks: "
    "use the posix-thread compilers (cmake/toolchains/*-w64-mingw32-posix.cmake, the win32-cpp and win64-cpp presets)")
endif()

set(_veltrano_cpp ${CMAKE_CURRENT_LIST_DIR})
add_library(veltrano_cpp_windows STATIC
  ${PROJECT_SOURCE_DIR}/include/veltrano.hpp
  ${_veltrano_cpp}/stream.cpp
  ${_veltrano_cpp}/text_bytes.h
  ${_veltrano_cpp}/version.cpp
  ${_veltrano_cpp}/key_access.h
  ${_veltrano_cpp}/file_error.h
  ${_veltrano_cpp}/file_error.cpp
  ${_veltrano_cpp}/file_support.h
  ${_veltrano_cpp}/file.cpp
  ${_veltrano_cpp}/files.cpp
  ${_veltrano_cpp}/gate.h
  ${_veltrano_cpp}/pump.h
  ${_veltrano_cpp}/pump.cpp
  ${_veltrano_cpp}/pump_io.h
  ${_veltrano_cpp}/pump_io_win32.cpp
  ${_veltrano_cpp}/file_job_win32.cpp
  ${_veltrano_cpp}/file_support_win32.h
  ${_veltrano_cpp}/atomic_file_win32.cpp
  ${_veltrano_cpp}/usable_cpus_win32.cpp)
target_include_directories(veltrano_cpp_windows PUBLIC ${PROJECT_SOURCE_DIR}/include)
# No ANSI call can slip in: every unsuffixed Windows name is the W one.
target_compile_definitions(veltrano_cpp_windows PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_sources(veltrano_cpp_windows PRIVATE $<TARGET_OBJECTS:veltrano_system>)
target_link_libraries(veltrano_cpp_windows PRIVATE veltrano_engine veltrano_version veltrano_system_headers PUBLIC advapi32)
target_compile_features(veltrano_cpp_windows PUBLIC cxx_std_20)
# The command links the face by the name it has on Linux.
add_library(Veltrano::veltrano_cpp ALIAS veltrano_cpp_windows)
veltrano_target_defaults(veltrano_cpp_windows)
