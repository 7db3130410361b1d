# Cross build for 64-bit ARM (Debian's g++-aarch64-linux-gnu), run under qemu-aarch64.
set(QUELLBOX_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUELLBOX_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
