// One helper thread beside the main one, and the lock and wake-up signal
// through which the two hand work to each other. The helper never reaches
// the console, the break key or the process exit on its own: its text is
// handed to a divert procedure, a break is noticed only by the main thread,
// and a stop of the run on the helper unwinds it to the hand-over.
#pragma once

#include <cstddef>

// Whether a helper thread may be started for this run: more than one
// processor is usable and the environment does not ask for one thread
// (QUELLBOX_THREADS=1); QUELLBOX_THREADS=2 (or more) asks for the helper
// whatever the processors.
bool helper_thread_wanted();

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

// The lock shared by the two threads, and a signal that wakes whichever
// waits. handoff_wait is called with the lock held, gives it up while it
// waits and holds it again when it returns: after a wake-up, or after
// `ms` milliseconds (ms < 0: no limit), or for no reason at all.
void handoff_lock();
void handoff_unlock();
void handoff_wait(int ms);
void handoff_wake();
