# The 32-bit Windows DLL (x86), tested under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_veltrano_triplet i686-w64-mingw32)
set(VELTRANO_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
