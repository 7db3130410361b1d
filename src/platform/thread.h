// Threads beside the main one: worker threads with locks and wake-up
// signals to share, and on top of them the one helper thread that decodes
// beside the sink, with the lock and signal through which the two hand work
// to each other. No thread but the main one reaches the console, the break
// key or the process exit on its own: every thread started here holds back
// every signal that can be held, so that each one reaches the main thread
// (which holds them back itself while a file's passing name exists); the
// helper's text is handed to a divert procedure, and a stop of the run on
// the helper unwinds it to the hand-over. Waits with a time limit measure
// it on a clock that a change of the wall clock does not move.
#pragma once

#include <cstddef>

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

// Whether a helper thread may be started for this run: more than one
// processor is usable and the environment does not ask for one thread
// (QUELLBOX_THREADS=1); QUELLBOX_THREADS=2 (or more) asks for the helper
// whatever the processors.
bool helper_thread_wanted();
// The threads that decode a stream: QUELLBOX_THREADS=N asks for N (1: the
// ordinary decoder alone); otherwise one per usable processor.
int decoding_threads();

// Starts body(arg) on the helper thread; false when no thread can be had.
// Only one helper runs at a time.
bool helper_start(void (*body)(void *), void *arg);
// Waits for the helper to end.
void helper_join();
// True on the helper thread.
bool on_helper_thread();

// Text that con_printf and con_eprintf format on the helper thread goes to
// this procedure (set on the helper, for the helper), not to the console.
using ConsoleDivert = void (*)(bool to_stderr, const char *text, std::size_t length);
void helper_divert_console(ConsoleDivert divert);

// The lock shared by the main thread and the helper, and a signal that
// wakes whichever waits (both made when the first helper starts).
// handoff_wait is called with the lock held, gives it up while it waits and
// holds it again when it returns: after a wake-up, or after `ms`
// milliseconds (ms < 0: no limit), or for no reason at all.
void handoff_lock();
void handoff_unlock();
void handoff_wait(int ms);
void handoff_wake();
