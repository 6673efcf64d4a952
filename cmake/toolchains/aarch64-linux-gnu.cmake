# 64-bit Arm Linux, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(_veltrano_triplet aarch64-linux-gnu)
set(_veltrano_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
