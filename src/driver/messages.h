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

// A write to an output file stored fewer bytes than asked: says so, counts
// the error and stops the run through abort_run.
[[noreturn]] void abort_on_write_failure();
