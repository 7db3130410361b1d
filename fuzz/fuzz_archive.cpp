// The whole program on one archive file: extraction (answering Always), a
// listing and a test. Whatever the bytes, the run must end with one of the
// program's statuses, and nothing may be made outside the scratch directory.
//
// Built as fuzz_archive_buffered (QUELLBOX_FUZZ_BUFFERED_WRITES), output
// files go through the write buffer as in a real run instead of reaching
// the file at every write; fuzz/run gives that target archives larger than
// the input buffer, so refills and buffer flushes meet hostile data too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/messages.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "platform/platform.h"

namespace {

int run_program(const char *mode) {
  char program[] = "quellbox";
  char archive[] = "archive.bin";
  char option[8];
  std::snprintf(option, sizeof option, "%s", mode);
  char *argv[] = {program, option, archive, nullptr};
  fuzz_begin_run();
#ifdef QUELLBOX_FUZZ_BUFFERED_WRITES
  platform_fake.write_through = false;
#endif
  try {
    return quellbox_main(3, argv) & 0xFF;
  } catch (const RunExit &stop) {
    return stop.status;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz_clear_scratch();
  if (chdir(fuzz_scratch().c_str()) != 0)
    std::abort();
  FILE *archive = std::fopen("archive.bin", "wb");
  if (archive == nullptr)
    std::abort();
  if (size != 0 && std::fwrite(data, 1, size, archive) != size)
    std::abort();
  std::fclose(archive);

  for (const char *mode : {"-y", "-l", "-t"}) {
    int status = run_program(mode);
    if (status != 0 && status != 1 && status != 2 && status != 255)
      std::abort();
  }
  return 0;
}
