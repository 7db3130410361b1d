// The console's front, shared by both systems: formatted output to standard
// output and error (or to the fake, or through the decoding helper's
// divert), the fake's scripted keys and lines, and the choice between a key
// from the terminal and one line of piped input. The terminal itself is
// each system's (console_* in internal.h).
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/control_chars.h"
#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

void vprint_to(bool to_stderr, const char *format, va_list args) {
  if constexpr (fake_built) {
    if (platform_fake.capture) {
      fake_capture_print(to_stderr ? platform_fake.err : platform_fake.out, format, args);
      return;
    }
  }
  // An output file that is a console stream's own gets its bytes first.
  write_buffer_before_console();
  std::vfprintf(to_stderr ? stderr : stdout, format, args);
}

} // namespace

void con_printf(const char *format, ...) {
  break_poll();
  va_list args;
  va_start(args, format);
  if (!console_text_diverted(false, format, args))
    vprint_to(false, format, args);
  va_end(args);
}

void con_eprintf(const char *format, ...) {
  break_poll();
  // Where both streams reach one file, what standard output holds goes
  // first, so that the file has the two in the order they were written.
  // The helper thread's text is diverted: standard output is not its own.
  if (console_streams_shared() && !fake_switch(&PlatformFake::capture) && !on_helper_thread())
    std::fflush(stdout);
  va_list args;
  va_start(args, format);
  if (!console_text_diverted(true, format, args))
    vprint_to(true, format, args);
  va_end(args);
}

void con_flush() {
  if (!fake_switch(&PlatformFake::capture)) {
    std::fflush(stdout);
    std::fflush(stderr);
  }
}

namespace {

// A key was taken from the first character of a piped line whose rest has
// not been read yet; it is dropped before the next read.
bool key_line_open = false;

// Reads past the rest of the line that a piped key was taken from. A line
// without an end is read for as long as it goes on, and none of it kept.
void drop_key_line() {
  if (!key_line_open)
    return;
  key_line_open = false;
  for (int c = console_input_byte(); c >= 0 && c != '\n'; c = console_input_byte()) {
  }
}

} // namespace

void console_forget_key_line() {
  key_line_open = false;
}

// One line (without the line feed, a carriage return before it dropped).
// On a terminal, keys typed ahead while it was in raw mode end their line
// with a bare carriage return; that ends the line too. Only the first
// con_line_keep bytes are kept; the rest of the line is read and dropped.
bool console_read_piped_line(std::string &line) {
  drop_key_line();
  std::string text;
  int c = console_input_byte();
  if (c < 0)
    return false;
  bool whole = true;
  bool cr_ends_line = console_input_cr_ends_line();
  while (c >= 0 && c != '\n') {
    if (c == '\r' && cr_ends_line)
      break;
    if (text.size() < con_line_keep)
      text.push_back(static_cast<char>(c));
    else
      whole = false;
    c = console_input_byte();
  }
  // The carriage return of a CR LF, not the last byte kept of a longer line.
  if (whole && !text.empty() && text.back() == '\r')
    text.pop_back();
  line = text;
  return true;
}

// The key of one piped line: its first character, 13 for an empty line, -1
// at the end of input. The key counts at once; the rest of its line, which
// may be long or still on its way, is read only before the next key or line.
int console_read_piped_key() {
  drop_key_line();
  int c = console_input_byte();
  if (c < 0)
    return -1;
  if (c == '\n')
    return 13;
  // A line of "\r\n" gives 13 as well, the carriage return itself.
  key_line_open = true;
  return c;
}

int con_read_key() {
  break_poll();
  if constexpr (fake_built) {
    if (platform_fake.scripted_input) {
      if (platform_fake.next_key >= platform_fake.keys.size())
        return -1;
      return platform_fake.keys[platform_fake.next_key++];
    }
  }
  con_flush();
  if (console_choose_input())
    return console_terminal_key();
  return console_read_piped_key();
}

void con_echo_key(int key) {
  if constexpr (fake_built) {
    if (platform_fake.capture) {
      if (key > 0)
        platform_fake.echo.push_back(static_cast<char>(key));
      return;
    }
  }
  std::string shown = console_echo_form(key);
  if (!shown.empty())
    console_echo_text(shown);
}

std::string console_echo_form(int key) {
  // A raw Esc would start an escape sequence on the terminal and swallow
  // the text after it; a key that gives no character shows nothing.
  if (key <= 0 || key == 27 || key > 0xFF)
    return {};
  // Enter moves to the start of the line, as it does on the DOS console.
  if (key == 13)
    return "\r";
  // Any other control key is shown, not obeyed: a bell, a backspace or a
  // C1 control (0x9B starts a control sequence on many terminals) would
  // drive the terminal instead of covering the default letter.
  std::string shown;
  if (is_c0_control(static_cast<unsigned>(key))) {
    append_caret_form(shown, static_cast<unsigned char>(key));
    return shown;
  }
#ifndef _WIN32
  if (is_c1_control(static_cast<unsigned>(key))) {
    append_octal_form(shown, static_cast<unsigned char>(key));
    return shown;
  }
#endif
  // On Windows a key beyond ASCII is a character of the console's code
  // page, which the console shows as that character.
  return std::string(1, static_cast<char>(key));
}

namespace {
enum FilterState : int {
  InText = 0,
  AfterEscape,
  AfterSecondEscape,
  InControlFirst, // Esc [ read
  InControl,
  AfterSs3,
  InString,
  InStringEscape,
};
} // namespace

bool escape_filter_keeps(EscapeFilter &filter, unsigned c) {
  constexpr unsigned escape = 27;
  constexpr unsigned bel = 7;
  constexpr unsigned string_terminator = 0x9C;
  switch (filter.state) {
  case InText:
    if (c != escape)
      return true;
    filter.state = AfterEscape;
    return false;
  case AfterEscape:
  case AfterSecondEscape:
    if (c == escape && filter.state == AfterEscape)
      filter.state = AfterSecondEscape; // Alt with a cursor key: Esc Esc [ A
    else if (c == 'P' || c == ']' || c == '_' || c == '^' || c == 'X')
      filter.state = InString;
    else if (c == '[')
      filter.state = InControlFirst;
    else if (c == 'O')
      filter.state = AfterSs3;
    else
      filter.state = InText; // an Alt key: Esc and one character
    return false;
  case InControlFirst:
  case InControl: {
    // The Linux console's function keys add one more '[': Esc [ [ A.
    bool second_bracket = filter.state == InControlFirst && c == '[';
    bool final_byte = c < 0x20 || c > 0x3F; // the final byte (or a stray one) ends it
    filter.state = final_byte && !second_bracket ? InText : InControl;
    return false;
  }
  case InString:
    if (c == bel || c == string_terminator)
      filter.state = InText;
    else if (c == escape)
      filter.state = InStringEscape;
    return false;
  default: // AfterSs3, InStringEscape: one more character, then text
    filter.state = InText;
    return false;
  }
}

bool escape_filter_in_sequence(const EscapeFilter &filter) {
  return filter.state != InText;
}

bool con_read_line(std::string &line) {
  break_poll();
  if constexpr (fake_built) {
    if (platform_fake.scripted_input) {
      if (platform_fake.next_line >= platform_fake.lines.size())
        return false;
      line = platform_fake.lines[platform_fake.next_line++];
      return true;
    }
  }
  con_flush();
  return console_choose_input() ? console_read_typed_line(line) : console_read_piped_line(line);
}
