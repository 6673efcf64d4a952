# Cross build of the 32-bit Windows DLL with Debian's MinGW-w64 (i686).
# Programs built here run under Wine through cmake/wine-run, in a Wine
# prefix inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(_veltrano_triplet i686-w64-mingw32)
# The posix thread model: its libstdc++ has std::mutex and std::thread,
# which the win32 model of GCC 12 lacks.
set(CMAKE_C_COMPILER ${_veltrano_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_veltrano_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_veltrano_triplet}-windres)
set(CMAKE_DLLTOOL ${_veltrano_triplet}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${_veltrano_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything links the compiler's runtime statically (libgcc, libstdc++,
# winpthread), so the DLL and the test programs need system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

get_filename_component(_veltrano_wine_run "${CMAKE_CURRENT_LIST_DIR}/../wine-run" ABSOLUTE)
set(VELTRANO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(VELTRANO_WINE_RUN ${_veltrano_wine_run})
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRANO_WINE_RUN} ${VELTRANO_WINE_PREFIX})
