// POSIX side of reading back a file made in this run.
#include "platform/files.h"
#include "platform/process.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int file_open_read(const char *name) {
  break_poll();
  // Non-blocking, so that a FIFO planted at the name cannot hold the run;
  // only a regular file is read.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::size_t file_read(int handle, void *data, std::size_t count) {
  break_poll();
  if (handle < 0)
    return 0;
  for (;;) {
    ssize_t n = read(handle, data, count);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return 0;
  }
}

void file_close_read(int handle) {
  if (handle >= 0)
    close(handle);
}
