// The helper thread on POSIX systems: a POSIX thread with a small stack,
// started with the break signal blocked so that a break always reaches the
// main thread.
#include "platform/thread.h"

#include <csignal>
#include <ctime>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "platform/internal.h"

namespace {

// The decoder keeps its large state in static storage; its deepest call
// chain needs a few KiB of stack.
constexpr std::size_t helper_stack_size = 256 * 1024;

struct ThreadState {
  pthread_t helper{};
  bool running = false;
  bool signal_ready = false;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
};

ThreadState threads;

void *helper_entry(void *) {
  helper_run_body();
  return nullptr;
}

// The wake-up signal measures its time limits on the monotonic clock, so a
// change of the wall clock does not stretch or cut a wait.
void prepare_signal() {
  if (threads.signal_ready)
    return;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&threads.wake, &attr);
  pthread_condattr_destroy(&attr);
  threads.signal_ready = true;
}

} // namespace

int usable_processors() {
  long usable = sysconf(_SC_NPROCESSORS_ONLN);
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    usable = CPU_COUNT(&set);
#endif
  return static_cast<int>(usable);
}

bool helper_thread_running() {
  return threads.running;
}

bool helper_thread_create() {
  prepare_signal();
#ifdef M_ARENA_MAX
  // The helper allocates little (a block's decoding tables, now and then a
  // line of text): it shares the main thread's heap rather than reserve
  // and touch one of its own.
  mallopt(M_ARENA_MAX, 1);
#endif
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  pthread_attr_setstacksize(&attr, helper_stack_size);
  // The new thread takes the creator's signal mask: block the break for it,
  // and every signal that ends or stops the process, so that these reach
  // the main thread alone, which holds them back while a file is replaced.
  sigset_t held_back;
  sigset_t before;
  sigemptyset(&held_back);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                     SIGTTOU, SIGXCPU, SIGVTALRM, SIGPROF})
    sigaddset(&held_back, number);
  pthread_sigmask(SIG_BLOCK, &held_back, &before);
  int started = pthread_create(&threads.helper, &attr, helper_entry, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  threads.running = started == 0;
  return threads.running;
}

void helper_join() {
  if (!threads.running)
    return;
  pthread_join(threads.helper, nullptr);
  threads.running = false;
}

void handoff_lock() {
  pthread_mutex_lock(&threads.lock);
}
void handoff_unlock() {
  pthread_mutex_unlock(&threads.lock);
}

void handoff_wait(int ms) {
  if (ms < 0) {
    pthread_cond_wait(&threads.wake, &threads.lock);
    return;
  }
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  pthread_cond_timedwait(&threads.wake, &threads.lock, &until);
}

void handoff_wake() {
  pthread_cond_broadcast(&threads.wake);
}
