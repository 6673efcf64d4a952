# Cross build for another Linux CPU with Debian's cross compilers, shared by
# the per-CPU toolchain files, which set _veltrano_triplet,
# CMAKE_SYSTEM_PROCESSOR and _veltrano_qemu (the qemu-user program that runs
# the CPU's programs, empty where this machine's kernel runs them itself).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${_veltrano_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_veltrano_triplet}-g++)

# Libraries from the target's tree only; programs (pkg-config, readelf) are
# the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_veltrano_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CLI11 is headers only, for every CPU: Debian keeps its package file under
# /usr/share and its headers in /usr/include, which the cross compilers
# search after the target's own.
set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "CLI11's package folder")

# The tests' programs run under qemu-user with the target's libraries
# (-L); the tests that start the command themselves add qemu's -0 to keep
# its argv[0].
if(_veltrano_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_veltrano_qemu} -L /usr/${_veltrano_triplet})
  set(VELTRANO_EMULATOR_ARGV0_OPTION -0)
endif()
