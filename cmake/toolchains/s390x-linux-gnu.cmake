# 64-bit IBM Z Linux, big-endian, tested under qemu-user: the build that
# shows the words are read and written as little-endian on every CPU.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(_veltrano_triplet s390x-linux-gnu)
set(_veltrano_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
