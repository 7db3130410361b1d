#include "parallel/strict_sequential.h"

#include <memory>
#include <vector>

#include "parallel/heap_blocks.h"

namespace {

using parallel_engine::heap_array;
using parallel_engine::HeapArray;

constexpr std::uint64_t no_stop = ~std::uint64_t{0};

// Forwards the new bytes of each piece to the sink, past those handed on
// by an earlier try.
struct ForwardChannel final : PieceChannel {
  OutputSink *sink;
  std::uint64_t skip = 0;
  std::uint64_t forwarded = 0;
  bool stopped = false;
  std::vector<HeapArray<std::uint8_t>> owned;
  std::vector<std::uint8_t *> free;
  bool no_memory = false;
  std::uint8_t *take_piece() override {
    if (!free.empty()) {
      std::uint8_t *p = free.back();
      free.pop_back();
      return p;
    }
    HeapArray<std::uint8_t> piece(heap_array<std::uint8_t>(piece_bytes));
    if (!piece) {
      no_memory = true;
      return nullptr;
    }
    owned.push_back(std::move(piece));
    return owned.back().get();
  }
  bool put_piece(std::uint8_t *piece, bool, std::uint32_t count) override {
    free.push_back(piece);
    const std::uint8_t *bytes = piece + marker_window;
    std::uint64_t n = count;
    if (skip > 0) {
      std::uint64_t k = skip < n ? skip : n;
      skip -= k;
      bytes += k;
      n -= k;
    }
    forwarded += n;
    if (n > 0 && !sink->put(bytes, static_cast<std::size_t>(n)))
      stopped = true;
    return !stopped;
  }
  void drop_piece(std::uint8_t *piece) override { free.push_back(piece); }
};

} // namespace

SequentialResult StrictSequentialDecoder::decode(ByteFeed &feed, std::uint64_t start_bit,
                                                 std::uint64_t stop_bit,
                                                 const std::uint8_t *history, std::uint64_t,
                                                 OutputSink &sink) {
  const std::uint64_t base_bit = start_bit & ~std::uint64_t{7};
  const std::uint64_t rel_stop = stop_bit == no_stop ? no_stop : stop_bit - base_bit;
  std::vector<std::uint8_t> input;
  bool feed_end = false;
  // Enough input for the stretch, then more whenever it runs out: a little
  // at a time, so that it reads no further ahead than the engine allows.
  constexpr std::uint64_t step = std::uint64_t{16} * 1024;
  std::uint64_t want = rel_stop == no_stop ? no_stop : rel_stop / 8 + step;
  ForwardChannel channel;
  channel.sink = &sink;
  std::uint64_t total = 0; // bytes handed on by the tries so far
  for (;;) {
    while (!feed_end && input.size() < want) {
      const std::uint8_t *data;
      std::size_t size;
      if (!feed.next(&data, &size)) {
        feed_end = true;
        break;
      }
      input.insert(input.end(), data, data + size);
    }
    std::size_t real = input.size();
    input.resize(real + marker_input_padding);
    channel.skip = total;
    channel.forwarded = 0;
    MarkerResult r =
        marker_inflate(input.data(), real, start_bit - base_bit, rel_stop, history, channel);
    input.resize(real);
    total += channel.forwarded;
    if (r.end == MarkerEnd::OutOfInput && !feed_end) {
      want = input.size() + step;
      continue;
    }
    switch (r.end) {
    case MarkerEnd::Boundary:
      return {SequentialEnd::Boundary, base_bit + r.end_bit, 0};
    case MarkerEnd::StreamEnd:
      return {SequentialEnd::StreamEnd, base_bit + r.end_bit, 0};
    case MarkerEnd::Stopped:
      // Stopped by the sink, or by no memory for a piece or the decoder.
      if (channel.stopped)
        return {SequentialEnd::Stopped, 0, 0};
      return {SequentialEnd::NoMemory, 0, 0};
    default:
      return {SequentialEnd::Failed, 0, 1};
    }
  }
}
