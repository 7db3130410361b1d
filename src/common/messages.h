// The error count and the fatal stop shared by every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Called first by abort_run, before anything is printed: the pipeline sets
// it while work runs beside the main thread that must end before the stop
// is seen (decoding on a helper thread).
using StopHook = void (*)();

struct MessagesState {
  // Errors met during the run; only abort_run reports it.
  std::int16_t error_count = 0;
  StopHook stop_hook = nullptr;
};

extern MessagesState messages;

// How a run ends early: thrown by abort_run (status 2) and by a helper
// thread's result handed to the main thread; main catches it and ends the
// process through the one exit path, so tests and fuzzers take the same
// stop as a real run.
struct RunExit {
  int status;
};

// Writes the abort line and the error count (which includes this abort) to
// standard output and throws RunExit{2}. Never returns.
[[noreturn]] void abort_run();

// A write to an output file stored fewer bytes than asked: says so, counts
// the error and stops the run through abort_run.
[[noreturn]] void abort_on_write_failure();

// A name or text that came from an archive (or from outside the program) as
// it may be printed in a message: a control byte could move the cursor, set
// the window title, write the clipboard or start a forged listing line, so
// every byte below 0x20 and 0x7F is shown in caret form ("^[" for Esc, "^J"
// for a line feed, "^?" for 0x7F), and every C1 control (0x80 to 0x9F, as a
// byte of its own or as the UTF-8 form of U+0080 to U+009F) as a backslash
// and three octal digits per byte ("\233", "\302\233"). Every other byte,
// well-formed UTF-8 sequences and single bytes of other character sets alike,
// is printed as it is, so a text without control bytes is shown unchanged.
std::string printable(std::string_view text);
