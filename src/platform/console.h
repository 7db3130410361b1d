// Console: formatted output to standard output and standard error, one key
// read without Enter or echo, one line of standard input.
#pragma once

#include <cstddef>
#include <string>

// Sets up the console (buffering by what standard output is). Called once,
// first thing in a run.
void platform_start();

// Formatted output to standard output (unbuffered on a terminal, fully
// buffered when redirected) and to standard error.
void con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void con_eprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void con_flush();

// Keys and lines are read from standard input, except when standard input
// is the archive itself: then from the terminal (/dev/tty, CONIN$), or,
// without one, they meet the end of input at once.

// Reads one key. On a terminal: raw mode, no Enter, no system echo; Enter is
// 13, Esc 27; a whole escape sequence (cursor or function key) comes back as
// 0. When standard input is not a terminal: a line's first character is
// taken (an empty line gives 13), and the rest of that line is read and
// dropped before the next key or line is read. Returns -1 at the end of
// input.
int con_read_key();

// Writes a key straight to the terminal, outside standard output. Does
// nothing when there is no terminal. Enter is written as a carriage return,
// Esc not at all, any other control key in caret form (^G, ^H, ^?) and,
// except on Windows (where such a key is a character of the code page), a
// C1 control as a backslash and three octal digits.
void con_echo_key(int key);

// Reads one line, without its line feed (a carriage return before the line
// feed is dropped). No more than con_line_keep bytes of it are kept (on the
// Windows console, characters; further ones are not shown); the rest of a
// longer line is read and dropped. On a terminal, keys typed ahead are
// dropped when the line starts, and escape and string sequences (a
// terminal's replies, cursor keys) are taken out of it. Returns false when the input ended before
// any character was read; `line` is then left as it was.
bool con_read_line(std::string &line);
// The longest name a path can hold: POSIX counts the terminating zero in
// PATH_MAX (4096 on Linux), so a line cut here is still too long to name a
// file, and fails as the whole line would have; Windows takes far less.
constexpr std::size_t con_line_keep = 4096;

bool con_stdout_is_terminal();
bool con_stdin_is_terminal();
bool con_stderr_is_terminal();
