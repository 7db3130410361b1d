// The console on Windows: standard output and error through stdio in text
// mode (each line feed reaches a file as CR LF, as on DOS), keys read from
// the console input one at a time, lines from standard input.
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

constexpr std::size_t stdin_buffer_size = 4096;

struct ConsoleState {
  bool started = false;
  bool stdout_console = false;
  bool stdin_console = false;
  bool stderr_console = false;
  // Standard output and standard error may reach the same file (2>&1).
  bool streams_shared = false;
  HANDLE std_in = INVALID_HANDLE_VALUE;
  DWORD std_in_type = FILE_TYPE_UNKNOWN;
  // The console input opened when standard input is the archive.
  bool conin_opened = false;
  HANDLE conin = INVALID_HANDLE_VALUE;
  // Where keys and lines are read from: standard input, the console input
  // opened above, or nothing (the end of input at once).
  HANDLE in = INVALID_HANDLE_VALUE;
  DWORD in_type = FILE_TYPE_UNKNOWN;
  bool in_console = false;
  DWORD saved_mode = 0;
  bool mode_changed = false;
  bool echo_opened = false;
  HANDLE echo = INVALID_HANDLE_VALUE;

  // Input that is no console, read through one buffer for keys and lines
  // alike.
  unsigned char stdin_buf[stdin_buffer_size];
  std::size_t stdin_len = 0;
  std::size_t stdin_pos = 0;
  bool stdin_ended = false;
};

ConsoleState console;

// Whether two standard handles may reach one file: the same disk file, or
// two pipes (which cannot be told apart). Two disk files that cannot be
// told apart count as one (Wine's standard handles answer no query).
bool same_file(HANDLE a, HANDLE b) {
  DWORD type = GetFileType(a);
  if (type != GetFileType(b))
    return false;
  if (type == FILE_TYPE_PIPE)
    return true;
  if (type != FILE_TYPE_DISK)
    return false;
  BY_HANDLE_FILE_INFORMATION ia{};
  BY_HANDLE_FILE_INFORMATION ib{};
  if (!GetFileInformationByHandle(a, &ia) || !GetFileInformationByHandle(b, &ib))
    return true;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Sets the console input to `mode`, keeping what it was for the restore.
void set_input_mode(DWORD mode) {
  if (!console.mode_changed) {
    if (!GetConsoleMode(console.in, &console.saved_mode))
      return;
  }
  if (SetConsoleMode(console.in, mode))
    console.mode_changed = true;
}

// One key at a time: no line editing, no echo, and no translated escape
// sequences; Ctrl-C stays a break for the console's control handler.
DWORD key_mode(DWORD saved) {
  return (saved | ENABLE_PROCESSED_INPUT) &
         ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_WINDOW_INPUT |
                             ENABLE_MOUSE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
}

// A break arrived while waiting for input: the console goes back to its own
// mode before the handler ends the run. Should the handler not end it (none
// installed yet), the wait goes on in the mode it had.
void break_while_reading() {
  bool was_changed = console.mode_changed;
  DWORD mode = 0;
  if (was_changed)
    GetConsoleMode(console.in, &mode);
  console_restore_modes();
  break_poll();
  break_clear_pending();
  if (was_changed)
    set_input_mode(mode);
}

// Next byte of standard input that is no console, or -1 at its end. A pipe
// is waited for with the break key let in.
int stdin_byte() {
  while (console.stdin_pos == console.stdin_len) {
    if (console.stdin_ended)
      return -1;
    if (console.in_type == FILE_TYPE_PIPE && !wait_pipe_readable(console.in)) {
      break_while_reading();
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(console.in, console.stdin_buf, sizeof console.stdin_buf, &n, nullptr) || n == 0) {
      console.stdin_ended = true;
      return -1;
    }
    console.stdin_len = n;
    console.stdin_pos = 0;
  }
  return console.stdin_buf[console.stdin_pos++];
}

// One key from the console input, without Enter and without echo. A key
// that gives no character (a cursor or function key) comes back as 0.
int console_key() {
  DWORD saved = 0;
  if (!GetConsoleMode(console.in, &saved))
    return -1;
  set_input_mode(key_mode(saved));
  // Only a key pressed while the prompt is shown answers it: what was typed
  // ahead is dropped.
  FlushConsoleInputBuffer(console.in);
  int key = -1;
  for (;;) {
    HANDLE waits[2] = {console.in, static_cast<HANDLE>(break_event())};
    DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 + 1) {
      break_while_reading();
      continue;
    }
    if (woken != WAIT_OBJECT_0)
      break;
    INPUT_RECORD record;
    DWORD n = 0;
    if (!ReadConsoleInputW(console.in, &record, 1, &n))
      break;
    if (n == 0 || record.EventType != KEY_EVENT)
      continue;
    const KEY_EVENT_RECORD &event = record.Event.KeyEvent;
    int k = console_key_from_event(event.bKeyDown != 0, event.wVirtualKeyCode,
                                   event.uChar.UnicodeChar, GetConsoleCP());
    if (k == console_no_key)
      continue;
    key = k;
    break;
  }
  console_restore_modes();
  if (key == 3) {
    // Ctrl-C read as a key (the console's break handling may be off).
    break_set_pending();
    break_poll();
  }
  return key;
}

