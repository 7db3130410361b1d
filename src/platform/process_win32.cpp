// Process exit and the break key (Ctrl-C, Ctrl-Break) on Windows.
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/thread.h"

namespace {

// How often a wait for a pipe looks again for bytes.
constexpr DWORD pipe_poll_ms = 10;

struct ProcessState {
  std::vector<std::string> arguments; // the command line as UTF-8
  std::vector<char *> argument_pointers;
  void (*break_handler)() = nullptr;
  bool in_break_handler = false;
  HANDLE break_event = nullptr; // manual reset: set while a break is pending
};

ProcessState process;
volatile LONG break_pending = 0;

// The C library's own splitting of the wide command line, so that the
// words are the ones its argv holds.
struct CrtStartupInfo {
  int new_mode;
};
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand_wildcards,
                              CrtStartupInfo *info);

// The system runs this on a thread of its own: it only records the break
// and wakes a wait; the run ends from ordinary code at its next console or
// file call.
BOOL WINAPI on_console_break(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT)
    return FALSE;
  InterlockedExchange(&break_pending, 1);
  if (process.break_event != nullptr)
    SetEvent(process.break_event);
  return TRUE;
}

} // namespace

void platform_arguments(int &argc, char **&argv) {
  int count = 0;
  wchar_t **wide = nullptr;
  wchar_t **environment = nullptr;
  CrtStartupInfo info{0};
  if (__wgetmainargs(&count, &wide, &environment, 0, &info) != 0 || wide == nullptr)
    return;
  process.arguments.clear();
  for (int i = 0; i < count; ++i)
    process.arguments.push_back(utf8_from_wide(wide[i], std::wcslen(wide[i])));
  process.argument_pointers.clear();
  for (std::string &argument : process.arguments)
    process.argument_pointers.push_back(argument.data());
  process.argument_pointers.push_back(nullptr);
  argc = count;
  argv = process.argument_pointers.data();
}

void process_finish() {
  console_restore_modes();
  // What was written stays on disk, also when the run is stopped.
  files_finish_all();
}

void break_install(void (*handler)()) {
  process.break_handler = handler;
  if (process.break_event == nullptr)
    process.break_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_break, TRUE);
}

void break_poll() {
  if (on_helper_thread())
    return; // the main thread handles a break
  if (InterlockedCompareExchange(&break_pending, 0, 0) == 0 || process.in_break_handler ||
      process.break_handler == nullptr)
    return;
  break_clear_pending();
  process.in_break_handler = true;
  console_restore_modes();
  process.break_handler();
}

bool break_is_pending() {
  return InterlockedCompareExchange(&break_pending, 0, 0) != 0;
}

void break_set_pending() {
  InterlockedExchange(&break_pending, 1);
  if (process.break_event != nullptr)
    SetEvent(process.break_event);
}

void break_clear_pending() {
  InterlockedExchange(&break_pending, 0);
  if (process.break_event != nullptr)
    ResetEvent(process.break_event);
}

void *break_event() {
  if (process.break_event == nullptr)
    process.break_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return process.break_event;
}

bool wait_pipe_readable(void *handle) {
  for (;;) {
    if (break_is_pending())
      return false;
    DWORD available = 0;
    if (!PeekNamedPipe(static_cast<HANDLE>(handle), nullptr, 0, nullptr, &available, nullptr) ||
        available > 0)
      return true; // bytes, or a closed pipe that the read will report
    WaitForSingleObject(static_cast<HANDLE>(break_event()), pipe_poll_ms);
  }
}

#ifdef QUELLBOX_TEST_FAKE
void process_reset_for_test() {
  process.in_break_handler = false;
  break_clear_pending();
}
#endif
