// The input words of the hot loop and the single bytes of the careful loop
// take the same bits in the same order on any host: the first byte's
// lowest bit first. The streams here are written bit by bit and their bytes
// worked out from the codes written, with no other decoder involved, so the
// check holds on every CPU the suite runs on.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/byte_order.h"
#include "inflate/bit_input.h"
#include "inflate/decode_run.h"
#include "inflate/deflate_writer.h"
#include "inflate/fast_decode.h"

namespace {

using namespace deflate_test;
using Bytes = std::vector<std::uint8_t>;

TEST(BitInputTest, WordLoadsHoldTheFirstByteLowest) {
  const std::uint8_t bytes[9] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE};
  EXPECT_EQ(load_input_word(bytes), 0xEFCDAB8967452301u);
  EXPECT_EQ(load_input_word(bytes + 1), 0xFEEFCDAB89674523u); // not word-aligned
  EXPECT_EQ(load_le64(bytes), 0xEFCDAB8967452301u);
  EXPECT_EQ(load_le64(bytes + 1), 0xFEEFCDAB89674523u);
  EXPECT_EQ(little_endian(bytes, 4), 0x67452301u);
  EXPECT_EQ(little_endian(bytes + 5, 2), 0xCDABu);
}

// A complete literal/length code with 9-bit literals and a complete
// distance code: a dynamic block the hot loop serves.
std::vector<std::uint16_t> dynamic_literal_lengths() {
  std::vector<std::uint16_t> l(286);
  for (unsigned s = 0; s < 256; ++s)
    l[s] = 9; // half the code space
  for (unsigned s = 256; s < 286; ++s)
    l[s] = s < 258 ? 5 : 6; // 2/32 + 28/64: the other half
  return l;
}
std::vector<std::uint16_t> dynamic_distance_lengths() {
  std::vector<std::uint16_t> l(30);
  for (unsigned s = 0; s < 30; ++s)
    l[s] = s < 2 ? 4 : 5; // 2/16 + 28/32
  return l;
}

// Writes `symbols` codes of literals and matches in the given codes, and
// appends the bytes they stand for to `expected`.
void put_symbols(BitWriter &w, const Code &literals, const Code &distances, Bytes &expected,
                 std::mt19937 &random, unsigned symbols) {
  for (unsigned i = 0; i < symbols; ++i) {
    bool match = expected.size() >= 3 && random() % 3 != 0;
    if (!match) {
      // Skewed towards a few letters, as text is.
      std::uint8_t b = random() % 4 != 0 ? static_cast<std::uint8_t>('a' + random() % 6)
                                         : static_cast<std::uint8_t>(random());
      literals.put(w, b);
      expected.push_back(b);
      continue;
    }
    unsigned length = random() % 8 == 0 ? 3 + random() % 256 : 3 + random() % 20;
    std::size_t reach = expected.size() < 32768 ? expected.size() : 32768;
    unsigned distance;
    switch (random() % 4) {
    case 0:
      distance = 1 + random() % 8; // short repeats, overlapping the copy
      break;
    case 1:
      distance = static_cast<unsigned>(reach); // as far as it goes
      break;
    default:
      distance = 1 + static_cast<unsigned>(random() % reach);
    }
    if (distance > reach)
      distance = static_cast<unsigned>(reach);
    put_match(w, literals, distances, length, distance);
    for (unsigned k = 0; k < length; ++k)
      expected.push_back(expected[expected.size() - distance]);
  }
}

TEST(BitInputTest, StreamsWrittenBitByBitDecodeAsWrittenOnBothLoops) {
  std::mt19937 random(1952u);
  BitWriter w;
  Bytes expected;
  const Code &fixed = fixed_literal_code();
  const Code &fixed_distance = fixed_distance_code();
  const Code dynamic(dynamic_literal_lengths());
  const Code dynamic_distance(dynamic_distance_lengths());

  // A fixed block: well past the first window, so matches reach across it.
  w.put_bits(0, 1);
  w.put_bits(1, 2);
  put_symbols(w, fixed, fixed_distance, expected, random, 12000);
  fixed.put(w, 256);
  // A stored block right after it: the hot loop must hand back exactly the
  // bytes it read ahead.
  w.put_bits(0, 1);
  w.put_bits(0, 2);
  w.align();
  const unsigned stored = 1500;
  w.put_byte(stored & 0xFF);
  w.put_byte(stored >> 8);
  w.put_byte(static_cast<std::uint8_t>(~stored & 0xFF));
  w.put_byte(static_cast<std::uint8_t>((~stored >> 8) & 0xFF));
  for (unsigned i = 0; i < stored; ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(random());
    w.put_byte(b);
    expected.push_back(b);
  }
  // A dynamic block, then a short final fixed one.
  put_dynamic_header(w, false, dynamic.lengths, dynamic_distance.lengths);
  put_symbols(w, dynamic, dynamic_distance, expected, random, 15000);
  dynamic.put(w, 256);
  w.put_bits(1, 1);
  w.put_bits(1, 2);
  put_symbols(w, fixed, fixed_distance, expected, random, 40);
  fixed.put(w, 256);
  ASSERT_GT(expected.size(), 3u * 32768u);

  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "hot loop" : "careful loop");
    reset_engine();
    auto state = new_decoder();
    state->fast.allowed = fast;
    ByteSource source = byte_span(w.bytes.data(), w.bytes.size());
    DecodeRun run = decode_with(*state, source);
    EXPECT_EQ(run.result, InflateOk);
    EXPECT_EQ(run.output.size(), expected.size());
    EXPECT_TRUE(run.output == expected);
    EXPECT_EQ(platform_fake.out, "");
  }
}

} // namespace
