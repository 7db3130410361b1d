// The helper thread on Windows: none is started, so every run takes the
// single-threaded path.
#include "platform/thread.h"

#include <cstdarg>

#include "platform/internal.h"

bool helper_thread_wanted() { return false; }
bool helper_start(void (*)(void *), void *) { return false; }
void helper_join() {}
bool on_helper_thread() { return false; }
void helper_divert_console(ConsoleDivert) {}
bool console_text_diverted(bool, const char *, va_list) { return false; }
void handoff_lock() {}
void handoff_unlock() {}
void handoff_wait(int) {}
void handoff_wake() {}
