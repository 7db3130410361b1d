// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

PlatformFake platform_fake;

namespace {

// How long to wait after Esc for the rest of an escape sequence.
constexpr int escape_wait_ms = 50;
constexpr std::size_t input_buffer_size = 1 << 17;
constexpr std::size_t input_keep_back = 64; // bytes kept when the buffer starts over
constexpr std::size_t stdin_buffer_size = 4096;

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

struct PlatformState {
  // Break key.
  void (*break_handler)() = nullptr;
  bool in_break_handler = false;

  // Console.
  bool started = false;
  bool stdout_tty = false;
  bool stdin_tty = false;
  int tty_echo_fd = -2; // -2 not yet opened, -1 none
  bool tty_raw = false;
  struct termios tty_saved {};

  // Standard input, read through one buffer for keys and lines alike.
  unsigned char stdin_buf[stdin_buffer_size];
  std::size_t stdin_len = 0;
  std::size_t stdin_pos = 0;
  bool stdin_ended = false;

  // Archive stream.
  int in_fd = -1;
  bool in_regular = false;      // a regular file: a read never waits for a writer
  bool in_memory = false;       // in_buf is the caller's bytes, no file
  unsigned char *in_own_buf = nullptr;
  unsigned char *in_buf = nullptr;
  std::size_t in_len = 0;      // bytes in the buffer
  std::size_t in_pos = 0;      // next byte to hand out
  long long in_buf_start = 0;  // file offset of in_buf[0]
  bool in_eof_flag = false;

  int last_error = FileErrorNone;

  WriteBuffer write;

  Replaced replaced;
};

PlatformState state;
volatile sig_atomic_t break_pending = 0;

void on_sigint(int) { break_pending = 1; }

void restore_terminal() {
  if (state.tty_raw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &state.tty_saved);
    state.tty_raw = false;
  }
}

void vprint_to(FILE *stream, std::string &captured, const char *format, va_list args) {
  if (platform_fake.capture) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      std::size_t old = captured.size();
      captured.resize(old + static_cast<std::size_t>(n) + 1);
      std::vsnprintf(&captured[old], static_cast<std::size_t>(n) + 1, format, args);
      captured.resize(old + static_cast<std::size_t>(n));
    }
    return;
  }
  std::vfprintf(stream, format, args);
}

// ------------------------------------------------------------ standard input

// Raw mode for one key: no line editing, no system echo, Enter kept as 13.
// ISIG stays on, so Ctrl-C still raises SIGINT and reaches the break handler.
void enter_raw_mode() {
  struct termios raw = state.tty_saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
    state.tty_raw = true;
}

// A break arrived while waiting for input: the terminal goes back to its own
// mode before the handler ends the run. Should the handler not end it (none
// installed yet), the wait goes on as before.
void break_while_reading() {
  bool was_raw = state.tty_raw;
  restore_terminal();
  break_poll();
  break_pending = 0;
  if (was_raw)
    enter_raw_mode();
}

