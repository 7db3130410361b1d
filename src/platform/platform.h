// The operating-system layer. Nothing outside src/platform touches the
// system: console, the archive input stream, output files, the heap, the
// break key, the environment and process exit all go through here.
//
// Tests use the same layer with its fake parts switched on (see
// PlatformFake below): captured console output, scripted keys and lines,
// and allocation or write failures injected at a chosen call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Sets up the console (buffering by what standard output is). Called once,
// first thing in a run.
void platform_start();

// ---------------------------------------------------------------- console

// Formatted output to standard output (unbuffered on a terminal, fully
// buffered when redirected) and to standard error (unbuffered).
void con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void con_eprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void con_flush();

// Reads one key. On a terminal: raw mode, no Enter, no system echo; Enter is
// 13, Esc 27; a whole escape sequence (cursor or function key) comes back as
// 0. When standard input is not a terminal: one line is read and its first
// character taken (an empty line gives 13). Returns -1 at the end of input.
int con_read_key();

// Writes a key straight to the terminal, outside standard output. Does
// nothing when there is no terminal.
void con_echo_key(int key);

// Reads one line of standard input, without its line feed (a carriage return
// before the line feed is dropped). Returns false when the input ended before
// any character was read; `line` is then left as it was.
bool con_read_line(std::string &line);

bool con_stdout_is_terminal();
bool con_stdin_is_terminal();

// ------------------------------------------------ archive input stream
// A buffered binary input stream over one file (the archive).

constexpr int stream_eof = -1;

bool in_open(const char *path);
// Serves `size` bytes at `data` as the archive (tests and fuzzing). The
// bytes must stay alive while the stream is used.
void in_open_memory(const void *data, std::size_t size);
// Reads up to `count` items of `size` bytes; returns the number of whole
// items read. A short or failed read sets the end-of-file indicator.
std::size_t in_read(void *buffer, std::size_t size, std::size_t count);
// Reads one byte, or returns stream_eof (and sets the indicator).
int in_getc();
// Seeks to an absolute offset (relative false) or relative to the current
// position. Clears the end-of-file indicator. Returns 0 on success.
int in_seek(long long offset, bool relative);
bool in_eof();
// A view of the buffered bytes around the current position, for a reader
// that takes bytes straight from the buffer: *data is the next byte, *ahead
// bytes from it on are held, and *behind bytes before it are still held.
// Nothing is read from the file; in_getc and in_read refill as before.
void in_peek(const std::uint8_t **data, std::size_t *ahead, std::size_t *behind);
// Moves the position by n bytes within what in_peek showed
// (-behind <= n <= ahead). The end-of-file indicator is left as it is.
void in_skip(long long n);

// ------------------------------------------------------------------ files

// Error numbers of the last failing file call, as the program tests them.
enum FileError : int {
  FileErrorNone = 0,
  FileErrorNotFound = 2,    // a file or a directory of the path is missing
  FileErrorAccessDenied = 5, // make-directory: the name exists already
  FileErrorExists = 35,     // exclusive create: the name exists already
  FileErrorOther = 99,
};

// Creates `name` for writing, failing if it exists. Returns a handle >= 0, or
// -1 with file_last_error() set.
int file_create_exclusive(const char *name);
// Opens an existing file for writing its new contents from the start;
// never creates. A regular file is cut to what was written when it is
// stamped or closed, or when the process exits, so it then holds only the
// new contents; anything else is cut at once.
int file_reopen_truncate(const char *name);
// Writes `count` bytes; returns how many were stored (0 to count). Writes
// are buffered: a failure may show only at a later write or at file_flush.
std::size_t file_write(int handle, const void *data, std::size_t count);
// Hands every buffered byte of the file to the system; false when any write
// of this file came up short.
bool file_flush(int handle);
// Sets the modification time to the local-time moment that the DOS date and
// time words name. Returns 0 on success.
int file_set_dos_time(int handle, std::uint16_t date_word, std::uint16_t time_word);
void file_close(int handle);
// Opens an existing regular file for reading from its start (a hard link
// is made as a copy of a file created earlier in the run). Returns a
// handle >= 0, or -1 when the name cannot be opened or is not a regular
// file; opening never waits for a writer (a FIFO is refused).
int file_open_read(const char *name);
// Reads up to `count` bytes; returns how many were read: 0 at the end of
// the file, and after a failed read.
std::size_t file_read(int handle, void *data, std::size_t count);
// Closes a handle of file_open_read.
void file_close_read(int handle);
// Creates one directory. Returns 0 on success, -1 with file_last_error().
int dir_make(const char *name);
int file_last_error();

// ------------------------------------------------------------------- heap

// Returns nullptr when no memory is left (or a test has made it fail).
void *heap_alloc(std::size_t size);
void heap_free(void *block);

// ------------------------------------------------------ environment, exit

// The value of "TZ", or nullptr when it is not set.
const char *env_tz();

// Ends the process with `status` after flushing buffered output, putting the
// terminal back and closing open files. In a fuzzing or unit-test build with
// exit_unwinds set, it throws RunExit instead, so that a harness regains
// control after a fatal stop.
[[noreturn]] void process_exit(int status);

struct RunExit {
  int status;
};

// --------------------------------------------------------------- break key

// Registers the procedure called when the break key (SIGINT) has been
// pressed. The signal handler only records the break; console and file calls
// notice it and call the handler from ordinary code.
void break_install(void (*handler)());
// Calls the handler if a break is pending. The console and file calls above
// call it themselves; long loops may call it too.
void break_poll();

// ------------------------------------------------------------ test fakes

struct PlatformFake {
  // Console: when capture is on, output goes to these strings.
  bool capture = false;
  std::string out;
  std::string err;
  std::string echo; // keys written by con_echo_key

  // Keys and lines served instead of standard input when scripted is on.
  // A key of -1 (or running out) means end of input.
  bool scripted_input = false;
  std::vector<int> keys;
  std::vector<std::string> lines;
  std::size_t next_key = 0;
  std::size_t next_line = 0;

  // heap_alloc fails at the call numbered fail_alloc_at (1 = the next one);
  // 0 means never. fail_alloc_size, when non-zero, fails only requests of
  // that size.
  long fail_alloc_at = 0;
  std::size_t fail_alloc_size = 0;
  long alloc_calls = 0;
  long live_blocks = 0; // allocations not yet released

  // file_write stores nothing once this many bytes have been written in all
  // (negative: never).
  long long fail_write_after = -1;
  long long bytes_written = 0;
  // Every file_write reaches the file at once (no write buffer), so a test
  // can read a file back while it is still open. platform_reset_for_test
  // turns it on.
  bool write_through = false;

  // process_exit throws RunExit instead of ending the process.
  bool exit_unwinds = false;
};

extern PlatformFake platform_fake;

// Puts the fake and the stream state back to their start values.
void platform_reset_for_test();

// Fault-injection build only: reads QB_FAIL_ALLOC_AT, QB_FAIL_ALLOC_SIZE and
// QB_FAIL_WRITE_AFTER from the environment into platform_fake.
void platform_load_fault_settings();
