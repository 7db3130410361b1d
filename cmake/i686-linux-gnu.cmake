# Cross build for 32-bit x86 (Debian's g++-i686-linux-gnu), run under qemu-i386.
set(QUELLBOX_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUELLBOX_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
