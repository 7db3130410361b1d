// The part of the process exit that is the same on every system.
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>

void process_exit(int status) {
  process_finish();
  // The console streams in their order before the C library's own flush at
  // exit, whose order is not given.
  std::fflush(stdout);
  std::fflush(stderr);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the one way out, which flushes the C streams
  std::exit(status & 0xFF);
}
