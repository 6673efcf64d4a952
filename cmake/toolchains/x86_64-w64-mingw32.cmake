# The 64-bit Windows DLL (x64), tested under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_veltrano_triplet x86_64-w64-mingw32)
set(VELTRANO_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
