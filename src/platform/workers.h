// A small pool's worth of worker threads, with a lock and a wake-up signal
// for them to share. Workers only compute: they never reach the console,
// the break key or the process exit, so on POSIX they start with the break
// signal blocked and it always reaches the main thread.
#pragma once

// The processors this process may run on (at least 1).
int worker_processors();

struct WorkerThread;
// Starts body(arg) on a new thread; null when no thread can be had.
WorkerThread *worker_start(void (*body)(void *), void *arg);
// Waits for the thread to end and releases it.
void worker_join(WorkerThread *worker);

struct WorkerLock;
struct WorkerSignal;
// Null when the system cannot make one.
WorkerLock *worker_lock_create();
void worker_lock_destroy(WorkerLock *lock);
void worker_lock(WorkerLock *lock);
void worker_unlock(WorkerLock *lock);
WorkerSignal *worker_signal_create();
void worker_signal_destroy(WorkerSignal *signal);
// Called with `lock` held; gives it up while waiting and holds it again on
// return (after a wake-up, or for no reason at all).
void worker_wait(WorkerSignal *signal, WorkerLock *lock);
// The same, returning after `ms` milliseconds at the latest.
void worker_wait_for(WorkerSignal *signal, WorkerLock *lock, int ms);
// Wakes every thread waiting on `signal`.
void worker_wake_all(WorkerSignal *signal);