// Waits for a descriptor: 1 readable (or at its end), 0 nothing within
// `ms` milliseconds (ms < 0: no limit), -1 a break is pending. SIGINT is
// blocked except inside the wait itself, so a break that comes just before
// the wait cannot be missed while the program sleeps in it.
int fd_wait(int fd_number, int ms) {
  sigset_t sigint_only;
  sigset_t before;
  sigemptyset(&sigint_only);
  sigaddset(&sigint_only, SIGINT);
  sigprocmask(SIG_BLOCK, &sigint_only, &before);
  int result = -1;
  if (!break_pending) {
    struct pollfd fd = {fd_number, POLLIN, 0};
    struct timespec limit {};
    struct timespec *limit_ptr = nullptr;
    if (ms >= 0) {
      limit.tv_sec = ms / 1000;
      limit.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
      limit_ptr = &limit;
    }
    sigset_t during = before;
    sigdelset(&during, SIGINT);
    int n = ppoll(&fd, 1, limit_ptr, &during);
    if (n > 0)
      result = 1;
    else if (n == 0)
      result = 0;
    else
      result = errno == EINTR ? -1 : 1; // other failures: let read() report them
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return result;
}

int stdin_wait(int ms) { return fd_wait(STDIN_FILENO, ms); }

// Next byte of standard input, or -1 at its end. A break while waiting ends
// the run through the break handler.
int stdin_byte() {
  while (state.stdin_pos == state.stdin_len) {
    if (state.stdin_ended)
      return -1;
    if (stdin_wait(-1) < 0) {
      break_while_reading();
      continue;
    }
    ssize_t n = read(STDIN_FILENO, state.stdin_buf, sizeof state.stdin_buf);
    if (n < 0 && errno == EINTR) {
      break_while_reading();
      continue;
    }
    if (n <= 0) {
      state.stdin_ended = true;
      return -1;
    }
    state.stdin_len = static_cast<std::size_t>(n);
    state.stdin_pos = 0;
  }
  return state.stdin_buf[state.stdin_pos++];
}

// True when a byte arrives on standard input within `ms` milliseconds.
bool stdin_ready(int ms) {
  if (state.stdin_pos < state.stdin_len)
    return true;
  if (state.stdin_ended)
    return false;
  int ready = stdin_wait(ms);
  if (ready < 0) {
    break_while_reading();
    return false;
  }
  return ready > 0;
}

// Reads one line (without the line feed, a carriage return before it dropped).
// On a terminal, keys typed ahead while it was in raw mode end their line
// with a bare carriage return; that ends the line too.
bool stdin_line(std::string &line) {
  std::string text;
  int c = stdin_byte();
  if (c < 0)
    return false;
  while (c >= 0 && c != '\n') {
    if (c == '\r' && state.stdin_tty)
      break;
    text.push_back(static_cast<char>(c));
    c = stdin_byte();
  }
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  line = text;
  return true;
}

// Passes over the rest of an escape sequence whose Esc has been read: a
// control sequence (Esc [, parameter and intermediate bytes, one final byte),
// an SS3 key (Esc O and one byte), or an Alt key (Esc and one byte). Only
// bytes that have already arrived or follow at once belong to it.
void skip_escape_sequence() {
  int next = stdin_byte();
  if (next == 27 && stdin_ready(escape_wait_ms))
    next = stdin_byte(); // Alt with a cursor key: Esc Esc [ A
  if (next == '[') {
    // The Linux console's function keys add one more '[': Esc [ [ A.
    bool first = true;
    while (stdin_ready(escape_wait_ms)) {
      int c = stdin_byte();
      if (first && c == '[') {
        first = false;
        continue;
      }
      first = false;
      if (c < 0x20 || c > 0x3F)
        break; // the final byte (or a stray one) ends it
    }
  } else if (next == 'O') {
    if (stdin_ready(escape_wait_ms))
      stdin_byte();
  }
}

// One key from the terminal in raw mode: no Enter, no echo. An escape
// sequence comes back as 0, the way a DOS function key announces itself; a
// lone Esc, with nothing after it within a moment, is 27.
int tty_key() {
  if (tcgetattr(STDIN_FILENO, &state.tty_saved) != 0)
    return -1;
  enter_raw_mode();
  int key = stdin_byte();
  if (key == 27 && stdin_ready(escape_wait_ms)) {
    skip_escape_sequence();
    key = 0;
  }
  restore_terminal();
  if (key == 3) {
    // Ctrl-C read as a byte (the terminal's signal keys may be off).
    break_pending = 1;
    break_poll();
  }
  return key;
}

void set_error_from_errno(bool exclusive_create, bool make_dir) {
  switch (errno) {
  case ENOENT:
    state.last_error = FileErrorNotFound;
    break;
  case EEXIST:
    state.last_error = make_dir ? FileErrorAccessDenied
                                : (exclusive_create ? FileErrorExists : FileErrorOther);
    break;
  default:
    state.last_error = FileErrorOther;
    break;
  }
}

bool input_fill() {
  break_poll();
  if (state.in_fd < 0 || state.in_memory)
    return false;
  // New bytes go behind the ones held while there is room, so the rewinds
  // between the container checks are served from memory even when the
  // archive is a pipe that delivers it in small pieces. A full buffer keeps
  // its last bytes for the short step back to the trailer.
  if (state.in_len == input_buffer_size) {
    std::memmove(state.in_buf, state.in_buf + state.in_len - input_keep_back, input_keep_back);
    state.in_buf_start += static_cast<long long>(state.in_len - input_keep_back);
    state.in_len = input_keep_back;
  }
  state.in_pos = state.in_len;
  for (;;) {
    // Wait with the break key unblocked only inside the wait, so a break
    // that comes just before a read of a pipe is not missed.
    if (!state.in_regular && fd_wait(state.in_fd, -1) < 0) {
      break_poll();
      continue;
    }
    ssize_t n = read(state.in_fd, state.in_buf + state.in_len, input_buffer_size - state.in_len);
    if (n < 0 && errno == EINTR) {
      break_poll();
      continue;
    }
    if (n <= 0)
      return false;
    state.in_len += static_cast<std::size_t>(n);
    return true;
  }
}

} // namespace

