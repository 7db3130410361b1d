// The Deflate decoder on raw data: every input must end with a result code
// or the end-of-input stop, never with a crash, a hang or a leaked table.
#include <cstdint>
#include <cstdlib>

#include "common/messages.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz_begin_run();
  driver.run_mode = Test;
  in_open_memory(data, size);
  output_state.output_buffer = static_cast<std::uint8_t *>(heap_alloc(output_buffer_size));
  int result = -1;
  try {
    result = inflate_stream();
    flush_output();
  } catch (const RunExit &stop) {
    if (stop.status != 2)
      std::abort();
  }
  if (result > InflateNoMemory)
    std::abort();
  heap_free(output_state.output_buffer);
  output_state.output_buffer = nullptr;
  if (platform_fake.live_blocks != 0)
    std::abort(); // a decoding table was not released
  return 0;
}
