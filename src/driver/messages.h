// The error count and the fatal stop shared by every subsystem.
#pragma once

#include <cstdint>

struct MessagesState {
  // Errors met during the run; only abort_run reports it.
  std::int16_t error_count = 0;
};

extern MessagesState messages;

// Writes the abort line and the error count (which includes this abort) to
// standard output and ends the process with status 2. Never returns.
[[noreturn]] void abort_run();
