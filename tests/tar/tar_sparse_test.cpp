/*
 * Checks the map that tells where a sparse file's stored data belongs, from reading it to judging
 * it. Segments come from binary header slots, from decimal text fed in pieces, or from direct
 * adds, and all of them collect in a SparseMap. Bad input or too many segments set its broken
 * flag, which makes sparse_map_sound refuse the map.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tar/tar_sparse.h"

namespace {

SparseMap map_of(std::uint64_t real_size, std::vector<SparseSegment> segments) {
  SparseMap map;
  map.real_size = real_size;
  map.segments = std::move(segments);
  return map;
}

TEST(SparseMap, SoundOnlyWhenItCanBeFollowed) {
  struct Case {
    const char *what;
    SparseMap map;
    std::uint64_t stored;
    bool sound;
  } cases[] = {
      {"as GNU tar writes it", map_of(10000, {{0, 100}, {4096, 200}, {10000, 0}}), 300, true},
      {"no segments, all hole", map_of(5000, {}), 0, true},
      {"data to the end", map_of(300, {{100, 200}}), 200, true},
      {"segments touching", map_of(300, {{0, 100}, {100, 200}}), 300, true},
      {"overlapping", map_of(300, {{0, 150}, {100, 50}}), 200, false},
      {"out of order", map_of(300, {{200, 10}, {100, 10}}), 20, false},
      {"past the real size", map_of(300, {{250, 100}}), 100, false},
      {"offset past the real size", map_of(300, {{301, 0}}), 0, false},
      {"lengths short of the stored bytes", map_of(300, {{0, 100}}), 612, false},
      {"lengths beyond the stored bytes", map_of(300, {{0, 100}}), 50, false},
      {"length that would wrap", map_of(~0ULL, {{10, ~0ULL}}), 0, false},
  };
  // In the overlap, order and bounds rows the lengths still add up to the stored bytes, so the sum
  // cannot be what fails them. In the wrapping row, 10 + (2^64 - 1) comes to 9 in 64 bits, an end
  // that would seem to lie inside the file.
  for (const auto &c : cases)
    EXPECT_EQ(sparse_map_sound(c.map, c.stored), c.sound) << c.what;
  // Without the flag this would pass as all hole, like the 5000-byte row.
  SparseMap broken = map_of(100, {});
  broken.broken = true;
  EXPECT_FALSE(sparse_map_sound(broken, 0));
}

TEST(SparseMap, OldGnuEntriesEndAtAnEmptyOne) {
  std::uint8_t block[512] = {};
  // Each field is 12 bytes; a string of 11 digits brings its terminator.
  auto entry = [&](std::uint32_t at, const std::string &offset, const std::string &length) {
    std::memcpy(block + at, offset.c_str(), 12);
    std::memcpy(block + at + 12, length.c_str(), 12);
  };
  entry(386, "00000010000", "00000000144");
  // Base-256 form, marked by the leading 0x80: the 2 has four bytes after it, so the value is 2 *
  // 2^32, or 8 GiB. The string needs its explicit length because of the zero bytes.
  entry(386 + 24, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), "00000000001");
  // Third slot empty, fourth filled: not read.
  entry(386 + 72, "00000000001", "00000000001");
  SparseMap map;
  sparse_read_gnu_entries(map, block, 386, 4);
  ASSERT_EQ(map.segments.size(), 2U);
  EXPECT_EQ(map.segments[0].offset, 010000U);
  EXPECT_EQ(map.segments[0].length, 0144U);
  EXPECT_EQ(map.segments[1].offset, 8ULL << 30);
  // An empty slot ends the list without being an error, unlike the unreadable one below.
  EXPECT_FALSE(map.broken);

  std::memset(block, 0, sizeof block);
  entry(0, "garbage!!!!", "00000000001");
  SparseMap bad;
  sparse_read_gnu_entries(bad, block, 0, 21);
  EXPECT_TRUE(bad.broken);
}

TEST(SparseMap, TooManySegmentsBreakTheMap) {
  SparseMap map;
  // Each one-byte segment leaves a gap of one, so the extra add below is in order too and fails by
  // count alone.
  for (std::size_t i = 0; i < max_sparse_segments; ++i)
    sparse_add(map, i * 2, 1);
  EXPECT_FALSE(map.broken);
  sparse_add(map, max_sparse_segments * 2, 1);
  EXPECT_TRUE(map.broken);
  EXPECT_EQ(map.segments.size(), max_sparse_segments);
}

TEST(SparseMapText, ReadInAnyPiecesUpToItsLastNumber) {
  const std::string text = "3\n0\n10\n4096\n20\n9000\n0\n";
  const std::string after = std::string(512 - text.size(), '\0') + "DATA";
  // Small pieces cut numbers apart: in pieces of 2, 4096 arrives over three calls as 4, 09 and 6,
  // so the reader must carry its partial value along.
  for (std::size_t piece : {1, 2, 7, 512}) {
    SparseMapText reader;
    SparseMap map;
    std::string all = text + after;
    std::size_t used = 0;
    while (!reader.done && used < all.size()) {
      std::size_t n = all.size() - used < piece ? all.size() - used : piece;
      std::size_t took = sparse_map_text_take(
          reader, map, reinterpret_cast<const std::uint8_t *>(all.data()) + used, n);
      used += took;
      // Taking less than offered means the map has ended; the 22 bytes of text are used, and the
      // padding stays with the caller.
      if (took < n)
        break;
    }
    EXPECT_TRUE(reader.done) << piece;
    EXPECT_FALSE(map.broken);
    EXPECT_EQ(used, text.size()) << "stops at the last line feed, pieces of " << piece;
    EXPECT_EQ(reader.text_bytes, text.size());
    ASSERT_EQ(map.segments.size(), 3U);
    EXPECT_EQ(map.segments[1].offset, 4096U);
    EXPECT_EQ(map.segments[1].length, 20U);
    EXPECT_EQ(map.segments[2].offset, 9000U);
  }
  struct Bad {
    const char *what;
    std::string text;
  } bad[] = {
      {"a letter", "2\n0\nx\n"},
      {"an empty line", "2\n\n"},
      {"a blank", "1\n 0\n5\n"},
      {"a number beyond 64 bits", "1\n18446744073709551616\n1\n"},
      {"zero bytes where numbers should be", std::string("2\n0\n", 4) + std::string(8, '\0')}};
  for (const auto &b : bad) {
    SparseMapText reader;
    SparseMap map;
    sparse_map_text_take(reader, map, reinterpret_cast<const std::uint8_t *>(b.text.data()),
                         b.text.size());
    // A bad map finishes the reader as well, so a loop that waits for done still ends.
    EXPECT_TRUE(reader.done) << b.what;
    EXPECT_TRUE(map.broken) << b.what;
  }
  // No segments at all: done after the count.
  SparseMapText reader;
  SparseMap map;
  EXPECT_EQ(sparse_map_text_take(reader, map, reinterpret_cast<const std::uint8_t *>("0\n7\n"), 4),
            2U);
  EXPECT_TRUE(reader.done);
  EXPECT_TRUE(map.segments.empty());
}

} // namespace
