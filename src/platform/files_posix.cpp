// Output files and directories on POSIX systems.
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace {

// Output files are written through one buffer, so that the 2048-byte pieces
// of a member do not each cost a system call. It belongs to the file written
// last; writing another file, stamping, closing and exiting flush it.
constexpr std::size_t write_buffer_size = 1 << 17;
unsigned char write_buffer_bytes[write_buffer_size];

struct WriteBuffer {
  unsigned char *data = write_buffer_bytes;
  int handle = -1;
  std::size_t len = 0;
  bool failed = false; // a write of this file came up short
};

// An existing regular file opened for replacing is written over in place
// and cut to what was stored when it is stamped or closed (or the run
// stops). Cutting it at open would free its blocks there and then: a
// file system may wait for the file's pending write-back and discard
// the blocks, and a reopen of a name just written (DOS names collide
// often) then costs milliseconds.
struct Replaced {
  int handle = -1;
  long long stored = 0;   // bytes of the new contents stored so far
  long long old_size = 0; // the file's size when it was opened
};

struct FilesState {
  int last_error = FileErrorNone;
  WriteBuffer write;
  Replaced replaced;
};

FilesState files;

void set_error_from_errno(bool exclusive_create, bool make_dir) {
  switch (errno) {
  case ENOENT:
    files.last_error = FileErrorNotFound;
    break;
  case EEXIST:
    files.last_error = make_dir ? FileErrorAccessDenied
                                : (exclusive_create ? FileErrorExists : FileErrorOther);
    break;
  default:
    files.last_error = FileErrorOther;
    break;
  }
}

// Writes all n bytes to the file; false when fewer were stored (the test
// fake may cut the write short as a full disk would).
bool write_all(int handle, const unsigned char *bytes, std::size_t count) {
  std::size_t allowed = count;
  if (platform_fake.fail_write_after >= 0) {
    long long room = platform_fake.fail_write_after - platform_fake.bytes_written;
    allowed = room <= 0 ? 0 : (static_cast<long long>(count) > room ? static_cast<std::size_t>(room) : count);
  }
  std::size_t done = 0;
  while (done < allowed) {
    ssize_t n = write(handle, bytes + done, allowed - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  platform_fake.bytes_written += static_cast<long long>(done);
  if (handle == files.replaced.handle)
    files.replaced.stored += static_cast<long long>(done);
  return done == count;
}

// Hands the pending bytes of the write buffer to the system.
bool flush_pending() {
  WriteBuffer &w = files.write;
  if (w.len == 0)
    return !w.failed;
  bool stored = write_all(w.handle, w.data, w.len);
  w.len = 0;
  if (!stored)
    w.failed = true;
  return !w.failed;
}

// Cuts a replaced file to the new contents stored so far; it is then a
// plain output file.
void settle_replaced(int handle) {
  Replaced &r = files.replaced;
  if (handle < 0 || r.handle != handle)
    return;
  if (r.stored < r.old_size) {
    while (ftruncate(handle, static_cast<off_t>(r.stored)) != 0 && errno == EINTR) {
    }
  }
  r = Replaced{};
}

} // namespace

int file_create_exclusive(const char *name) {
  break_poll();
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_error_from_errno(true, false);
    return -1;
  }
  return fd;
}

int file_reopen_truncate(const char *name) {
  break_poll();
  int fd = open(name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    set_error_from_errno(false, false);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (info.st_size > 0) {
      if (files.write.handle == files.replaced.handle)
        flush_pending();
      settle_replaced(files.replaced.handle);
      files.replaced = Replaced{fd, 0, static_cast<long long>(info.st_size)};
    }
  } else if (ftruncate(fd, 0) != 0 && errno != EINVAL) {
    // Not a regular file: cut at once, as an open that truncates would
    // (a device or a pipe has no length to cut and says EINVAL).
    set_error_from_errno(false, false);
    close(fd);
    return -1;
  }
  return fd;
}

std::size_t file_write(int handle, const void *data, std::size_t count) {
  break_poll();
  if (handle < 0)
    return 0;
  WriteBuffer &w = files.write;
  if (w.handle != handle) {
    flush_pending();
    w.handle = handle;
    w.failed = false;
  }
  if (w.failed)
    return 0;
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (w.len + count > write_buffer_size && !flush_pending())
    return 0;
  if (count >= write_buffer_size) {
    if (!write_all(handle, bytes, count)) {
      w.failed = true;
      return 0;
    }
    return count;
  }
  std::memcpy(w.data + w.len, bytes, count);
  w.len += count;
  if (platform_fake.write_through && !flush_pending())
    return 0;
  return count;
}

bool file_flush(int handle) {
  break_poll();
  if (handle < 0 || files.write.handle != handle)
    return true;
  return flush_pending();
}

int file_set_dos_time(int handle, std::uint16_t date_word, std::uint16_t time_word) {
  break_poll();
  // A write (or a cut) after the stamp would move the time again.
  if (files.write.handle == handle)
    flush_pending();
  settle_replaced(handle);
  long long moment =
      local_moment(1980 + (date_word >> 9), (date_word >> 5) & 15, date_word & 31,
                   time_word >> 11, (time_word >> 5) & 63, (time_word & 31) * 2);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(moment);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return futimens(handle, times) == 0 ? 0 : -1;
}

void file_close(int handle) {
  break_poll();
  if (handle < 0)
    return;
  if (files.write.handle == handle) {
    flush_pending();
    files.write = WriteBuffer{files.write.data};
  }
  settle_replaced(handle);
  close(handle);
}

int dir_make(const char *name) {
  break_poll();
  if (mkdir(name, 0777) != 0) {
    set_error_from_errno(false, true);
    return -1;
  }
  return 0;
}

int file_last_error() { return files.last_error; }

void files_finish_all() {
  flush_pending();
  settle_replaced(files.replaced.handle);
}

void files_reset_for_test() {
  files.last_error = FileErrorNone;
  files.write = WriteBuffer{};
}
