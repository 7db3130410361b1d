# Cross-builds quellbox.exe, a Windows console program, with Debian's
# MinGW-w64 (the posix thread model, so that std::thread is there).
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELLBOX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELLBOX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELLBOX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELLBOX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELLBOX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program is one .exe with no DLL beside it: the C++ and GCC runtimes
# and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine when a test runs them.
find_program(QUELLBOX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUELLBOX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLBOX_WINE})
endif()
