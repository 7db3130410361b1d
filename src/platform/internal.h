// What the services of one system's platform layer ask of each other; not
// for use outside src/platform.
#pragma once

#include <cstdarg>
#include <string>

// Console: puts the terminal back in the modes it had before a key was read.
void console_restore_modes();
// Fake: appends formatted text to a captured stream (con_printf and
// con_eprintf with capture on).
void fake_capture_print(std::string &captured, const char *format, va_list args);

// Files: every buffered byte reaches its file and a file being replaced
// holds just its new contents (at exit, also after a fatal stop).
void files_finish_all();

// Break key: whether a break is waiting to be handled, and setting it by
// hand (a Ctrl-C read as a key).
bool break_is_pending();
void break_set_pending();
void break_clear_pending();

#ifndef _WIN32
// Waits for a descriptor: 1 readable (or at its end), 0 nothing within `ms`
// milliseconds (ms < 0: no limit), -1 a break is pending. The break signal
// is let in only inside the wait, so one that comes just before it cannot
// be missed while the program sleeps.
int wait_readable(int fd, int ms);

// Archive input: whether the file with this device and inode number is the
// archive being read (an output file must never be).
bool input_is_archive(unsigned long long device, unsigned long long inode);

// Time zone: seconds since 1970 UTC of the moment that these local-time
// fields name, fields out of range carried over as mktime does.
long long local_moment(long long year, int month, int day, int hour, int minute, int second);
#endif

// Each service's part of platform_reset_for_test.
void console_reset_for_test();
void input_reset_for_test();
void files_reset_for_test();
void process_reset_for_test();
