// The console on POSIX systems: standard output and error through stdio,
// keys read from the terminal in raw mode, lines from standard input.
#include "platform/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace {

// How long to wait after Esc for the rest of an escape sequence.
constexpr int escape_wait_ms = 50;
constexpr std::size_t stdin_buffer_size = 4096;

struct ConsoleState {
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
};

ConsoleState console;

void vprint_to(FILE *stream, std::string &captured, const char *format, va_list args) {
  if (platform_fake.capture) {
    fake_capture_print(captured, format, args);
    return;
  }
  std::vfprintf(stream, format, args);
}

// Raw mode for one key: no line editing, no system echo, Enter kept as 13.
// ISIG stays on, so Ctrl-C still raises SIGINT and reaches the break handler.
void enter_raw_mode() {
  struct termios raw = console.tty_saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
    console.tty_raw = true;
}

// A break arrived while waiting for input: the terminal goes back to its own
// mode before the handler ends the run. Should the handler not end it (none
// installed yet), the wait goes on as before.
void break_while_reading() {
  bool was_raw = console.tty_raw;
  console_restore_modes();
  break_poll();
  break_clear_pending();
  if (was_raw)
    enter_raw_mode();
}

// Next byte of standard input, or -1 at its end. A break while waiting ends
// the run through the break handler.
int stdin_byte() {
  while (console.stdin_pos == console.stdin_len) {
    if (console.stdin_ended)
      return -1;
    if (wait_readable(STDIN_FILENO, -1) < 0) {
      break_while_reading();
      continue;
    }
    ssize_t n = read(STDIN_FILENO, console.stdin_buf, sizeof console.stdin_buf);
    if (n < 0 && errno == EINTR) {
      break_while_reading();
      continue;
    }
    if (n <= 0) {
      console.stdin_ended = true;
      return -1;
    }
    console.stdin_len = static_cast<std::size_t>(n);
    console.stdin_pos = 0;
  }
  return console.stdin_buf[console.stdin_pos++];
}

// True when a byte arrives on standard input within `ms` milliseconds.
bool stdin_ready(int ms) {
  if (console.stdin_pos < console.stdin_len)
    return true;
  if (console.stdin_ended)
    return false;
  int ready = wait_readable(STDIN_FILENO, ms);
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
    if (c == '\r' && console.stdin_tty)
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
  if (tcgetattr(STDIN_FILENO, &console.tty_saved) != 0)
    return -1;
  enter_raw_mode();
  int key = stdin_byte();
  if (key == 27 && stdin_ready(escape_wait_ms)) {
    skip_escape_sequence();
    key = 0;
  }
  console_restore_modes();
  if (key == 3) {
    // Ctrl-C read as a byte (the terminal's signal keys may be off).
    break_set_pending();
    break_poll();
  }
  return key;
}

} // namespace

void console_restore_modes() {
  if (console.tty_raw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &console.tty_saved);
    console.tty_raw = false;
  }
}

void console_reset_for_test() {}

void platform_start() {
  if (console.started)
    return;
  console.started = true;
  console.stdout_tty = isatty(STDOUT_FILENO) != 0;
  console.stdin_tty = isatty(STDIN_FILENO) != 0;
  if (console.stdout_tty)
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
  if (!console_text_diverted(false, format, args))
    vprint_to(stdout, platform_fake.out, format, args);
  va_end(args);
}

void con_eprintf(const char *format, ...) {
  break_poll();
  va_list args;
  va_start(args, format);
  if (!console_text_diverted(true, format, args))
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
  if (console.stdin_tty)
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
  if (console.tty_echo_fd == -2)
    console.tty_echo_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (console.tty_echo_fd >= 0) {
    unsigned char c = static_cast<unsigned char>(key);
    ssize_t ignored = write(console.tty_echo_fd, &c, 1);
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

bool con_stdout_is_terminal() { return console.stdout_tty; }
bool con_stdin_is_terminal() { return console.stdin_tty; }
