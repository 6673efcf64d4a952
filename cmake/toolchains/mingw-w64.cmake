# Cross build of Veltrano.dll with Debian's MinGW-w64, shared by the 32-bit
# and the 64-bit toolchain files, which set _veltrano_triplet,
# CMAKE_SYSTEM_PROCESSOR and VELTRANO_WINE_ARCH first, and
# _veltrano_thread_model where it is not win32. Programs built here run
# under Wine through cmake/wine-run, in a Wine prefix inside the build
# folder.
set(CMAKE_SYSTEM_NAME Windows)

# The win32 thread model for the DLL: it starts no threads, and the posix
# model would link winpthreads into it, with a TLS callback on every thread
# attach of the host and imports that Windows XP lacks. The posix model is
# for programs that need std::thread, std::mutex and the rest, which the
# win32 model's libstdc++ (GCC 12) leaves out.
if(NOT DEFINED _veltrano_thread_model)
  set(_veltrano_thread_model win32)
endif()
set(CMAKE_C_COMPILER ${_veltrano_triplet}-gcc-${_veltrano_thread_model})
set(CMAKE_CXX_COMPILER ${_veltrano_triplet}-g++-${_veltrano_thread_model})
set(CMAKE_RC_COMPILER ${_veltrano_triplet}-windres)
set(CMAKE_DLLTOOL ${_veltrano_triplet}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${_veltrano_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything links the compiler's runtime statically (libgcc, libstdc++),
# so the DLL and the test programs need system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

get_filename_component(_veltrano_wine_run "${CMAKE_CURRENT_LIST_DIR}/../wine-run" ABSOLUTE)
# A build may share another's prefix (VELTRANO_WINE_PREFIX set in its
# preset): the one of the DLL's build of the same architecture.
if(NOT VELTRANO_WINE_PREFIX)
  set(VELTRANO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
set(VELTRANO_WINE_RUN ${_veltrano_wine_run} --arch ${VELTRANO_WINE_ARCH})
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRANO_WINE_RUN} ${VELTRANO_WINE_PREFIX})
