// The archive input stream: one file (or the caller's bytes) read through a
// large buffer that keeps what it holds while there is room. Shared by both
// systems; the reading of the file itself is each system's (archive_file_*
// in internal.h).
#include "platform/archive_input.h"

#include <cstdlib>
#include <cstring>

#include "platform/internal.h"
#include "platform/process.h"

namespace {

constexpr std::size_t input_buffer_size = 1 << 15;
constexpr std::size_t input_keep_back = 64; // bytes kept when the buffer starts over

struct InputState {
  bool in_file = false;   // a file is open
  bool in_memory = false; // in_buf is the caller's bytes, no file
  unsigned char *in_own_buf = nullptr;
  unsigned char *in_buf = nullptr;
  std::size_t in_len = 0;     // bytes in the buffer
  std::size_t in_pos = 0;     // next byte to hand out
  long long in_buf_start = 0; // file offset of in_buf[0]
  bool in_eof_flag = false;
};

InputState input;

void start_buffer(unsigned char *bytes, std::size_t held) {
  input.in_buf = bytes;
  input.in_len = held;
  input.in_pos = 0;
  input.in_buf_start = 0;
  input.in_eof_flag = false;
}

bool input_fill() {
  break_poll();
  if (!input.in_file || input.in_memory)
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
  std::size_t n = archive_file_read(input.in_buf + input.in_len, input_buffer_size - input.in_len);
  input.in_len += n;
  return n > 0;
}

} // namespace

bool in_open(const char *path) {
  break_poll();
  if (input.in_own_buf == nullptr)
    input.in_own_buf = static_cast<unsigned char *>(std::malloc(input_buffer_size));
  if (input.in_own_buf == nullptr || !archive_file_open(path))
    return false;
  input.in_file = true;
  input.in_memory = false;
  start_buffer(input.in_own_buf, 0);
  return true;
}

void in_open_memory(const void *data, std::size_t size) {
  archive_file_close();
  input.in_file = false;
  input.in_memory = true;
  start_buffer(static_cast<unsigned char *>(const_cast<void *>(data)), size);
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
  if (!input.in_file && !input.in_memory)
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
  if (!archive_file_seek(target))
    return -1;
  input.in_buf_start = target;
  input.in_len = input.in_pos = 0;
  return 0;
}

bool in_eof() {
  return input.in_eof_flag;
}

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

bool in_never_waits() {
  return input.in_memory || (input.in_file && !archive_file_may_wait());
}

long long in_bytes_left() {
  if (input.in_memory)
    return static_cast<long long>(input.in_len - input.in_pos);
  if (!input.in_file)
    return -1;
  long long size = archive_file_size();
  if (size < 0)
    return -1;
  long long left = size - (input.in_buf_start + static_cast<long long>(input.in_pos));
  return left < 0 ? 0 : left;
}

#ifdef QUELLBOX_TEST_FAKE
void input_reset_for_test() {
  archive_file_close();
  input.in_file = false;
  input.in_memory = false;
  start_buffer(input.in_own_buf, 0);
}
#endif
