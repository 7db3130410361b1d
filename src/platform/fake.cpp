// The test fake's settings and the reset of every service; shared by both
// systems.
#include "platform/fake.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/internal.h"

// Keeps the one shared settings object, restores it for tests, and appends formatted output to its
// strings. Loading from the environment changes only fields whose variable is set, so a later
// reset discards them.
PlatformFake platform_fake;

void platform_reset_for_test() {
  platform_fake = PlatformFake{};
  // These default to off, so they must follow the assignment above.
  platform_fake.capture = true;
  platform_fake.scripted_input = true;
  platform_fake.write_through = true;
  console_reset_for_test();
  input_reset_for_test();
  files_reset_for_test();
  process_reset_for_test();
}

// The fault settings are read at the start of the fault program, before it
// starts any thread.
// NOLINTBEGIN(concurrency-mt-unsafe)
void platform_load_fault_settings() {
  if (const char *v = std::getenv("QB_FAIL_ALLOC_AT"))
    platform_fake.fail_alloc_at = std::atol(v);
  if (const char *v = std::getenv("QB_FAIL_ALLOC_SIZE"))
    platform_fake.fail_alloc_size = static_cast<std::size_t>(std::atol(v));
  // Text without a number gives 0, which fails from the first byte, unlike the default -1.
  if (const char *v = std::getenv("QB_FAIL_WRITE_AFTER"))
    platform_fake.fail_write_after = std::atoll(v);
}
// NOLINTEND(concurrency-mt-unsafe)

void fake_capture_print(std::string &captured, const char *format, va_list args) {
  // Measuring uses up its argument list; `args` must stay fresh for the second pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    std::size_t old = captured.size();
    // The extra byte holds the terminator: adding 3 characters to 5 sizes to 9, then trims to 8.
    captured.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&captured[old], static_cast<std::size_t>(n) + 1, format, args);
    captured.resize(old + static_cast<std::size_t>(n));
  }
}
