// The helper thread on Windows: a thread with a small stack, and a slim
// lock with a condition variable for the hand-over. The break key needs no
// care here: the console's control handler only marks the break, and only
// the main thread acts on it.
#include "platform/thread.h"

#include <windows.h>

#include "platform/internal.h"

namespace {

// The decoder keeps its large state in static storage; its deepest call
// chain needs a few KiB of stack.
constexpr SIZE_T helper_stack_size = 256 * 1024;

struct ThreadState {
  HANDLE helper = nullptr;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
};

ThreadState threads;

DWORD WINAPI helper_entry(void *) {
  helper_run_body();
  return 0;
}

} // namespace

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

bool helper_thread_running() {
  return threads.helper != nullptr;
}

bool helper_thread_create() {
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

void handoff_lock() {
  AcquireSRWLockExclusive(&threads.lock);
}
void handoff_unlock() {
  ReleaseSRWLockExclusive(&threads.lock);
}

void handoff_wait(int ms) {
  SleepConditionVariableSRW(&threads.wake, &threads.lock,
                            ms < 0 ? INFINITE : static_cast<DWORD>(ms), 0);
}

void handoff_wake() {
  WakeAllConditionVariable(&threads.wake);
}