// Writes text to the console window at the cursor, outside standard
// output (the echo of keys and typed lines).
HANDLE echo_handle() {
  if (!console.echo_opened) {
    console.echo_opened = true;
    console.echo =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return console.echo;
}

void echo_to_console(const wchar_t *text, DWORD length) {
  HANDLE echo = echo_handle();
  DWORD written = 0;
  if (echo != INVALID_HANDLE_VALUE)
    WriteConsoleW(echo, text, length, &written, nullptr);
}

// One line typed at the console, read key by key like the prompt's keys,
// so that the break key ends the run here too: each character is echoed,
// Backspace takes the last one back, Enter ends the line; keys that give
// no character are passed over.
bool console_line(std::string &line) {
  DWORD saved = 0;
  if (!GetConsoleMode(console.in, &saved))
    return false;
  set_input_mode(key_mode(saved));
  // Only what is typed after the question answers it: keys typed ahead are
  // dropped, and so are escape and string sequences (a terminal's replies,
  // where the console passes them on).
  FlushConsoleInputBuffer(console.in);
  EscapeFilter filter;
  std::wstring text;
  bool ended = false;
  for (;;) {
    HANDLE waits[2] = {console.in, static_cast<HANDLE>(break_event())};
    DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 + 1) {
      break_while_reading();
      continue;
    }
    INPUT_RECORD record;
    DWORD n = 0;
    if (woken != WAIT_OBJECT_0 || !ReadConsoleInputW(console.in, &record, 1, &n)) {
      ended = true;
      break;
    }
    if (n == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
      continue;
    wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
    WORD key = record.Event.KeyEvent.wVirtualKeyCode;
    if (key == VK_RETURN || c == L'\r' || c == L'\n') {
      echo_to_console(L"\r\n", 2);
      break;
    }
    if (c == 3) {
      // Ctrl-C read as a key (the console's break handling may be off).
      break_set_pending();
      break_while_reading();
      continue;
    }
    if (c != 0 && !escape_filter_keeps(filter, c))
      continue;
    if (key == VK_BACK || c == L'\b') {
      if (!text.empty()) {
        bool pair = text.size() >= 2 && text.back() >= 0xDC00 && text.back() <= 0xDFFF;
        text.resize(text.size() - (pair ? 2 : 1));
        echo_to_console(L"\b \b", 3);
      }
      continue;
    }
    // A full line takes no more characters (and shows none).
    if (c == 0 || (c < 0x20 && c != L'\t') || text.size() >= con_line_keep)
      continue;
    text.push_back(c);
    echo_to_console(&c, 1);
  }
  console_restore_modes();
  if (ended && text.empty())
    return false;
  line = utf8_from_wide(text.data(), text.size());
  return true;
}

} // namespace

