// Test helper: runs a decoder of the test's own (its state, its input, the
// output stage as its sink) over bytes in memory; the output stage's pieces
// go to a sink that keeps them, so that the test sees both the bytes and
// the piece sizes. No file, socket or thread is involved.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/messages.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"
#include "platform/platform.h"

namespace deflate_test {

// A piece sink that keeps every piece it is handed.
struct PieceProbe {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> pieces;

  static void take(void *context, const std::uint8_t *piece, std::uint32_t length, int) {
    auto *probe = static_cast<PieceProbe *>(context);
    probe->pieces.push_back(length);
    probe->bytes.insert(probe->bytes.end(), piece, piece + length);
  }
  PieceSink sink() { return PieceSink{this, take}; }
};

// Bytes in memory served `chunk` bytes at a time, keeping `keep_back`
// bytes of the last chunk behind the next: the input ends and is refilled
// inside the data, as a file's buffer is.
struct ChunkedBytes {
  std::vector<std::uint8_t> data;
  std::size_t chunk;
  std::size_t keep_back;
  std::size_t served = 0; // bytes of data handed out so far
  ByteSource source;

  ChunkedBytes(std::vector<std::uint8_t> bytes, std::size_t chunk_size, std::size_t keep)
      : data(std::move(bytes)), chunk(chunk_size), keep_back(keep) {
    source.context = this;
    source.refill = refill;
    source.next = source.end = source.start = data.data();
  }
  ChunkedBytes(const ChunkedBytes &) = delete;
  static bool refill(ByteSource &s) {
    auto &c = *static_cast<ChunkedBytes *>(s.context);
    std::size_t at = static_cast<std::size_t>(s.next - c.data.data());
    if (at >= c.data.size())
      return false;
    std::size_t n = c.data.size() - at < c.chunk ? c.data.size() - at : c.chunk;
    s.start = c.data.data() + (at > c.keep_back ? at - c.keep_back : 0);
    s.end = s.next + n;
    return true;
  }
  // What is left of the input from where the decoder stands.
  std::vector<std::uint8_t> rest() const {
    return std::vector<std::uint8_t>(source.next, data.data() + data.size());
  }
};

struct DecodeRun {
  int result = -1;                  // inflate_stream's result
  std::vector<std::uint8_t> output; // every byte that reached the sink
  std::vector<std::size_t> pieces;  // the sizes of the pieces
  std::uint16_t fill_after = 0;     // output_fill when inflate_stream returned
  std::uint32_t crc = 0;            // finished CRC after the final flush
  long live_blocks = 0;             // heap blocks still held afterwards
};

// Puts the platform fake and the error count back to their start.
inline void reset_engine() {
  platform_reset_for_test();
  messages = MessagesState{};
}

// A decoder of its own: the state is large (its window area), so it lives
// on the heap.
inline std::unique_ptr<InflateState> new_decoder() {
  return std::make_unique<InflateState>();
}

// Decodes `input` with `state` into an output stage of its own: inflate_stream, then
// the driver's final flush_output. The output buffer is not a heap block,
// so live_blocks counts only decoding tables.
inline DecodeRun decode_with(InflateState &state, ByteSource &input) {
  static std::uint8_t buffer[output_buffer_size];
  DecodeRun run;
  PieceProbe probe;
  OutputState output_state;
  output_state.output_buffer = buffer;
  output_state.sink = probe.sink();
  start_output_crc(output_state);
  run.result = inflate_stream(state, input, output_window_sink(output_state));
  run.fill_after = output_state.output_fill;
  flush_output(output_state);
  run.output = probe.bytes;
  run.pieces = probe.pieces;
  run.crc = output_crc(output_state);
  run.live_blocks = platform_fake.live_blocks;
  return run;
}

// Decodes `input` as a span with a fresh decoder.
inline DecodeRun decode(const std::vector<std::uint8_t> &input) {
  auto state = new_decoder();
  ByteSource source = byte_span(input.data(), input.size());
  return decode_with(*state, source);
}

} // namespace deflate_test
