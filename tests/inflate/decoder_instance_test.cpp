// The decoder as an instance: its state, its input and its sink are the
// caller's, so that two decoders can run at once, and one can start inside
// a stream with the history another decoded.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "inflate/deflate_writer.h"
#include "inflate/inflate.h"
#include "platform/platform.h"

namespace {

using namespace deflate_test;
using Bytes = std::vector<std::uint8_t>;

// A window sink that keeps every byte delivered, and may run something at
// its first delivery.
struct Collect {
  Bytes bytes;
  unsigned deliveries = 0;
  std::function<void()> at_first_delivery;
  static void deliver(void *context, const std::uint8_t *window, std::uint32_t count, unsigned) {
    auto *c = static_cast<Collect *>(context);
    c->bytes.insert(c->bytes.end(), window, window + count);
    if (c->deliveries++ == 0 && c->at_first_delivery)
      c->at_first_delivery();
  }
  WindowSink sink(unsigned slots = window_slots) {
    WindowSink s;
    s.context = this;
    s.deliver = deliver;
    s.slots = slots;
    return s;
  }
};

// A stream of fixed blocks of literals and matches (distances up to the
// whole window), `symbols` long; `expected` gets what it decodes to. The
// bit position where each block starts goes to `block_starts`.
Bytes fixed_stream(unsigned seed, unsigned blocks, unsigned symbols, Bytes &expected,
                   std::vector<std::size_t> *block_starts = nullptr) {
  std::mt19937 random(seed);
  BitWriter w;
  for (unsigned b = 0; b < blocks; ++b) {
    if (block_starts != nullptr)
      block_starts->push_back(w.bytes.size() * 8 - (w.used == 8 ? 0 : 8 - w.used));
    w.put_bits(b + 1 == blocks ? 1 : 0, 1);
    w.put_bits(1, 2);
    for (unsigned i = 0; i < symbols; ++i) {
      if (expected.size() < 3 || random() % 3 == 0) {
        auto byte = static_cast<std::uint8_t>('a' + random() % 20);
        fixed_literal_code().put(w, byte);
        expected.push_back(byte);
        continue;
      }
      std::size_t reach = expected.size() < window_size ? expected.size() : window_size;
      unsigned distance = 1 + static_cast<unsigned>(random() % reach);
      unsigned length = 3 + static_cast<unsigned>(random() % 256);
      put_match(w, fixed_literal_code(), fixed_distance_code(), length, distance);
      for (unsigned k = 0; k < length; ++k)
        expected.push_back(expected[expected.size() - distance]);
    }
    fixed_literal_code().put(w, 256);
  }
  return w.bytes;
}

TEST(DecoderInstanceTest, TwoDecodersRunAtOnceOnTwoSpans) {
  platform_reset_for_test();
  Bytes expected_a;
  Bytes expected_b;
  Bytes a = fixed_stream(1, 3, 6000, expected_a);
  Bytes b = fixed_stream(2, 2, 9000, expected_b);
  ASSERT_GT(expected_a.size(), 3u * window_size);
  auto state_a = std::make_unique<InflateState>();
  auto state_b = std::make_unique<InflateState>();
  ByteSource input_a = byte_span(a.data(), a.size());
  ByteSource input_b = byte_span(b.data(), b.size());
  Collect out_a;
  Collect out_b;
  int result_b = -1;
  // The second decoder runs to its end while the first stands in the
  // middle of its stream, its window and bit state held.
  out_a.at_first_delivery = [&] { result_b = inflate_stream(*state_b, input_b, out_b.sink(5)); };
  EXPECT_EQ(inflate_stream(*state_a, input_a, out_a.sink()), InflateOk);
  EXPECT_EQ(result_b, InflateOk);
  EXPECT_TRUE(out_a.bytes == expected_a);
  EXPECT_TRUE(out_b.bytes == expected_b);
  EXPECT_EQ(input_a.next, input_a.end - (state_a->bit_count / 8));
  EXPECT_EQ(platform_fake.live_blocks, 0);
}

TEST(DecoderInstanceTest, ADecoderStartsAtABlockInsideAStreamWithTheHistoryBeforeIt) {
  platform_reset_for_test();
  Bytes expected;
  std::vector<std::size_t> starts;
  Bytes stream = fixed_stream(3, 4, 5000, expected, &starts);
  ASSERT_EQ(starts.size(), 4u);
  for (unsigned block = 1; block < 4; ++block) {
    SCOPED_TRACE(block);
    // What the blocks before this one decode to: the same generator cut
    // there (only the final-block flag differs).
    Bytes before;
    fixed_stream(3, block, 5000, before);
    ASSERT_TRUE(before ==
                Bytes(expected.begin(), expected.begin() + static_cast<long>(before.size())));
    // From the block's first bit (at any bit of its byte), with that history.
    std::size_t bit = starts[block];
    auto part = std::make_unique<InflateState>();
    ByteSource from = byte_span(stream.data() + bit / 8, stream.size() - bit / 8);
    Collect rest;
    EXPECT_EQ(inflate_stream_at(*part, from, rest.sink(), before.data(),
                                static_cast<std::uint32_t>(before.size()),
                                static_cast<unsigned>(bit % 8)),
              InflateOk);
    EXPECT_TRUE(rest.bytes ==
                Bytes(expected.begin() + static_cast<long>(before.size()), expected.end()));
  }
  EXPECT_EQ(platform_fake.live_blocks, 0);
}

} // namespace
