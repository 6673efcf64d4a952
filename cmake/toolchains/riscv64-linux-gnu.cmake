# 64-bit RISC-V Linux, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(_veltrano_triplet riscv64-linux-gnu)
set(_veltrano_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
