// Output files and directories.
#pragma once

#include <cstddef>
#include <cstdint>

// Error numbers of the last failing file call, as the program tests them.
enum FileError : int {
  FileErrorNone = 0,
  FileErrorNotFound = 2,     // a file or a directory of the path is missing
  FileErrorAccessDenied = 5, // make-directory: the name exists already
  FileErrorExists = 35,      // exclusive create: the name exists already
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
// (its target is written or replaced; the link stays; a link to nothing
// has its target created, never over a file that appears there meanwhile),
// a device, FIFO or socket is opened and written into (a FIFO waits for its
// reader, and the break key ends the wait), a regular file is replaced
// afresh as above. What is done is decided on the file that the name
// opens. The file that standard output or standard error holds (under any
// name: /dev/stdout, /dev/fd/1, its own path) is written through that
// stream as it stands, appending where it appends, with the console's text
// and the file's bytes in the order they were written. A directory and the
// archive are refused here too.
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

// What tells one file from another: the device (volume) it lies on and its
// number there. Two names stand for one file when their identities agree,
// however differently they are spelled. The number of a removed file may go
// to the next new one at once, so where the system gives them an identity
// also holds the file's birth time and, for an open file, the generation
// that the file system gives each new file on that number (Linux: statx and
// FS_IOC_GETVERSION; Windows NTFS numbers change on reuse by themselves).
// The generation is compared only where both sides know it: a name alone
// does not show it, and an open file's number cannot go to another.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t birth = 0;      // nanoseconds since 1970; 0 unknown
  std::uint32_t generation = 0; // 0 unknown
  bool operator==(const FileIdentity &other) const {
    return device == other.device && file == other.file && birth == other.birth &&
           (generation == 0 || other.generation == 0 || generation == other.generation);
  }
};

// The identity of the file open on an output handle (of file_create_exclusive
// or file_reopen_truncate). False when the system cannot say.
bool file_identity(int handle, FileIdentity *identity);
// The identity of the file open on a handle of file_open_read.
bool file_read_identity(int handle, FileIdentity *identity);
// The identity of the entry at `name` itself, reached as every name here is
// (a link there is not followed: it has an identity of its own). False when
// nothing can be reached at the name.
bool file_name_identity(const char *name, FileIdentity *identity);
// Makes `target_name` another name of the file open on `source` (a handle of
// file_open_read, opened by `source_name`), in the place of the file just
// created there, which is still open on `handle` and empty. What is linked
// is the file open on `source` itself, never whatever stands at
// `source_name` by now. The name holds the empty file until, in one step,
// it holds the link. True when done: `handle` is then closed. False, with
// nothing changed and `handle` still open, where the file system makes no
// hard link (another device, a FAT volume, too many links) or anything else
// is in the way; the caller then copies the contents.
bool file_link_in_place(const char *source_name, int source, int handle, const char *target_name);

// Sparse output: a hole is passed over instead of written, so that a file
// whose data is mostly holes takes on disk only what its data takes (where
// the file system keeps holes; elsewhere the system fills them with zero
// bytes). Both first hand the file's buffered bytes to the system, and fail
// as file_flush does when a write of the file came up short.
// Moves the write position `count` bytes on without writing; the bytes
// passed over read as zero bytes once anything is written after them or the
// length is set past them. On Windows the file is marked sparse first,
// where the file system allows. False when the position cannot be moved.
bool file_skip(int handle, std::uint64_t count);
// Sets the file's length to `length` (a hole at the end when that is past
// its last written byte) and the write position to it. False on failure.
bool file_set_length(int handle, std::uint64_t length);
