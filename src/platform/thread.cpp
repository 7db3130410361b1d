// The helper thread's side that needs no system call, shared by both
// systems: whether a helper is wanted, which thread is the helper, and the
// divert of the helper's console text. Starting, joining and the hand-over
// lock are each system's (thread_posix.cpp, thread_win32.cpp).
#include "platform/thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace {

struct HelperWork {
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
};

HelperWork work;
thread_local bool is_helper = false;
thread_local ConsoleDivert console_divert = nullptr;

} // namespace

bool helper_thread_wanted() {
  // QUELLBOX_THREADS=1: one thread; 2 or more: a helper even on one
  // processor (for tests); anything else: as the processors allow.
  if (const char *setting = std::getenv("QUELLBOX_THREADS")) {
    if (std::strcmp(setting, "1") == 0)
      return false;
    if (setting[0] >= '2' && setting[0] <= '9')
      return true;
  }
  return usable_processors() > 1;
}

bool helper_start(void (*body)(void *), void *arg) {
  if (helper_thread_running())
    return false;
  work = HelperWork{body, arg};
  return helper_thread_create();
}

void helper_run_body() {
  is_helper = true;
  work.body(work.arg);
  console_divert = nullptr;
}

bool on_helper_thread() {
  return is_helper;
}

void helper_divert_console(ConsoleDivert divert) {
  console_divert = divert;
}

bool console_text_diverted(bool to_stderr, const char *format, va_list args) {
  if (console_divert == nullptr)
    return false;
  char small[512];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return true;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    console_divert(to_stderr, small, static_cast<std::size_t>(n));
  } else {
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    console_divert(to_stderr, text.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
  return true;
}
