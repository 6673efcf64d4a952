# 64-bit POWER Linux, little-endian, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(_veltrano_triplet powerpc64le-linux-gnu)
set(_veltrano_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
