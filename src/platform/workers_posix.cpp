// Worker threads on POSIX systems.
#include "platform/workers.h"

#include <csignal>
#include <ctime>
#include <new>

#include <pthread.h>

#include "platform/internal.h"

// Runs procedures on POSIX threads and wraps a mutex and a condition variable for them to share.
// worker_start fills a heap record with the procedure and its argument, the new thread reads it
// through worker_entry, and worker_join frees it once the thread has ended. Each started worker is
// therefore joined once, and its pointer is dead afterwards.
struct WorkerThread {
  pthread_t thread{};
  void (*body)(void *) = nullptr;
  void *arg = nullptr;
};

struct WorkerLock {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

struct WorkerSignal {
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
};

namespace {

// Decoding state lives on the heap; a worker's own calls go a few frames
// deep.
constexpr std::size_t worker_stack_size = 256 * 1024;

void *worker_entry(void *arg) {
  auto *worker = static_cast<WorkerThread *>(arg);
  worker->body(worker->arg);
  return nullptr;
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
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete worker;
    return nullptr;
  }
  pthread_attr_setstacksize(&attr, worker_stack_size);
  // The new thread takes the creator's signal mask: block the break for it.
  sigset_t sigint_only;
  sigset_t before;
  sigemptyset(&sigint_only);
  sigaddset(&sigint_only, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint_only, &before);
  int started = pthread_create(&worker->thread, &attr, worker_entry, worker);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  // pthread_create reports failure by a nonzero result; no thread then holds the record, so it is
  // freed here.
  if (started != 0) {
    delete worker;
    return nullptr;
  }
  return worker;
}

void worker_join(WorkerThread *worker) {
  if (worker == nullptr)
    return;
  // The join comes before the delete because the thread reads its procedure and argument from the
  // record.
  pthread_join(worker->thread, nullptr);
  delete worker;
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
WorkerSignal *worker_signal_create() {
  return new (std::nothrow) WorkerSignal;
}
void worker_signal_destroy(WorkerSignal *signal) {
  delete signal;
}
void worker_wait(WorkerSignal *signal, WorkerLock *lock) {
  pthread_cond_wait(&signal->cond, &lock->mutex);
}
void worker_wait_for(WorkerSignal *signal, WorkerLock *lock, int ms) {
  struct timespec until {};
  // pthread_cond_timedwait takes an absolute time on the condition's own clock, which is the
  // realtime clock for a default-initialized one.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Both nanosecond parts are below one second, so one carry is enough: 5.4 s plus 1700 ms gives 6
  // s and 1100000000 ns, which becomes 7 s and 100000000 ns.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  pthread_cond_timedwait(&signal->cond, &lock->mutex, &until);
}
void worker_wake_all(WorkerSignal *signal) {
  pthread_cond_broadcast(&signal->cond);
}
