// Process exit and the break key.
#pragma once

// The program's arguments as the bytes that names are made of: on Windows
// the wide command line as UTF-8 (the C library's own argv holds only what
// the ANSI code page can show), elsewhere argc and argv as they are.
void platform_arguments(int &argc, char **&argv);

// Puts the terminal back and hands every file's buffered bytes to the
// system, so that what was written stays on disk however the run ended.
void process_finish();
// Ends the process with `status` after process_finish and flushing buffered
// output. Called once, by main, on the main thread.
[[noreturn]] void process_exit(int status);

// Registers the procedure called when the break key (Ctrl-C, or Ctrl-Break
// where there is one) has been pressed. The system's notice only records the
// break; console and file calls notice it and call the handler from ordinary
// code.
void break_install(void (*handler)());
// Calls the handler if a break is pending. The console and file calls call
// it themselves; long loops may call it too.
void break_poll();
