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

// Whose a name is. Names from an archive (and every name a tar member
// gives) are guarded against what a hostile archive could plant in the
// tree; the output name of a decompress-only run is one the user typed, and
// is treated as every other program treats a path given to it.
enum class NameSource { Archive, User };

// How names are resolved, for every call below that takes one. An archive's
// relative name is walked from the current directory without following a
// symbolic link in any component; a name that meets a link fails
// (FileErrorOther), so nothing can be made or written outside the tree
// through a link planted in it, also one swapped in for a directory while a
// prompt waits. An absolute name (only the command line or a typed reply
// gives one) has its directories resolved as the system does; its last
// component is never followed either. A user's name (NameSource::User) has
// its directories resolved as the system does, relative or not. ".."
// components are not refused here: the DOS name mapping never makes one.

// Creates `name` for writing, failing if anything stands at the name (a
// dangling link included): FileErrorExists. A missing directory gives
// FileErrorNotFound. The new file is regular, readable and writable by
// everyone the umask allows, and empty. Returns a handle >= 0, or -1 with
// file_last_error() set.
int file_create_exclusive(const char *name, NameSource source = NameSource::Archive);
// Opens the existing entry at `name` for writing its new contents from the
// start. A file that is replaced is made afresh under a passing name in the
// same directory and renamed over the old entry before a byte is written,
// so that the name holds the old entry untouched or a prefix of the new
// contents, never nothing and never the new start followed by an old tail;
// no signal can end the run between the making and the renaming, so the
// passing name never stays behind. For an archive's name nothing is written
// through what stands there:
// - a regular file with one name is replaced only if it could be opened for
//   writing (a read-only file fails); the new file is made with no more
//   permissions than the old one had, then given its owner (where the
//   system allows) and its permissions, before it takes the name;
// - a symbolic link, a file with more than one name, a FIFO, a device or a
//   socket is replaced without being opened (the link's target and the
//   other names keep what they held);
// - a directory fails, and so does the archive that this run reads (same
//   device and inode, under any of its names): it is never written.
// A user's name is used as the user meant it: a symbolic link is followed
// (its target is written or replaced; the link stays), a device, FIFO or
// socket is opened and written into (a FIFO waits for its reader, and the
// break key ends the wait), a regular file is replaced afresh as above.
// A directory and the archive are refused here too.
// Failures give FileErrorOther (FileErrorNotFound for a missing directory).
int file_reopen_truncate(const char *name, NameSource source = NameSource::Archive);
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
// Creates one directory ("x/" names x). Returns 0 on success, -1 with
// file_last_error(): FileErrorAccessDenied when anything stands at the name
// already (a link included, which is not followed), FileErrorOther when its
// parent cannot be reached without following a link.
int dir_make(const char *name, NameSource source = NameSource::Archive);
// Making the missing directories of one path with a single walk: returns
// the position of the '/' that ends the deepest of the '/'-separated
// prefixes of `path` that are directories reached as `source` says, each
// one below the one before (dir_walk_none, which is std::string::npos, when
// the first is not, and always for a name from the root, which is walked
// from its start). Until dir_walk_end, dir_make of the directory reached
// so far plus one more component makes it there without walking the path
// again.
constexpr std::size_t dir_walk_none = static_cast<std::size_t>(-1);
std::size_t dir_walk_begin(const char *path, NameSource source = NameSource::Archive);
void dir_walk_end();
int file_last_error();
