// The console's front, shared by both systems: formatted output to standard
// output and error (or to the fake, or through the decoding helper's
// divert), the fake's scripted keys and lines, and the choice between a key
// from the terminal and one line of piped input. The terminal itself is
// each system's (console_* in internal.h).
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

void vprint_to(FILE *stream, std::string &captured, const char *format, va_list args) {
  if (platform_fake.capture) {
    fake_capture_print(captured, format, args);
    return;
  }
  std::vfprintf(stream, format, args);
}

} // namespace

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
  // Where both streams reach one file, what standard output holds goes
  // first, so that the file has the two in the order they were written.
  // The helper thread's text is diverted: standard output is not its own.
  if (console_streams_shared() && !platform_fake.capture && !on_helper_thread())
    std::fflush(stdout);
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
  if (con_stdin_is_terminal())
    return console_terminal_key();
  std::string line;
  if (!console_read_piped_line(line))
    return -1;
  return line.empty() ? 13 : static_cast<unsigned char>(line[0]);
}

void con_echo_key(int key) {
  if (platform_fake.capture) {
    if (key > 0)
      platform_fake.echo.push_back(static_cast<char>(key));
    return;
  }
  // A raw Esc would start an escape sequence on the terminal and swallow
  // the text after it.
  if (key <= 0 || key == 27)
    return;
  console_echo_byte(static_cast<unsigned char>(key));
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
  return con_stdin_is_terminal() ? console_read_typed_line(line) : console_read_piped_line(line);
}
