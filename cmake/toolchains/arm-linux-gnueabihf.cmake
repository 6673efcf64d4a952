# 32-bit Arm Linux (ARMv7, hard float), tested under qemu-user: the build
# with 32-bit `long` and `size_t` on a CPU other than x86, and where a
# misaligned word access that x86 forgives may not be.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(_veltrano_triplet arm-linux-gnueabihf)
set(_veltrano_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
