// The console on POSIX systems: standard output and error through stdio,
// keys read from the terminal in raw mode, lines from standard input.
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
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
  bool stderr_tty = false;
  // Standard output and standard error reach the same file (2>&1).
  bool streams_shared = false;
  int tty_echo_fd = -2; // -2 not yet opened, -1 none
  // The terminal opened for reading when standard input is the archive.
  int tty_read_fd = -2; // -2 not yet opened, -1 none
  // Where keys and lines are read from: standard input, the terminal
  // opened above, or nothing (-1, the end of input at once).
  int in_fd = STDIN_FILENO;
  bool in_tty = false;
  bool tty_raw = false;
  struct termios tty_saved {};
  struct termios tty_raw_modes {};
  bool signals_installed = false;

  // The input of keys and lines, read through one buffer for both.
  unsigned char stdin_buf[stdin_buffer_size];
  std::size_t stdin_len = 0;
  std::size_t stdin_pos = 0;
  bool stdin_ended = false;
};

ConsoleState console;

// Set while the terminal is in raw mode for a prompt; read by the signal
// handlers below, with the descriptor whose modes were changed.
volatile sig_atomic_t raw_for_prompt = 0;
volatile sig_atomic_t raw_fd = STDIN_FILENO;

// A signal that ends the process (SIGTERM, SIGHUP, SIGQUIT) while a prompt
// has the terminal in raw mode: the terminal gets its modes back first, then
// the signal ends the process as it would have (its default action, taken
// again at once).
void on_ending_signal(int signal_number) {
  if (raw_for_prompt)
    tcsetattr(raw_fd, TCSANOW, &console.tty_saved);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

// Ctrl-Z at a prompt: the shell gets the terminal back in its own modes
// before the process stops.
void on_stop_signal(int) {
  int saved_errno = errno;
  if (raw_for_prompt)
    tcsetattr(raw_fd, TCSANOW, &console.tty_saved);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  struct sigaction ours {};
  sigaction(SIGTSTP, &action, &ours);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(SIGTSTP); // stops here (unless the process group is orphaned)
  pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  // Continued (or never stopped): the prompt still waits for its key.
  if (raw_for_prompt)
    tcsetattr(raw_fd, TCSANOW, &console.tty_raw_modes);
  errno = saved_errno;
}

// Continued after any stop (also SIGSTOP from elsewhere): a waiting prompt
// takes the terminal back into raw mode, which the shell will have reset.
void on_continue(int) {
  int saved_errno = errno;
  if (raw_for_prompt)
    tcsetattr(raw_fd, TCSANOW, &console.tty_raw_modes);
  errno = saved_errno;
}

// Installed before the first raw mode. A signal that the process was started
// with ignored (SIGHUP under nohup, for instance) stays ignored.
void install_prompt_signals() {
  if (console.signals_installed)
    return;
  console.signals_installed = true;
  struct Handler {
    int number;
    void (*handler)(int);
  };
  const Handler handlers[] = {{SIGTERM, on_ending_signal},
                              {SIGHUP, on_ending_signal},
                              {SIGQUIT, on_ending_signal},
                              {SIGTSTP, on_stop_signal},
                              {SIGCONT, on_continue}};
  for (const Handler &h : handlers) {
    struct sigaction old {};
    if (sigaction(h.number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = h.handler;
    sigemptyset(&action.sa_mask);
    // The others wait while one runs, so the saved modes are set once.
    for (const Handler &other : handlers)
      sigaddset(&action.sa_mask, other.number);
    action.sa_flags = SA_RESTART;
    sigaction(h.number, &action, nullptr);
  }
}

// Raw mode for one key: no line editing, no system echo, Enter kept as 13.
// ISIG stays on, so Ctrl-C still raises SIGINT and reaches the break handler.
// With drop_typed_ahead, input not yet read is discarded in the same step as
// the change of modes, so a key that comes after the change is never lost.
void enter_raw_mode(bool drop_typed_ahead = false) {
  install_prompt_signals();
  struct termios raw = console.tty_saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  console.tty_raw_modes = raw;
  raw_fd = console.in_fd;
  if (tcsetattr(console.in_fd, drop_typed_ahead ? TCSAFLUSH : TCSANOW, &raw) == 0) {
    console.tty_raw = true;
    raw_for_prompt = 1;
  }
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

// Next byte of the input, or -1 at its end. A break while waiting ends
// the run through the break handler.
int stdin_byte() {
  while (console.stdin_pos == console.stdin_len) {
    if (console.stdin_ended)
      return -1;
    if (wait_readable(console.in_fd, -1) < 0) {
      break_while_reading();
      continue;
    }
    ssize_t n = read(console.in_fd, console.stdin_buf, sizeof console.stdin_buf);
    if (n < 0 && errno == EINTR) {
      break_while_reading();
      continue;
    }
    if (n <= 0) {
      // The end of piped input is final. A terminal's is one Ctrl-D (or a
      // hang-up, which the next key read meets again): it ends the line
      // being read, and the terminal is read again next time.
      if (!console.in_tty)
        console.stdin_ended = true;
      return -1;
    }
    console.stdin_len = static_cast<std::size_t>(n);
    console.stdin_pos = 0;
  }
  return console.stdin_buf[console.stdin_pos++];
}

// True when a byte arrives on the input within `ms` milliseconds.
bool stdin_ready(int ms) {
  if (console.stdin_pos < console.stdin_len)
    return true;
  if (console.stdin_ended)
    return false;
  int ready = wait_readable(console.in_fd, ms);
  if (ready < 0) {
    break_while_reading();
    return false;
  }
  return ready > 0;
}

// Passes over the rest of an escape sequence whose Esc has been read, by
// the rule that takes sequences out of a typed line. Only bytes that have
// already arrived or follow at once belong to it.
void skip_escape_sequence() {
  constexpr unsigned escape = 27;
  EscapeFilter filter;
  escape_filter_keeps(filter, escape);
  do {
    int c = stdin_byte();
    if (c < 0)
      return;
    escape_filter_keeps(filter, static_cast<unsigned>(c));
  } while (escape_filter_in_sequence(filter) && stdin_ready(escape_wait_ms));
}

// The typed line without the escape and string sequences in it: a reply
// that the terminal sent unasked while the line was typed (a colour report,
// the device attributes), and cursor or function keys.
std::string without_escape_sequences(const std::string &text) {
  std::string kept;
  EscapeFilter filter;
  for (char c : text) {
    if (escape_filter_keeps(filter, static_cast<unsigned char>(c)))
      kept.push_back(c);
  }
  return kept;
}

// Where keys and lines come from: standard input, unless standard input is
// the archive itself (the archive named /dev/stdin or /dev/fd/0, also as a
// pipe, or the archive's file given as standard input), whose own bytes
// would then answer its prompts. They are then read from the terminal, or,
// without one, meet the end of input at once, as a closed standard input
// does. Looked at before each read, so it holds whether the archive was
// opened before or after the console was set up. True when the input is a
// terminal.
bool choose_input() {
  int fd = STDIN_FILENO;
  bool tty = console.stdin_tty;
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) == 0 &&
      input_is_archive(static_cast<unsigned long long>(info.st_dev),
                       static_cast<unsigned long long>(info.st_ino))) {
    if (console.tty_read_fd == -2)
      console.tty_read_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    tty = console.tty_read_fd >= 0 && isatty(console.tty_read_fd) != 0;
    fd = tty ? console.tty_read_fd : -1;
  }
  if (fd != console.in_fd) {
    // Bytes buffered from another input are not this one's.
    console.in_fd = fd;
    console.stdin_len = console.stdin_pos = 0;
    console.stdin_ended = fd < 0;
    console_forget_key_line();
  }
  console.in_tty = tty;
  return tty;
}

// One key from the terminal in raw mode: no Enter, no echo. An escape
// sequence comes back as 0, the way a DOS function key announces itself; a
// lone Esc, with nothing after it within a moment, is 27.
int tty_key() {
  if (tcgetattr(console.in_fd, &console.tty_saved) != 0)
    return -1;
  // Only a key pressed while the prompt is shown answers it: what was typed
  // ahead, and whatever a terminal sent unasked, is dropped.
  enter_raw_mode(true);
  console.stdin_pos = console.stdin_len;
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
    raw_for_prompt = 0;
    tcsetattr(raw_fd, TCSANOW, &console.tty_saved);
    console.tty_raw = false;
  }
}

#ifdef QUELLBOX_TEST_FAKE
void console_reset_for_test() {}
#endif

void platform_start() {
  if (console.started)
    return;
  console.started = true;
  // A standard descriptor that the caller closed would be taken by the next
  // file opened: the archive would answer the prompts, or messages would be
  // written into an output file. Each is put on /dev/null instead (so a
  // closed standard input meets its end at once, and a prompt quits).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  console.stdout_tty = isatty(STDOUT_FILENO) != 0;
  console.stdin_tty = isatty(STDIN_FILENO) != 0;
  console.stderr_tty = isatty(STDERR_FILENO) != 0;
  if (console.stdout_tty)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  else
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // Standard error is unbuffered wherever it goes.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  struct stat out {};
  struct stat err {};
  console.streams_shared = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

bool console_streams_shared() {
  return console.streams_shared;
}

int console_terminal_key() {
  return tty_key();
}

bool console_choose_input() {
  return choose_input();
}

int console_input_byte() {
  return stdin_byte();
}

bool console_input_cr_ends_line() {
  return console.in_tty;
}

// The terminal edits the line and echoes it. Only what is typed after the
// question answers it: keys typed ahead, and whatever the terminal sent
// unasked, are dropped when the line starts, and a terminal's reply that
// arrives while the line is typed is taken out of it. (A line typed ahead
// in raw mode may end with a bare carriage return, which ends the line on a
// terminal.)
bool console_read_typed_line(std::string &line) {
  tcflush(console.in_fd, TCIFLUSH);
  console.stdin_pos = console.stdin_len;
  console_forget_key_line();
  std::string text;
  if (!console_read_piped_line(text))
    return false;
  line = without_escape_sequences(text);
  return true;
}

void console_echo_text(const std::string &text) {
  if (console.tty_echo_fd == -2)
    console.tty_echo_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (console.tty_echo_fd >= 0) {
    ssize_t ignored = write(console.tty_echo_fd, text.data(), text.size());
    (void)ignored;
  }
}

bool con_stdout_is_terminal() {
  return console.stdout_tty;
}
bool con_stdin_is_terminal() {
  return console.stdin_tty;
}
bool con_stderr_is_terminal() {
  return console.stderr_tty;
}
