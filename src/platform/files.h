// Output files and directories.
#pragma once

#include <cstddef>
#include <cstdint>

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