// ---------------------------------------------------------------- console

void platform_start() {
  if (state.started)
    return;
  state.started = true;
  state.stdout_tty = isatty(STDOUT_FILENO) != 0;
  state.stdin_tty = isatty(STDIN_FILENO) != 0;
  if (state.stdout_tty)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  else
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // Standard error too is unbuffered on a terminal; redirected, the progress
  // text of a listing (one piece per member) would otherwise cost a system
  // call per member.
  if (isatty(STDERR_FILENO) != 0)
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  else
    std::setvbuf(stderr, nullptr, _IOFBF, 1 << 12);
}

void con_printf(const char *format, ...) {
  break_poll();
  va_list args;
  va_start(args, format);
  vprint_to(stdout, platform_fake.out, format, args);
  va_end(args);
}

void con_eprintf(const char *format, ...) {
  break_poll();
  va_list args;
  va_start(args, format);
  vprint_to(stderr, platform_fake.err, format, args);
  va_end(args);
}

void con_flush() {
  if (!platform_fake.capture) {
    std::fflush(stdout);
    std::fflush(stderr);
  }
}

int con_read_key() {
  break_poll();
  if (platform_fake.scripted_input) {
    if (platform_fake.next_key >= platform_fake.keys.size())
      return -1;
    return platform_fake.keys[platform_fake.next_key++];
  }
  con_flush();
  if (state.stdin_tty)
    return tty_key();
  std::string line;
  if (!stdin_line(line))
    return -1;
  return line.empty() ? 13 : static_cast<unsigned char>(line[0]);
}

void con_echo_key(int key) {
  if (platform_fake.capture) {
    if (key > 0)
      platform_fake.echo.push_back(static_cast<char>(key));
    return;
  }
  // A raw Esc would start an escape sequence and swallow the text after it.
  if (key <= 0 || key == 27)
    return;
  if (state.tty_echo_fd == -2)
    state.tty_echo_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (state.tty_echo_fd >= 0) {
    unsigned char c = static_cast<unsigned char>(key);
    ssize_t ignored = write(state.tty_echo_fd, &c, 1);
    (void)ignored;
  }
}

bool con_read_line(std::string &line) {
  break_poll();
  if (platform_fake.scripted_input) {
    if (platform_fake.next_line >= platform_fake.lines.size())
      return false;
    line = platform_fake.lines[platform_fake.next_line++];
    return true;
  }
  con_flush();
  return stdin_line(line);
}

bool con_stdout_is_terminal() { return state.stdout_tty; }
bool con_stdin_is_terminal() { return state.stdin_tty; }

// ------------------------------------------------------ archive input stream

bool in_open(const char *path) {
  break_poll();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR) {
    break_poll();
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0)
    return false;
  if (state.in_own_buf == nullptr)
    state.in_own_buf = static_cast<unsigned char *>(std::malloc(input_buffer_size));
  if (state.in_own_buf == nullptr) {
    close(fd);
    return false;
  }
  if (state.in_fd >= 0)
    close(state.in_fd);
  state.in_fd = fd;
  struct stat info {};
  state.in_regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  state.in_memory = false;
  state.in_buf = state.in_own_buf;
  state.in_len = state.in_pos = 0;
  state.in_buf_start = 0;
  state.in_eof_flag = false;
  return true;
}

void in_open_memory(const void *data, std::size_t size) {
  if (state.in_fd >= 0)
    close(state.in_fd);
  state.in_fd = -1;
  state.in_memory = true;
  state.in_buf = static_cast<unsigned char *>(const_cast<void *>(data));
  state.in_len = size;
  state.in_pos = 0;
  state.in_buf_start = 0;
  state.in_eof_flag = false;
}

