// What the services of one system's platform layer ask of each other; not
// for use outside src/platform.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Console, the system's side: whether standard output and error reach one
// file; picking the input of keys and lines before a read (standard input,
// or the terminal when standard input is the archive itself, or nothing);
// true when that input is a terminal; one key read from the terminal
// (con_read_key's contract); one line of piped input, and one typed at the
// terminal; the key of one line of piped input (con_read_key's contract),
// whose rest is read past before the next key or line; a key's echo
// written straight to the terminal.
bool console_streams_shared();
bool console_choose_input();
int console_terminal_key();
bool console_read_piped_line(std::string &line);
int console_read_piped_key();
// Console, each system's side of reading piped lines and keys (console.cpp
// reads them): the next byte of the chosen input, -1 at its end; whether a
// bare carriage return ends a line there (keys typed ahead on a terminal
// in raw mode); and forgetting the rest of a key's line, when the input
// changes or a typed line starts afresh.
int console_input_byte();
bool console_input_cr_ends_line();
void console_forget_key_line();
bool console_read_typed_line(std::string &line);
void console_echo_text(const std::string &text);
// Console: the text that shows a key at the cursor (see con_echo_key).
std::string console_echo_form(int key);
// Console: the one rule for escape and string sequences, one character at
// a time: it takes them out of a typed line, and the key reader passes over
// a cursor or function key's sequence with it. A control
// sequence (Esc [, parameter and intermediate bytes, one final byte; also
// Esc [ [ A), an SS3 key (Esc O and one byte), a string sequence (Esc P,
// Esc ], Esc _, Esc ^ or Esc X, up to BEL or ST), an Alt key (Esc and one
// byte), each also after a second Esc. escape_filter_keeps is true for a
// character of the text, false for one of a sequence.
struct EscapeFilter {
  int state = 0;
};
bool escape_filter_keeps(EscapeFilter &filter, unsigned c);
// True while a sequence has begun and not ended.
bool escape_filter_in_sequence(const EscapeFilter &filter);
// Console: puts the terminal back in the modes it had before a key was read.
void console_restore_modes();
// Fake: appends formatted text to a captured stream (con_printf and
// con_eprintf with capture on).
void fake_capture_print(std::string &captured, const char *format, va_list args);

// Helper thread, the system's side: called before the helper starts, so
// that the little it allocates comes from the main thread's heap.
void helper_shares_heap();

// Console: on the helper thread, formats the text for its divert procedure
// and returns true; elsewhere returns false and does nothing.
bool console_text_diverted(bool to_stderr, const char *format, va_list args);

// Files: the system's store of `count` bytes into an open output file;
// returns how many were stored (fewer on a failure).
std::size_t file_store(int handle, const unsigned char *bytes, std::size_t count);
// Files: whether `handle` is an open output file.
bool file_handle_is_open(int handle);
// Files: the write buffer's bytes of `handle`, if it holds any, reach the
// file before it is stamped or closed (closing: the buffer is then free).
void write_buffer_settle(int handle, bool closing);
void write_buffer_reset_for_test();
// Files: `handle` writes into the very file of standard output or error.
// Its bytes and the console's text then reach that file in the order they
// were written: what standard output holds goes first when the file is
// written, and the file's buffered bytes go first when the console is
// (write_buffer_before_console, called by the console before its text).
void write_buffer_mark_console(int handle);
void write_buffer_before_console();

// Files: every buffered byte reaches its file and a file being replaced
// holds just its new contents (at exit, also after a fatal stop).
void files_finish_all();

// Break key: whether a break is waiting to be handled, and setting it by
// hand (a Ctrl-C read as a key).
bool break_is_pending();
void break_set_pending();
void break_clear_pending();

// Archive input: the system's side of reading the archive file; the buffer
// over it is shared. Open (false for a name that cannot be opened or is a
// directory), close, read up to `room` bytes (0 at the end or on a failure;
// a pipe is waited for with the break key noticed), seek to an absolute
// offset, and whether a read may wait for a writer.
bool archive_file_open(const char *path);
void archive_file_close();
std::size_t archive_file_read(unsigned char *into, std::size_t room);
bool archive_file_seek(long long offset);
bool archive_file_may_wait();
// The size of the open file in bytes; -1 when it has none (a pipe).
long long archive_file_size();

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

#ifdef _WIN32
// Names: the bytes of a name as the wide (UTF-16) name that Windows is
// given. Valid UTF-8 becomes its characters; any other byte becomes the
// character of the same number.
std::wstring wide_name(const char *bytes);
// Turns UTF-16 text (a typed line) into UTF-8 bytes.
std::string utf8_from_wide(const wchar_t *text, std::size_t length);
// Whether a name may be handed to the file system: no character that
// Windows forbids in a name, no device name (CON, NUL, COM1, ...) as a
// component, no component that Windows would silently turn into another
// one. "/" and "\" both separate components.
bool name_is_creatable(const std::wstring &name);

// Console: the key code of one console key event, as con_read_key gives
// it, or console_no_key for an event that is no key press of its own (a key
// let go, a shift key alone). `code_page` turns characters beyond ASCII
// into the byte that the console's code page has for them.
constexpr int console_no_key = -2;
int console_key_from_event(bool key_down, unsigned short virtual_key, wchar_t character,
                           unsigned code_page);

// Break key: the event set when a break arrives, for waits that must end
// at once.
void *break_event();
// Waits until the pipe behind `handle` holds bytes or is closed (true), or a
// break is pending (false).
bool wait_pipe_readable(void *handle);

// Files: whether `handle`, opened by `name`, is the entry at that name
// itself and not what a link there points to (Wine opens a POSIX link's
// target and shows no link): the file system's own name of the file must be
// the name's directory and last component. `last` then holds that last
// component as the file system spells it.
bool opened_at_own_name(void *handle, const std::wstring &name, std::wstring *last);

// Archive input: whether the open archive is the file behind `handle`.
bool input_is_file(void *handle);

// Files: the system's handle behind a handle of file_open_read, or nullptr.
void *file_read_system_handle(int handle);
#endif

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month 1 to 12), for the file stamps of both systems.
long long days_from_civil(long long year, int month, int day);

// Each service's part of platform_reset_for_test (test build only).
void console_reset_for_test();
void input_reset_for_test();
void files_reset_for_test();
void process_reset_for_test();
