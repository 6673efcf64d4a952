# 32-bit x86 Linux: the x86-64 kernel runs its programs itself, with
# Debian's i386 libraries (qemu-i386 hangs on a program's threads).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_veltrano_triplet i686-linux-gnu)
set(_veltrano_qemu "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
