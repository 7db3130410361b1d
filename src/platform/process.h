// Process exit and the break key.
#pragma once

// Ends the process with `status` after flushing buffered output, putting the
// terminal back and closing open files. In a fuzzing or unit-test build with
// exit_unwinds set, it throws RunExit instead, so that a harness regains
// control after a fatal stop.
[[noreturn]] void process_exit(int status);

struct RunExit {
  int status;
};

// Registers the procedure called when the break key (Ctrl-C, or Ctrl-Break
// where there is one) has been pressed. The system's notice only records the
// break; console and file calls notice it and call the handler from ordinary
// code.
void break_install(void (*handler)());
// Calls the handler if a break is pending. The console and file calls call
// it themselves; long loops may call it too.
void break_poll();
