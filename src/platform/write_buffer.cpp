// Output files are written through one buffer, so that the 2048-byte pieces
// of a member do not each cost a system call. It belongs to the file written
// last; writing another file, stamping, closing and exiting flush it. Shared
// by both systems; the store itself is each system's (file_store).
#include "platform/files.h"

#include <cstdio>
#include <cstring>

#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace {

constexpr std::size_t write_buffer_size = 1 << 17;
unsigned char write_buffer_bytes[write_buffer_size];

struct WriteBuffer {
  int handle = -1;
  std::size_t len = 0;
  bool failed = false; // a write of this file came up short
};

WriteBuffer buffer;
int console_file = -1; // the handle that writes into a console stream's file

// Stores all bytes in the file; false when fewer were stored (the test fake
// may cut the write short as a full disk would).
bool store_all(int handle, const unsigned char *bytes, std::size_t count) {
  std::size_t allowed = count;
  if constexpr (fake_built) {
    if (platform_fake.fail_write_after >= 0) {
      long long room = platform_fake.fail_write_after - platform_fake.bytes_written;
      allowed = room <= 0 ? 0
                          : (static_cast<long long>(count) > room ? static_cast<std::size_t>(room)
                                                                  : count);
    }
  }
  std::size_t done = file_store(handle, bytes, allowed);
  if constexpr (fake_built)
    platform_fake.bytes_written += static_cast<long long>(done);
  return done == count;
}

// Hands the pending bytes to the system.
bool flush_pending() {
  if (buffer.len == 0)
    return !buffer.failed;
  bool stored = store_all(buffer.handle, write_buffer_bytes, buffer.len);
  buffer.len = 0;
  if (!stored)
    buffer.failed = true;
  return !buffer.failed;
}

} // namespace

std::size_t file_write(int handle, const void *data, std::size_t count) {
  break_poll();
  if (!file_handle_is_open(handle))
    return 0;
  // The console's text written so far comes before these bytes.
  if (handle == console_file && !fake_switch(&PlatformFake::capture))
    std::fflush(stdout);
  if (buffer.handle != handle) {
    flush_pending();
    buffer.handle = handle;
    buffer.failed = false;
  }
  if (buffer.failed)
    return 0;
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (buffer.len + count > write_buffer_size && !flush_pending())
    return 0;
  if (count >= write_buffer_size) {
    if (!store_all(handle, bytes, count)) {
      buffer.failed = true;
      return 0;
    }
    return count;
  }
  std::memcpy(write_buffer_bytes + buffer.len, bytes, count);
  buffer.len += count;
  if (fake_switch(&PlatformFake::write_through) && !flush_pending())
    return 0;
  return count;
}

bool file_flush(int handle) {
  break_poll();
  if (handle < 0 || buffer.handle != handle)
    return true;
  return flush_pending();
}

void write_buffer_settle(int handle, bool closing) {
  if (buffer.handle != handle)
    return;
  flush_pending();
  if (closing) {
    buffer = WriteBuffer{};
    if (handle == console_file)
      console_file = -1;
  }
}

void write_buffer_mark_console(int handle) {
  console_file = handle;
}

void write_buffer_before_console() {
  if (console_file >= 0 && buffer.handle == console_file)
    flush_pending();
}

void files_finish_all() {
  flush_pending();
}

#ifdef QUELLBOX_TEST_FAKE
void write_buffer_reset_for_test() {
  buffer = WriteBuffer{};
  console_file = -1;
}
#endif
