// The Deflate decoder on raw data: every input must end with a result code
// (the end of the input among them), never with a crash, a hang or a leaked
// table.
#include <cstdint>
#include <cstdlib>

#include <memory>

#include "fuzz_support.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz_begin_run();
  // The output stage with no sink, as when testing.
  static const auto state = std::make_unique<InflateState>();
  *state = InflateState{};
  OutputState output_state;
  output_state.output_buffer = static_cast<std::uint8_t *>(heap_alloc(output_buffer_size));
  ByteSource input = byte_span(data, size);
  int result = inflate_stream(*state, input, output_window_sink(output_state));
  flush_output(output_state);
  if (result > InflateInputEnded)
    std::abort();
  heap_free(output_state.output_buffer);
  if (platform_fake.live_blocks != 0)
    std::abort(); // a decoding table was not released
  return 0;
}
