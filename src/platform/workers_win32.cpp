// Worker threads on Windows: threads with a small stack, slim locks and
// condition variables.
#include "platform/workers.h"

#include <new>

#include <windows.h>

#include "platform/internal.h"

// Runs procedures on Windows threads and wraps a slim lock and a condition variable for them to
// share. The heap record made by worker_start carries the procedure to worker_entry and keeps the
// thread handle for worker_join, which waits, closes the handle and frees the record.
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

constexpr SIZE_T worker_stack_size = 256 * 1024;

DWORD WINAPI worker_entry(void *arg) {
  auto *worker = static_cast<WorkerThread *>(arg);
  worker->body(worker->arg);
  return 0;
}

} // namespace

int worker_processors() {
  int n = usable_processors();
  return n > 0 ? n : 1;
}

WorkerThread *worker_start(void (*body)(void *), void *arg) {
  auto *worker = new (std::nothrow) WorkerThread;
  if (worker == nullptr)
    return nullptr;
  worker->body = body;
  worker->arg = arg;
  // With this flag the size is the address space reserved for the stack; without it, it would be
  // the memory committed at the start.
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
  // Closing a handle does not end or await its thread, so this wait is what makes freeing the
  // record possible.
  WaitForSingleObject(worker->thread, INFINITE);
  CloseHandle(worker->thread);
  delete worker;
}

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
  // The final 0 says the lock is held exclusively, which matches how worker_lock takes it.
  SleepConditionVariableSRW(&signal->cond, &lock->lock, INFINITE, 0);
}
void worker_wait_for(WorkerSignal *signal, WorkerLock *lock, int ms) {
  // The limit is relative, so no deadline is computed; the result is dropped, so callers must
  // check their condition again.
  SleepConditionVariableSRW(&signal->cond, &lock->lock, static_cast<DWORD>(ms), 0);
}
void worker_wake_all(WorkerSignal *signal) {
  WakeAllConditionVariable(&signal->cond);
}
