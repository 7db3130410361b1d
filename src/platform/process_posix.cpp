// Process exit and the break key (SIGINT) on POSIX systems.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <pthread.h>

#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/thread.h"

namespace {

struct ProcessState {
  void (*break_handler)() = nullptr;
  bool in_break_handler = false;
};

ProcessState process;
volatile sig_atomic_t break_pending = 0;

void on_sigint(int) {
  break_pending = 1;
}

} // namespace

void platform_arguments(int &, char **&) {}

void process_finish() {
  console_restore_modes();
  // What was written stays on disk, also when the run is stopped, and a
  // file being replaced holds just that.
  files_finish_all();
}

void break_install(void (*handler)()) {
  process.break_handler = handler;
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a blocked read returns and notices
  sigaction(SIGINT, &action, nullptr);
}

void break_poll() {
  if (on_helper_thread())
    return; // the main thread handles a break
  if (!break_pending || process.in_break_handler || process.break_handler == nullptr)
    return;
  break_pending = 0;
  process.in_break_handler = true;
  console_restore_modes();
  process.break_handler();
}

bool break_is_pending() {
  return break_pending != 0;
}
void break_set_pending() {
  break_pending = 1;
}
void break_clear_pending() {
  break_pending = 0;
}

int wait_readable(int fd_number, int ms) {
  sigset_t sigint_only;
  sigset_t before;
  sigemptyset(&sigint_only);
  sigaddset(&sigint_only, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint_only, &before);
  int result = -1;
  if (!break_pending) {
    struct pollfd fd = {fd_number, POLLIN, 0};
    struct timespec limit {};
    struct timespec *limit_ptr = nullptr;
    if (ms >= 0) {
      limit.tv_sec = ms / 1000;
      limit.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
      limit_ptr = &limit;
    }
    sigset_t during = before;
    sigdelset(&during, SIGINT);
    int n = ppoll(&fd, 1, limit_ptr, &during);
    if (n > 0)
      result = 1;
    else if (n == 0)
      result = 0;
    else
      result = errno == EINTR ? -1 : 1; // other failures: let read() report them
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

#ifdef QUELLBOX_TEST_FAKE
void process_reset_for_test() {
  process.in_break_handler = false;
  break_pending = 0;
}
#endif
