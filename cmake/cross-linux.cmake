# Shared part of the cross toolchain files: Debian's cross compiler for
# QUELLBOX_CROSS_TRIPLE, its libraries under /usr/<triple>, static linking
# so that qemu-user runs the programs as they are, and qemu as the emulator
# that ctest runs them through.
#
# Each <triple>.cmake beside this file sets QUELLBOX_CROSS_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and QUELLBOX_QEMU, then includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUELLBOX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUELLBOX_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELLBOX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# No -L /usr/<triple>: the programs are static and need no loader, and with
# it qemu takes that directory for "/" wherever a program opens "/" itself,
# so absolute paths that the program walks would lead into it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLBOX_QEMU})
