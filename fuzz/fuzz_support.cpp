#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "driver/run_state.h"
#include "platform/platform.h"

namespace {
std::string scratch;
}

void fuzz_begin_run() {
  reset_run_state();
  platform_reset_for_test();
}

const std::string &fuzz_scratch() {
  if (scratch.empty()) {
    char pattern[] = "/tmp/quellbox-fuzz-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr)
      std::abort();
    scratch = made;
  }
  return scratch;
}

void fuzz_clear_scratch() {
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(fuzz_scratch(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}
