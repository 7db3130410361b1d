// The archive file on POSIX systems: one descriptor, read with the break
// key let in while a pipe is waited for.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/process.h"

namespace {

struct ArchiveFile {
  int fd = -1;
  bool regular = false; // a regular file: a read never waits for a writer
  // The archive file's identity, so that no output file is ever the archive.
  bool identity_known = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

ArchiveFile archive;

} // namespace

bool archive_file_open(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR) {
    break_poll();
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0)
    return false;
  struct stat info {};
  bool known = fstat(fd, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    close(fd);
    return false;
  }
  archive_file_close();
  archive.fd = fd;
  archive.regular = known && S_ISREG(info.st_mode);
  archive.identity_known = known;
  archive.device = known ? static_cast<unsigned long long>(info.st_dev) : 0;
  archive.inode = known ? static_cast<unsigned long long>(info.st_ino) : 0;
  return true;
}

void archive_file_close() {
  if (archive.fd >= 0)
    close(archive.fd);
  archive = ArchiveFile{};
}

std::size_t archive_file_read(unsigned char *into, std::size_t room) {
  for (;;) {
    // Wait with the break key let in only inside the wait, so a break that
    // comes just before a read of a pipe is not missed.
    if (!archive.regular && wait_readable(archive.fd, -1) < 0) {
      break_poll();
      continue;
    }
    ssize_t n = read(archive.fd, into, room);
    if (n < 0 && errno == EINTR) {
      break_poll();
      continue;
    }
    return n <= 0 ? 0 : static_cast<std::size_t>(n);
  }
}

bool archive_file_seek(long long offset) {
  return lseek(archive.fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

long long archive_file_size() {
  struct stat info {};
  if (!archive.regular || fstat(archive.fd, &info) != 0)
    return -1;
  return static_cast<long long>(info.st_size);
}

bool archive_file_may_wait() {
  return !archive.regular;
}

bool input_is_archive(unsigned long long device, unsigned long long inode) {
  return archive.fd >= 0 && archive.identity_known && archive.device == device &&
         archive.inode == inode;
}
