# 32-bit Windows (x86) programs that need C++ threads, tested under 32-bit
# Wine: the posix-thread MinGW-w64 compilers, with winpthreads linked
# statically like the rest of the runtime.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_veltrano_triplet i686-w64-mingw32)
set(_veltrano_thread_model posix)
set(VELTRANO_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
