// The archive input stream: buffered binary reading of one file.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int stream_eof = -1;

// Opens the archive for reading. False when it cannot be opened, and for a
// directory, which holds no bytes to read.
bool in_open(const char *path);
// Serves `size` bytes at `data` as the archive (tests and fuzzing). The
// bytes must stay alive while the stream is used.
void in_open_memory(const void *data, std::size_t size);
// Reads up to `count` items of `size` bytes; returns the number of whole
// items read. A short or failed read sets the end-of-file indicator.
std::size_t in_read(void *buffer, std::size_t size, std::size_t count);
// Reads one byte, or returns stream_eof (and sets the indicator).
int in_getc();
// Seeks to an absolute offset (relative false) or relative to the current
// position. Clears the end-of-file indicator. Returns 0 on success.
int in_seek(long long offset, bool relative);
bool in_eof();
// A view of the buffered bytes around the current position, for a reader
// that takes bytes straight from the buffer: *data is the next byte, *ahead
// bytes from it on are held, and *behind bytes before it are still held.
// Nothing is read from the file; in_getc and in_read refill as before.
void in_peek(const std::uint8_t **data, std::size_t *ahead, std::size_t *behind);
// Moves the position by n bytes within what in_peek showed
// (-behind <= n <= ahead). The end-of-file indicator is left as it is.
void in_skip(long long n);
// Whether every read of the archive is served without waiting for a writer
// (a regular file, or bytes in memory), so that a reader on another thread
// can always be stopped soon.
bool in_never_waits();
// The bytes from the current position to the end of the archive; -1 when
// that is not known (a pipe).
long long in_bytes_left();
