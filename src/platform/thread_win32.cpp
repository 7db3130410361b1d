// Threads on Windows: threads with a small stack, slim locks and condition
// variables (whose time limits the system measures on a clock that a change
// of the wall clock does not move). Signals need no care here: the
// console's control handler only marks the break, and only the main thread
// acts on it.
#include "platform/thread.h"

#include <new>

#include <windows.h>

#include "platform/internal.h"

struct WorkerThread {
  HANDLE thread = nullptr;
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
};

struct WorkerLock {
  SRWLOCK lock = SRWLOCK_INIT;
};

struct WorkerSignal {
  CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
};

namespace {

// Decoding state lives in static storage or on the heap; the deepest call
// chain of a thread needs a few KiB of stack.
constexpr SIZE_T worker_stack_size = 256 * 1024;

DWORD WINAPI worker_entry(void *arg) {
  auto *worker = static_cast<WorkerThread *>(arg);
  worker->body(worker->arg);
  return 0;
}

} // namespace

int worker_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
    return 1;
  int count = 0;
  for (; process_mask != 0; process_mask &= process_mask - 1)
    ++count;
  return count > 0 ? count : 1;
}

WorkerThread *worker_start(void (*body)(void *), void *arg) {
  auto *worker = new (std::nothrow) WorkerThread;
  if (worker == nullptr)
    return nullptr;
  worker->body = body;
  worker->arg = arg;
  worker->thread = CreateThread(nullptr, worker_stack_size, worker_entry, worker,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (worker->thread == nullptr) {
    delete worker;
    return nullptr;
  }
  return worker;
}

void worker_join(WorkerThread *worker) {
  if (worker == nullptr)
    return;
  WaitForSingleObject(worker->thread, INFINITE);
  CloseHandle(worker->thread);
  delete worker;
}

void helper_shares_heap() {}

WorkerLock *worker_lock_create() {
  return new (std::nothrow) WorkerLock;
}
void worker_lock_destroy(WorkerLock *lock) {
  delete lock;
}
void worker_lock(WorkerLock *lock) {
  AcquireSRWLockExclusive(&lock->lock);
}
void worker_unlock(WorkerLock *lock) {
  ReleaseSRWLockExclusive(&lock->lock);
}
WorkerSignal *worker_signal_create() {
  return new (std::nothrow) WorkerSignal;
}
void worker_signal_destroy(WorkerSignal *signal) {
  delete signal;
}
void worker_wait(WorkerSignal *signal, WorkerLock *lock) {
  SleepConditionVariableSRW(&signal->cond, &lock->lock, INFINITE, 0);
}
void worker_wait_for(WorkerSignal *signal, WorkerLock *lock, int ms) {
  SleepConditionVariableSRW(&signal->cond, &lock->lock, static_cast<DWORD>(ms < 0 ? 0 : ms), 0);
}
void worker_wake_all(WorkerSignal *signal) {
  WakeAllConditionVariable(&signal->cond);
}
