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

# Debug information as DWARF 4, which Wine's debugger reads (it shows no
# names or lines for DWARF 5, GCC's default): a run that never ends under
# Wine is reported with its threads' stacks.
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-gdwarf-4")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-gdwarf-4")
set(CMAKE_C_FLAGS_DEBUG_INIT "-gdwarf-4")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-gdwarf-4")

# Programs built here run under Wine when a test runs them, with address
# randomisation off for Wine's process (setarch -R). Debian's wine64 is
# loaded at a fixed address and has no preloader, so the kernel puts its
# heap at a random page in the gigabyte after it; when that heap covers
# 0x7ffe0000, where Wine must map the shared user data, Wine prints
# "failed to map the shared user data: c0000018" (with err+virtual on) and
# ends with status 1 before any Windows code is loaded, about one start in
# 6,300. Without randomisation the heap always starts at the same low
# address.
find_program(QUELLBOX_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(QUELLBOX_SETARCH NAMES setarch NO_CMAKE_FIND_ROOT_PATH)
if(QUELLBOX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLBOX_WINE})
  set(quellbox_norandom_status "no setarch")
  if(QUELLBOX_SETARCH)
    execute_process(COMMAND ${QUELLBOX_SETARCH} -R true
      RESULT_VARIABLE quellbox_norandom_status OUTPUT_QUIET ERROR_VARIABLE quellbox_norandom_error)
  endif()
  if(quellbox_norandom_status STREQUAL "0")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLBOX_SETARCH} -R ${QUELLBOX_WINE})
  else()
    message(WARNING "Wine runs the tests with address randomisation on, since `setarch -R` "
      "does not work here (${quellbox_norandom_status} ${quellbox_norandom_error}): "
      "about one start in 6,300 will be lost")
  endif()
endif()
