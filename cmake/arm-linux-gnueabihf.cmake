# Cross build for 32-bit ARM, hard float (Debian's g++-arm-linux-gnueabihf), run under qemu-arm.
set(QUELLBOX_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUELLBOX_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
