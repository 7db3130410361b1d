# Cross build for 64-bit big-endian IBM Z (Debian's g++-s390x-linux-gnu), run under qemu-s390x.
set(QUELLBOX_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUELLBOX_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
