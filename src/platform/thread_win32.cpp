// The helper thread on Windows: a thread with a small stack, and a slim
// lock with a condition variable for the hand-over. The break key needs no
// care here: the console's control handler only marks the break, and only
// the main thread acts on it.
#include "platform/thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "platform/internal.h"

namespace {

// The decoder keeps its large state in static storage; its deepest call
// chain needs a few KiB of stack.
constexpr SIZE_T helper_stack_size = 256 * 1024;

struct ThreadState {
  HANDLE helper = nullptr;
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
};

ThreadState threads;
thread_local bool is_helper = false;
thread_local ConsoleDivert console_divert = nullptr;

DWORD WINAPI helper_entry(void *) {
  is_helper = true;
  threads.body(threads.arg);
  console_divert = nullptr;
  return 0;
}

int usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
    return 1;
  int count = 0;
  for (; process_mask != 0; process_mask &= process_mask - 1)
    ++count;
  return count;
}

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
  if (threads.helper != nullptr)
    return false;
  threads.body = body;
  threads.arg = arg;
  threads.helper = CreateThread(nullptr, helper_stack_size, helper_entry, nullptr,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  return threads.helper != nullptr;
}

void helper_join() {
  if (threads.helper == nullptr)
    return;
  WaitForSingleObject(threads.helper, INFINITE);
  CloseHandle(threads.helper);
  threads.helper = nullptr;
}

bool on_helper_thread() { return is_helper; }

void helper_divert_console(ConsoleDivert divert) { console_divert = divert; }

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

void handoff_lock() { AcquireSRWLockExclusive(&threads.lock); }
void handoff_unlock() { ReleaseSRWLockExclusive(&threads.lock); }

void handoff_wait(int ms) {
  SleepConditionVariableSRW(&threads.wake, &threads.lock, ms < 0 ? INFINITE : static_cast<DWORD>(ms), 0);
}

void handoff_wake() { WakeAllConditionVariable(&threads.wake); }