int console_key_from_event(bool key_down, unsigned short virtual_key, wchar_t character,
                           unsigned code_page) {
  if (!key_down)
    return console_no_key;
  if (character == 0) {
    switch (virtual_key) {
    // Enter and Esc keep their codes also when a console (Wine's, reading
    // a terminal) gives them without a character.
    case VK_RETURN:
      return 13;
    case VK_ESCAPE:
      return 27;
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case 0: // a key event with no key behind it
      return console_no_key;
    default:
      return 0; // a cursor or function key: one key that gives no character
    }
  }
  if (character < 0x80)
    return character;
  char bytes[4];
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(code_page, 0, &character, 1, bytes, sizeof bytes, nullptr, &lossy);
  if (n == 1 && !lossy)
    return static_cast<unsigned char>(bytes[0]);
  return 0; // no character of the console's code page: none of the choices
}

void console_restore_modes() {
  if (console.mode_changed) {
    SetConsoleMode(console.in, console.saved_mode);
    console.mode_changed = false;
  }
}

#ifdef QUELLBOX_TEST_FAKE
void console_reset_for_test() {}
#endif

void platform_start() {
  if (console.started)
    return;
  console.started = true;
  console.std_in = GetStdHandle(STD_INPUT_HANDLE);
  console.stdin_console = is_console(console.std_in);
  if (console.std_in == nullptr || console.std_in == INVALID_HANDLE_VALUE)
    console.std_in = INVALID_HANDLE_VALUE;
  else
    console.std_in_type = GetFileType(console.std_in);
  console.in = console.std_in;
  console.in_type = console.std_in_type;
  console.in_console = console.stdin_console;
  console.stdin_ended = console.in == INVALID_HANDLE_VALUE;
  console.stdout_console = is_console(GetStdHandle(STD_OUTPUT_HANDLE));
  console.stderr_console = is_console(GetStdHandle(STD_ERROR_HANDLE));
  // Messages are text: each line feed goes out as CR LF, as on DOS.
  _setmode(_fileno(stdout), _O_TEXT);
  _setmode(_fileno(stderr), _O_TEXT);
  if (console.stdout_console)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  else
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // Standard error is unbuffered wherever it goes.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  console.streams_shared = !console.stdout_console && same_file(GetStdHandle(STD_OUTPUT_HANDLE),
                                                                GetStdHandle(STD_ERROR_HANDLE));
}

bool console_streams_shared() {
  return console.streams_shared;
}

// Where keys and lines come from: standard input, unless standard input is
// the archive's own file (quellbox a.tar < a.tar), whose bytes would then
// answer its prompts. They are then read from the console (CONIN$), or,
// without one, meet the end of input at once, as a closed standard input
// does. Two pipes cannot be told apart, so only a file is recognised; no
// name opens the pipe of standard input as the archive. Looked at before
// each read, so it holds whether the archive was opened before or after
// the console was set up.
bool console_choose_input() {
  HANDLE in = console.std_in;
  DWORD type = console.std_in_type;
  bool is_con = console.stdin_console;
  if (in != INVALID_HANDLE_VALUE && !is_con && input_is_file(in)) {
    if (!console.conin_opened) {
      console.conin_opened = true;
      console.conin =
          CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    }
    is_con = is_console(console.conin);
    in = is_con ? console.conin : INVALID_HANDLE_VALUE;
    type = is_con ? FILE_TYPE_CHAR : FILE_TYPE_UNKNOWN;
  }
  if (in != console.in) {
    // Bytes buffered from another input are not this one's.
    console_restore_modes();
    console.in = in;
    console.stdin_len = console.stdin_pos = 0;
    console.stdin_ended = in == INVALID_HANDLE_VALUE;
    console_forget_key_line();
  }
  console.in_type = type;
  console.in_console = is_con;
  return is_con;
}

int console_terminal_key() {
  return console_key();
}

int console_input_byte() {
  return stdin_byte();
}

bool console_input_cr_ends_line() {
  return false; // a console's own lines are read by console_line
}

bool console_read_typed_line(std::string &line) {
  return console_line(line);
}

// A key is a byte of the console's code page.
void console_echo_text(const std::string &text) {
  HANDLE echo = echo_handle();
  DWORD written = 0;
  if (echo != INVALID_HANDLE_VALUE)
    WriteConsoleA(echo, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool con_stdout_is_terminal() {
  return console.stdout_console;
}
bool con_stdin_is_terminal() {
  return console.stdin_console;
}
bool con_stderr_is_terminal() {
  return console.stderr_console;
}
