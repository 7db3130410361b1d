// The helper thread, built on the worker threads of each system
// (thread_posix.cpp, thread_win32.cpp): whether a helper is wanted, which
// thread is the helper, the hand-over lock and signal, and the divert of
// the helper's console text.
#include "platform/thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace {

struct HelperState {
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
  WorkerThread *thread = nullptr;
  // Made once, with the first helper, and kept for the whole process: the
  // main thread may take the lock after a helper has gone.
  WorkerLock *lock = nullptr;
  WorkerSignal *wake = nullptr;
};

HelperState helper;
thread_local bool is_helper = false;
thread_local ConsoleDivert console_divert = nullptr;

void helper_entry(void *) {
  is_helper = true;
  helper.body(helper.arg);
  console_divert = nullptr;
}

} // namespace

bool helper_thread_wanted() {
  // QUELLBOX_THREADS=1: one thread; 2 or more: a helper even on one
  // processor (for tests); anything else: as the processors allow.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the run starts a thread
  if (const char *setting = std::getenv("QUELLBOX_THREADS")) {
    if (std::strcmp(setting, "1") == 0)
      return false;
    if (setting[0] >= '2' && setting[0] <= '9')
      return true;
  }
  return worker_processors() > 1;
}

int decoding_threads() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the run starts a thread
  if (const char *setting = std::getenv("QUELLBOX_THREADS")) {
    char *end = nullptr;
    long wanted = std::strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && wanted >= 1)
      return wanted > 256 ? 256 : static_cast<int>(wanted);
  }
  return worker_processors();
}

bool helper_start(void (*body)(void *), void *arg) {
  if (helper.thread != nullptr)
    return false;
  if (helper.lock == nullptr)
    helper.lock = worker_lock_create();
  if (helper.wake == nullptr)
    helper.wake = worker_signal_create();
  if (helper.lock == nullptr || helper.wake == nullptr)
    return false;
  helper.body = body;
  helper.arg = arg;
  helper_shares_heap();
  helper.thread = worker_start(helper_entry, nullptr);
  return helper.thread != nullptr;
}

void helper_join() {
  worker_join(helper.thread);
  helper.thread = nullptr;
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

void handoff_lock() {
  worker_lock(helper.lock);
}
void handoff_unlock() {
  worker_unlock(helper.lock);
}

void handoff_wait(int ms) {
  if (ms < 0)
    worker_wait(helper.wake, helper.lock);
  else
    worker_wait_for(helper.wake, helper.lock, ms);
}

void handoff_wake() {
  worker_wake_all(helper.wake);
}