std::size_t in_read(void *buffer, std::size_t size, std::size_t count) {
  if (size == 0 || count == 0)
    return 0;
  std::size_t wanted = size * count;
  std::size_t got = 0;
  auto *out = static_cast<unsigned char *>(buffer);
  while (got < wanted) {
    if (state.in_pos == state.in_len && !input_fill()) {
      state.in_eof_flag = true;
      break;
    }
    std::size_t n = state.in_len - state.in_pos;
    if (n > wanted - got)
      n = wanted - got;
    std::memcpy(out + got, state.in_buf + state.in_pos, n);
    state.in_pos += n;
    got += n;
  }
  return got / size;
}

int in_getc() {
  if (state.in_pos == state.in_len && !input_fill()) {
    state.in_eof_flag = true;
    return stream_eof;
  }
  return state.in_buf[state.in_pos++];
}

int in_seek(long long offset, bool relative) {
  break_poll();
  if (state.in_fd < 0 && !state.in_memory)
    return -1;
  long long target = offset;
  if (relative)
    target += state.in_buf_start + static_cast<long long>(state.in_pos);
  if (target < 0)
    return -1;
  state.in_eof_flag = false;
  if (target >= state.in_buf_start &&
      target <= state.in_buf_start + static_cast<long long>(state.in_len)) {
    state.in_pos = static_cast<std::size_t>(target - state.in_buf_start);
    return 0;
  }
  if (state.in_memory) {
    state.in_pos = state.in_len; // past the end: reads meet the end of file
    return 0;
  }
  if (lseek(state.in_fd, static_cast<off_t>(target), SEEK_SET) < 0)
    return -1;
  state.in_buf_start = target;
  state.in_len = state.in_pos = 0;
  return 0;
}

bool in_eof() { return state.in_eof_flag; }

void in_peek(const std::uint8_t **data, std::size_t *ahead, std::size_t *behind) {
  *data = state.in_buf == nullptr ? nullptr : state.in_buf + state.in_pos;
  *ahead = state.in_len - state.in_pos;
  *behind = state.in_pos;
}

void in_skip(long long n) {
  long long target = static_cast<long long>(state.in_pos) + n;
  if (target < 0)
    target = 0;
  if (target > static_cast<long long>(state.in_len))
    target = static_cast<long long>(state.in_len);
  state.in_pos = static_cast<std::size_t>(target);
}

// ------------------------------------------------------------------ files

int file_create_exclusive(const char *name) {
  break_poll();
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_error_from_errno(true, false);
    return -1;
  }
  return fd;
}

namespace {

bool flush_pending();

// Cuts a replaced file to the new contents stored so far; it is then a
// plain output file.
void settle_replaced(int handle) {
  Replaced &r = state.replaced;
  if (handle < 0 || r.handle != handle)
    return;
  if (r.stored < r.old_size) {
    while (ftruncate(handle, static_cast<off_t>(r.stored)) != 0 && errno == EINTR) {
    }
  }
  r = Replaced{};
}

} // namespace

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
      if (state.write.handle == state.replaced.handle)
        flush_pending();
      settle_replaced(state.replaced.handle);
      state.replaced = Replaced{fd, 0, static_cast<long long>(info.st_size)};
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

namespace {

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
  if (handle == state.replaced.handle)
    state.replaced.stored += static_cast<long long>(done);
  return done == count;
}

// Hands the pending bytes of the write buffer to the system.
bool flush_pending() {
  WriteBuffer &w = state.write;
  if (w.len == 0)
    return !w.failed;
  bool stored = write_all(w.handle, w.data, w.len);
  w.len = 0;
  if (!stored)
    w.failed = true;
  return !w.failed;
}

} // namespace

