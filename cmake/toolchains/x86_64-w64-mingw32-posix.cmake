# 64-bit Windows (x64) programs that need C++ threads, tested under 64-bit
# Wine: the posix-thread MinGW-w64 compilers, with winpthreads linked
# statically like the rest of the runtime.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_veltrano_triplet x86_64-w64-mingw32)
set(_veltrano_thread_model posix)
set(VELTRANO_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
