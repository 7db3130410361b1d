// The archive input stream on Windows: one file handle read through a large
// buffer that keeps what it holds while there is room.
#include "platform/archive_input.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "platform/internal.h"
#include "platform/process.h"

namespace {

constexpr std::size_t input_buffer_size = 1 << 17;
constexpr std::size_t input_keep_back = 64; // bytes kept when the buffer starts over

struct InputState {
  HANDLE in_file = INVALID_HANDLE_VALUE;
  bool in_pipe = false;   // a pipe: a read may wait for its writer
  bool in_memory = false; // in_buf is the caller's bytes, no file
  unsigned char *in_own_buf = nullptr;
  unsigned char *in_buf = nullptr;
  std::size_t in_len = 0;     // bytes in the buffer
  std::size_t in_pos = 0;     // next byte to hand out
  long long in_buf_start = 0; // file offset of in_buf[0]
  bool in_eof_flag = false;
  // Which file it is, so that no output file is written over it.
  bool identity_known = false;
  BY_HANDLE_FILE_INFORMATION identity {};
};

InputState input;

void close_input() {
  if (input.in_file != INVALID_HANDLE_VALUE)
    CloseHandle(input.in_file);
  input.in_file = INVALID_HANDLE_VALUE;
  input.identity_known = false;
}

bool input_fill() {
  break_poll();
  if (input.in_file == INVALID_HANDLE_VALUE || input.in_memory)
    return false;
  // New bytes go behind the ones held while there is room, so the rewinds
  // between the container checks are served from memory even when the
  // archive is a pipe. A full buffer keeps its last bytes for the short step
  // back to the trailer.
  if (input.in_len == input_buffer_size) {
    std::memmove(input.in_buf, input.in_buf + input.in_len - input_keep_back, input_keep_back);
    input.in_buf_start += static_cast<long long>(input.in_len - input_keep_back);
    input.in_len = input_keep_back;
  }
  input.in_pos = input.in_len;
  for (;;) {
    if (input.in_pipe && !wait_pipe_readable(input.in_file)) {
      break_poll();
      break_clear_pending();
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(input.in_file, input.in_buf + input.in_len,
                  static_cast<DWORD>(input_buffer_size - input.in_len), &n, nullptr) ||
        n == 0)
      return false;
    input.in_len += n;
    return true;
  }
}

} // namespace

bool in_open(const char *path) {
  break_poll();
  std::wstring name = wide_name(path);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  if (input.in_own_buf == nullptr)
    input.in_own_buf = static_cast<unsigned char *>(std::malloc(input_buffer_size));
  if (input.in_own_buf == nullptr) {
    CloseHandle(file);
    return false;
  }
  close_input();
  input.in_file = file;
  input.in_pipe = GetFileType(file) == FILE_TYPE_PIPE;
  input.identity_known = GetFileInformationByHandle(file, &input.identity) != 0;
  input.in_memory = false;
  input.in_buf = input.in_own_buf;
  input.in_len = input.in_pos = 0;
  input.in_buf_start = 0;
  input.in_eof_flag = false;
  return true;
}

void in_open_memory(const void *data, std::size_t size) {
  close_input();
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
  if (input.in_file == INVALID_HANDLE_VALUE && !input.in_memory)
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
  LARGE_INTEGER to;
  to.QuadPart = target;
  if (input.in_pipe || !SetFilePointerEx(input.in_file, to, nullptr, FILE_BEGIN))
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

bool input_is_file(void *handle) {
  if (!input.identity_known)
    return false;
  BY_HANDLE_FILE_INFORMATION other {};
  if (!GetFileInformationByHandle(static_cast<HANDLE>(handle), &other))
    return false;
  return other.dwVolumeSerialNumber == input.identity.dwVolumeSerialNumber &&
         other.nFileIndexHigh == input.identity.nFileIndexHigh &&
         other.nFileIndexLow == input.identity.nFileIndexLow;
}

void input_reset_for_test() {
  close_input();
  input.in_memory = false;
  input.in_buf = input.in_own_buf;
  input.in_len = input.in_pos = 0;
  input.in_buf_start = 0;
  input.in_eof_flag = false;
}

bool in_never_waits() { return input.in_memory || (input.in_file != INVALID_HANDLE_VALUE && !input.in_pipe); }