std::size_t file_write(int handle, const void *data, std::size_t count) {
  break_poll();
  if (handle < 0)
    return 0;
  WriteBuffer &w = state.write;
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
  if (handle < 0 || state.write.handle != handle)
    return true;
  return flush_pending();
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (month 1 to 12).
long long days_from_civil(long long year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  long long era = (year >= 0 ? year : year - 399) / 400;
  long long year_of_era = year - era * 400;
  int shifted_month = month > 2 ? month - 3 : month + 9; // March is 0
  long long day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The moment that these local-time fields name, fields out of range
// carried over as mktime does. mktime itself would look at the zone files
// again for every call; localtime_r settles the zone once per process.
time_t local_moment(long long year, int month, int day, int hour, int minute, int second) {
  long long month0 = month - 1;
  year += month0 >= 0 ? month0 / 12 : (month0 - 11) / 12;
  month0 -= (month0 >= 0 ? month0 / 12 : (month0 - 11) / 12) * 12;
  long long as_utc = (days_from_civil(year, static_cast<int>(month0) + 1, 1) + day - 1) * 86400 +
                     hour * 3600LL + minute * 60LL + second;
  time_t guess = static_cast<time_t>(as_utc);
  // The zone offset depends on the moment; two steps settle it, a third
  // covers a moment next to a change of offset.
  for (int step = 0; step < 3; ++step) {
    struct tm local {};
    if (localtime_r(&guess, &local) == nullptr)
      break;
    time_t next = static_cast<time_t>(as_utc - local.tm_gmtoff);
    if (next == guess)
      break;
    guess = next;
  }
  return guess;
}

} // namespace

int file_set_dos_time(int handle, std::uint16_t date_word, std::uint16_t time_word) {
  break_poll();
  // A write (or a cut) after the stamp would move the time again.
  if (state.write.handle == handle)
    flush_pending();
  settle_replaced(handle);
  time_t moment = local_moment(1980 + (date_word >> 9), (date_word >> 5) & 15, date_word & 31,
                               time_word >> 11, (time_word >> 5) & 63, (time_word & 31) * 2);
  struct timespec times[2];
  times[0].tv_sec = moment;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return futimens(handle, times) == 0 ? 0 : -1;
}

void file_close(int handle) {
  break_poll();
  if (handle < 0)
    return;
  if (state.write.handle == handle) {
    flush_pending();
    state.write = WriteBuffer{state.write.data};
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

int file_last_error() { return state.last_error; }

// ------------------------------------------------------------------- heap

void *heap_alloc(std::size_t size) {
  ++platform_fake.alloc_calls;
  if (platform_fake.fail_alloc_at > 0 && platform_fake.alloc_calls == platform_fake.fail_alloc_at)
    return nullptr;
  if (platform_fake.fail_alloc_size != 0 && size == platform_fake.fail_alloc_size)
    return nullptr;
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr)
    ++platform_fake.live_blocks;
  return block;
}

void heap_free(void *block) {
  if (block == nullptr)
    return;
  --platform_fake.live_blocks;
  std::free(block);
}

// ------------------------------------------------------ environment, exit

const char *env_tz() { return std::getenv("TZ"); }

void process_exit(int status) {
  restore_terminal();
  // What was written stays on disk, also when the run is stopped, and a
  // file being replaced holds just that.
  flush_pending();
  settle_replaced(state.replaced.handle);
  if (platform_fake.exit_unwinds)
    throw RunExit{status};
  std::fflush(stdout);
  std::exit(status & 0xFF);
}

// --------------------------------------------------------------- break key

void break_install(void (*handler)()) {
  state.break_handler = handler;
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a blocked read returns and notices
  sigaction(SIGINT, &action, nullptr);
}

void break_poll() {
  if (!break_pending || state.in_break_handler || state.break_handler == nullptr)
    return;
  break_pending = 0;
  state.in_break_handler = true;
  restore_terminal();
  state.break_handler();
}

// ------------------------------------------------------------ test fakes

void platform_reset_for_test() {
  platform_fake = PlatformFake{};
  platform_fake.capture = true;
  platform_fake.scripted_input = true;
  platform_fake.exit_unwinds = true;
  platform_fake.write_through = true;
  if (state.in_fd >= 0)
    close(state.in_fd);
  state.in_fd = -1;
  state.in_memory = false;
  state.in_buf = state.in_own_buf;
  state.in_len = state.in_pos = 0;
  state.in_buf_start = 0;
  state.in_eof_flag = false;
  state.last_error = FileErrorNone;
  state.write = WriteBuffer{};
  state.in_break_handler = false;
  break_pending = 0;
}

void platform_load_fault_settings() {
  if (const char *v = std::getenv("QB_FAIL_ALLOC_AT"))
    platform_fake.fail_alloc_at = std::atol(v);
  if (const char *v = std::getenv("QB_FAIL_ALLOC_SIZE"))
    platform_fake.fail_alloc_size = static_cast<std::size_t>(std::atol(v));
  if (const char *v = std::getenv("QB_FAIL_WRITE_AFTER"))
    platform_fake.fail_write_after = std::atoll(v);
}
