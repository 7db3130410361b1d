// Threads on POSIX systems: POSIX threads with a small stack, started with
// every signal held back, and mutexes with condition variables that measure
// their time limits on the monotonic clock.
#include "platform/thread.h"

#include <csignal>
#include <ctime>
#include <new>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "platform/internal.h"

struct WorkerThread {
  pthread_t thread{};
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
};

struct WorkerLock {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

struct WorkerSignal {
  pthread_cond_t cond{};
};

namespace {

// Decoding state lives in static storage or on the heap; the deepest call
// chain of a thread needs a few KiB of stack.
constexpr std::size_t worker_stack_size = std::size_t{256} * 1024;

void *worker_entry(void *arg) {
  auto *worker = static_cast<WorkerThread *>(arg);
  worker->body(worker->arg);
  return nullptr;
}

} // namespace

int worker_processors() {
  long usable = sysconf(_SC_NPROCESSORS_ONLN);
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    usable = CPU_COUNT(&set);
#endif
  return usable > 0 ? static_cast<int>(usable) : 1;
}

WorkerThread *worker_start(void (*body)(void *), void *arg) {
  auto *worker = new (std::nothrow) WorkerThread;
  if (worker == nullptr)
    return nullptr;
  worker->body = body;
  worker->arg = arg;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete worker;
    return nullptr;
  }
  pthread_attr_setstacksize(&attr, worker_stack_size);
  // The new thread takes the creator's signal mask: it holds back every
  // signal that can be held, so that the break and every signal that ends
  // or stops the process reach the main thread alone, which holds them
  // back itself while a passing name exists.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  int started = pthread_create(&worker->thread, &attr, worker_entry, worker);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    delete worker;
    return nullptr;
  }
  return worker;
}

void worker_join(WorkerThread *worker) {
  if (worker == nullptr)
    return;
  pthread_join(worker->thread, nullptr);
  delete worker;
}

void helper_shares_heap() {
#ifdef M_ARENA_MAX
  // The helper allocates little (a block's decoding tables, now and then a
  // line of text): it shares the main thread's heap rather than reserve
  // and touch one of its own.
  mallopt(M_ARENA_MAX, 1); // NOLINT(concurrency-mt-unsafe): before the helper starts
#endif
}

WorkerLock *worker_lock_create() {
  return new (std::nothrow) WorkerLock;
}
void worker_lock_destroy(WorkerLock *lock) {
  delete lock;
}
void worker_lock(WorkerLock *lock) {
  pthread_mutex_lock(&lock->mutex);
}
void worker_unlock(WorkerLock *lock) {
  pthread_mutex_unlock(&lock->mutex);
}

// The signal measures its time limits on the monotonic clock, so a change
// of the wall clock does not stretch or cut a wait.
WorkerSignal *worker_signal_create() {
  auto *signal = new (std::nothrow) WorkerSignal;
  if (signal == nullptr)
    return nullptr;
  pthread_condattr_t attr;
  bool made = pthread_condattr_init(&attr) == 0;
  if (made) {
    made = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&signal->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!made) {
    delete signal;
    return nullptr;
  }
  return signal;
}
void worker_signal_destroy(WorkerSignal *signal) {
  if (signal == nullptr)
    return;
  pthread_cond_destroy(&signal->cond);
  delete signal;
}
void worker_wait(WorkerSignal *signal, WorkerLock *lock) {
  pthread_cond_wait(&signal->cond, &lock->mutex);
}
void worker_wait_for(WorkerSignal *signal, WorkerLock *lock, int ms) {
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  pthread_cond_timedwait(&signal->cond, &lock->mutex, &until);
}
void worker_wake_all(WorkerSignal *signal) {
  pthread_cond_broadcast(&signal->cond);
}
