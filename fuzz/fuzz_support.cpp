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
// A small input may name a file of gigabytes (a sparse member's real size,
// a long run of zeros): the disk fills at this many bytes per run, as a
// full disk would, so that a run stays quick.
constexpr long long write_limit = 64ll << 20;
} // namespace

void fuzz_begin_run() {
  reset_run_state();
  platform_reset_for_test();
  platform_fake.fail_write_after = write_limit;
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
