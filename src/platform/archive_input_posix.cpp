// The archive input stream on POSIX systems: one descriptor read through a
// large buffer that keeps what it holds while there is room.
#include "platform/archive_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/process.h"

namespace {

constexpr std::size_t input_buffer_size = 1 << 17;
constexpr std::size_t input_keep_back = 64; // bytes kept when the buffer starts over

struct InputState {
  int in_fd = -1;
  bool in_regular = false;      // a regular file: a read never waits for a writer
  bool in_memory = false;       // in_buf is the caller's bytes, no file
  unsigned char *in_own_buf = nullptr;
  unsigned char *in_buf = nullptr;
  std::size_t in_len = 0;      // bytes in the buffer
  std::size_t in_pos = 0;      // next byte to hand out
  long long in_buf_start = 0;  // file offset of in_buf[0]
  bool in_eof_flag = false;
  // The archive file's identity, so that no output file is ever the archive.
  bool identity_known = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

InputState input;

bool input_fill() {
  break_poll();
  if (input.in_fd < 0 || input.in_memory)
    return false;
  // New bytes go behind the ones held while there is room, so the rewinds
  // between the container checks are served from memory even when the
  // archive is a pipe that delivers it in small pieces. A full buffer keeps
  // its last bytes for the short step back to the trailer.
  if (input.in_len == input_buffer_size) {
    std::memmove(input.in_buf, input.in_buf + input.in_len - input_keep_back, input_keep_back);
    input.in_buf_start += static_cast<long long>(input.in_len - input_keep_back);
    input.in_len = input_keep_back;
  }
  input.in_pos = input.in_len;
  for (;;) {
    // Wait with the break key let in only inside the wait, so a break that
    // comes just before a read of a pipe is not missed.
    if (!input.in_regular && wait_readable(input.in_fd, -1) < 0) {
      break_poll();
      continue;
    }
    ssize_t n = read(input.in_fd, input.in_buf + input.in_len, input_buffer_size - input.in_len);
    if (n < 0 && errno == EINTR) {
      break_poll();
      continue;
    }
    if (n <= 0)
      return false;
    input.in_len += static_cast<std::size_t>(n);
    return true;
  }
}

} // namespace

bool in_open(const char *path) {
  break_poll();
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
  if (input.in_own_buf == nullptr)
    input.in_own_buf = static_cast<unsigned char *>(std::malloc(input_buffer_size));
  if (input.in_own_buf == nullptr) {
    close(fd);
    return false;
  }
  if (input.in_fd >= 0)
    close(input.in_fd);
  input.in_fd = fd;
  input.in_regular = known && S_ISREG(info.st_mode);
  input.identity_known = known;
  input.device = known ? static_cast<unsigned long long>(info.st_dev) : 0;
  input.inode = known ? static_cast<unsigned long long>(info.st_ino) : 0;
  input.in_memory = false;
  input.in_buf = input.in_own_buf;
  input.in_len = input.in_pos = 0;
  input.in_buf_start = 0;
  input.in_eof_flag = false;
  return true;
}

void in_open_memory(const void *data, std::size_t size) {
  if (input.in_fd >= 0)
    close(input.in_fd);
  input.in_fd = -1;
  input.in_memory = true;
  input.in_buf = static_cast<unsigned char *>(const_cast<void *>(data));
  input.in_len = size;
  input.in_pos = 0;
  input.in_buf_start = 0;
  input.in_eof_flag = false;
}

std::size_t in_read(void *buffer, std::size_t size, std::size_t count) {
  if (size == 0 || count == 0)
    return 0;
  std::size_t wanted = size * count;
  std::size_t got = 0;
  auto *out = static_cast<unsigned char *>(buffer);
  while (got < wanted) {
    if (input.in_pos == input.in_len && !input_fill()) {
      input.in_eof_flag = true;
      break;
    }
    std::size_t n = input.in_len - input.in_pos;
    if (n > wanted - got)
      n = wanted - got;
    std::memcpy(out + got, input.in_buf + input.in_pos, n);
    input.in_pos += n;
    got += n;
  }
  return got / size;
}

int in_getc() {
  if (input.in_pos == input.in_len && !input_fill()) {
    input.in_eof_flag = true;
    return stream_eof;
  }
  return input.in_buf[input.in_pos++];
}

int in_seek(long long offset, bool relative) {
  break_poll();
  if (input.in_fd < 0 && !input.in_memory)
    return -1;
  long long target = offset;
  if (relative)
    target += input.in_buf_start + static_cast<long long>(input.in_pos);
  if (target < 0)
    return -1;
  input.in_eof_flag = false;
  if (target >= input.in_buf_start &&
      target <= input.in_buf_start + static_cast<long long>(input.in_len)) {
    input.in_pos = static_cast<std::size_t>(target - input.in_buf_start);
    return 0;
  }
  if (input.in_memory) {
    input.in_pos = input.in_len; // past the end: reads meet the end of file
    return 0;
  }
  if (lseek(input.in_fd, static_cast<off_t>(target), SEEK_SET) < 0)
    return -1;
  input.in_buf_start = target;
  input.in_len = input.in_pos = 0;
  return 0;
}

bool in_eof() { return input.in_eof_flag; }

void in_peek(const std::uint8_t **data, std::size_t *ahead, std::size_t *behind) {
  *data = input.in_buf == nullptr ? nullptr : input.in_buf + input.in_pos;
  *ahead = input.in_len - input.in_pos;
  *behind = input.in_pos;
}

void in_skip(long long n) {
  long long target = static_cast<long long>(input.in_pos) + n;
  if (target < 0)
    target = 0;
  if (target > static_cast<long long>(input.in_len))
    target = static_cast<long long>(input.in_len);
  input.in_pos = static_cast<std::size_t>(target);
}

bool input_is_archive(unsigned long long device, unsigned long long inode) {
  return input.in_fd >= 0 && input.identity_known && input.device == device &&
         input.inode == inode;
}

void input_reset_for_test() {
  if (input.in_fd >= 0)
    close(input.in_fd);
  input.in_fd = -1;
  input.identity_known = false;
  input.in_memory = false;
  input.in_buf = input.in_own_buf;
  input.in_len = input.in_pos = 0;
  input.in_buf_start = 0;
  input.in_eof_flag = false;
}

bool in_never_waits() { return input.in_memory || (input.in_fd >= 0 && input.in_regular); }
