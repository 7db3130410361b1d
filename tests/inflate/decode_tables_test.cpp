#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "inflate/block_decoder.h"
#include "inflate/decode_tables.h"
#include "inflate/deflate_writer.h"
#include "platform/platform.h"

namespace {

using deflate_test::canonical_codes;
using Lengths = std::vector<std::uint16_t>;

struct Found {
  unsigned op;
  unsigned value;
  unsigned bits; // input bits accounted for
};

// Walks the tables as the decoder does, for `input` given first bit lowest.
Found walk(const DecodeEntry *root, unsigned root_bits, std::uint32_t input) {
  const DecodeEntry *e = root + (input & ((1u << root_bits) - 1));
  unsigned used = 0;
  while (e->op > 16 && e->op != op_invalid) {
    used += e->bits;
    unsigned m = e->op - 16u;
    e = e->table + ((input >> used) & ((1u << m) - 1));
  }
  if (e->op != op_invalid)
    used += e->bits;
  return Found{e->op, e->value, used};
}

std::uint32_t reversed(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i)
    r |= ((code >> i) & 1u) << (len - 1 - i);
  return r;
}

// Index bits of every table of the chain, root first, from the headers and
// the links.
std::vector<unsigned> chain_sizes(const DecodeEntry *root, unsigned root_bits) {
  std::vector<unsigned> sizes{root_bits};
  std::set<const DecodeEntry *> seen;
  std::vector<std::pair<const DecodeEntry *, unsigned>> todo{{root, root_bits}};
  while (!todo.empty()) {
    auto [table, bits] = todo.back();
    todo.pop_back();
    for (unsigned i = 0; i < (1u << bits); ++i) {
      const DecodeEntry &e = table[i];
      if (e.op > 16 && e.op != op_invalid && seen.insert(e.table).second) {
        sizes.push_back(e.op - 16u);
        todo.push_back({e.table, e.op - 16u});
      }
    }
  }
  return sizes;
}

std::size_t chain_length(const DecodeEntry *root) {
  std::size_t n = 0;
  for (const DecodeEntry *t = root; t != nullptr; t = t[-1].table)
    ++n;
  return n;
}

class DecodeTablesTest : public ::testing::Test {
protected:
  void SetUp() override { platform_reset_for_test(); }
  void TearDown() override {
    free_decode_tables(root_);
    root_ = nullptr;
    EXPECT_EQ(platform_fake.live_blocks, 0);
  }
  // Plain symbols only (simple count = symbol count).
  int build(const Lengths &lengths, unsigned wanted) {
    bits_ = wanted;
    return build_decode_tables(lengths.data(), static_cast<unsigned>(lengths.size()),
                               static_cast<unsigned>(lengths.size()), nullptr, nullptr, &root_,
                               &bits_);
  }
  // Every symbol's canonical code decodes to the symbol with its own length,
  // and every other pattern of the longest length is invalid.
  void expect_decodes(const Lengths &lengths) {
    auto codes = canonical_codes(lengths);
    unsigned longest = 0;
    for (auto l : lengths)
      longest = l > longest ? l : longest;
    std::vector<int> owner(1u << longest, -1);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == 0)
        continue;
      std::uint32_t index = reversed(codes[s], lengths[s]);
      for (std::uint32_t tail = 0; tail < (1u << (longest - lengths[s])); ++tail)
        owner[index | (tail << lengths[s])] = static_cast<int>(s);
    }
    for (std::uint32_t input = 0; input < owner.size(); ++input) {
      Found f = walk(root_, bits_, input);
      if (owner[input] < 0) {
        ASSERT_EQ(f.op, op_invalid) << "pattern " << input;
      } else {
        unsigned s = static_cast<unsigned>(owner[input]);
        ASSERT_EQ(f.value, s) << "pattern " << input;
        ASSERT_EQ(f.bits, lengths[s]) << "pattern " << input;
        ASSERT_EQ(f.op, s < 256 ? 16u : 15u);
      }
    }
  }
  DecodeEntry *root_ = nullptr;
  unsigned bits_ = 0;
};

TEST_F(DecodeTablesTest, FixedLiteralCodeHasSevenBitRootAndOneAndTwoBitSubTables) {
  Lengths lengths = deflate_test::fixed_literal_lengths();
  bits_ = 7;
  ASSERT_EQ(
      build_decode_tables(lengths.data(), 288, 257, length_base, length_extra, &root_, &bits_),
      TablesComplete);
  EXPECT_EQ(bits_, 7u);
  auto sizes = chain_sizes(root_, bits_);
  EXPECT_EQ(sizes.size(), chain_length(root_));
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 1u), 76); // 152 eight-bit codes
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 2u), 28); // 112 nine-bit codes
  // Literals, end of block, lengths with their extra bits, and the two
  // symbols without meaning.
  auto codes = canonical_codes(lengths);
  auto at = [&](unsigned s) { return walk(root_, bits_, reversed(codes[s], lengths[s])); };
  EXPECT_EQ(at('A').op, 16u);
  EXPECT_EQ(at('A').value, unsigned('A'));
  EXPECT_EQ(at(255).bits, 9u);
  EXPECT_EQ(at(256).op, 15u);
  EXPECT_EQ(at(256).bits, 7u);
  EXPECT_EQ(at(265).op, 1u);
  EXPECT_EQ(at(265).value, 11u);
  EXPECT_EQ(at(285).op, 0u);
  EXPECT_EQ(at(285).value, 258u);
  EXPECT_EQ(at(286).op, op_invalid);
  EXPECT_EQ(at(287).op, op_invalid);
}

TEST_F(DecodeTablesTest, ThirtyFiveBitDistancesAreIncompleteAndLeaveTwoInvalidPatterns) {
  Lengths lengths(30, 5);
  bits_ = 5;
  ASSERT_EQ(
      build_decode_tables(lengths.data(), 30, 0, distance_base, distance_extra, &root_, &bits_),
      TablesIncomplete);
  EXPECT_EQ(chain_length(root_), 1u);
  for (unsigned code = 0; code < 32; ++code) {
    Found f = walk(root_, 5, reversed(code, 5));
    if (code >= 30) {
      EXPECT_EQ(f.op, op_invalid);
    } else {
      EXPECT_EQ(f.value, distance_base[code]);
      EXPECT_EQ(f.op, distance_extra[code]);
      EXPECT_EQ(f.bits, 5u);
    }
  }
}

TEST_F(DecodeTablesTest, ResultsLookupBitsAndRootSizes) {
  struct Case {
    const char *what;
    Lengths lengths;
    unsigned wanted;
    int result;
    unsigned lookup_bits;      // meaningful when tables were built
    unsigned invalid_patterns; // at the root, when it is the only table
  };
  const std::vector<Case> cases = {
      {"one symbol of 1 bit", {1}, 7, TablesComplete, 1, 1},
      {"one symbol of 3 bits", {3}, 9, TablesComplete, 3, 7},
      {"one symbol of 15 bits", {15}, 6, TablesComplete, 15, 32767},
      {"lengths 0 and 1", {0, 1}, 7, TablesIncomplete, 1, 1},
      {"codes of 2 to 5 bits with 9 wanted", {2, 2, 2, 3, 4, 5, 5}, 9, TablesComplete, 5, 0},
      {"all zero", {0, 0, 0}, 7, TablesBadLengths, 0, 0},
      {"a single zero length", {0}, 7, TablesBadLengths, 0, 0},
      {"1, 1, 1 over-subscribed", {1, 1, 1}, 7, TablesBadLengths, 0, 0},
      {"over-subscribed at the longest length", {2, 2, 2, 3, 3, 3}, 7, TablesBadLengths, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    int result = build(c.lengths, c.wanted);
    ASSERT_EQ(result, c.result);
    if (result >= TablesBadLengths) {
      EXPECT_EQ(root_, nullptr);
      EXPECT_EQ(platform_fake.alloc_calls, 0);
      continue;
    }
    EXPECT_EQ(bits_, c.lookup_bits);
    ASSERT_EQ(chain_length(root_), 1u);
    unsigned invalid = 0;
    for (unsigned i = 0; i < (1u << bits_); ++i)
      invalid += root_[i].op == op_invalid;
    EXPECT_EQ(invalid, c.invalid_patterns);
    expect_decodes(c.lengths);
    free_decode_tables(root_);
    root_ = nullptr;
    EXPECT_EQ(platform_fake.live_blocks, 0);
  }
}

TEST_F(DecodeTablesTest, LookupBitsRiseToTheShortestCode) {
  // Codes of 8 to 12 bits with 7 wanted: the root takes 8 bits, and the
  // one 8-bit prefix left leads to a 4-bit sub-table.
  Lengths lengths(255, 8);
  for (int l : {9, 10, 11, 12, 12})
    lengths.push_back(static_cast<std::uint16_t>(l));
  ASSERT_EQ(build(lengths, 7), TablesComplete);
  EXPECT_EQ(bits_, 8u);
  EXPECT_EQ(chain_sizes(root_, bits_), (std::vector<unsigned>{8, 4}));
  expect_decodes(lengths);
}

// Random complete and incomplete codes of up to 15 bits, at every lookup
// width the decoder asks for: each code decodes to its symbol, the rest is
// invalid.
TEST_F(DecodeTablesTest, RandomCodesDecodeEveryCanonicalCode) {
  std::mt19937 random(1951u);
  for (int round = 0; round < 300; ++round) {
    unsigned symbols = 2 + static_cast<unsigned>(random() % 287);
    // Grow a full tree by splitting random leaves up to depth 15.
    std::vector<unsigned> leaves{0};
    while (leaves.size() < symbols) {
      std::size_t pick = random() % leaves.size();
      if (leaves[pick] >= 15) {
        bool any = false;
        for (auto d : leaves)
          any |= d < 15;
        if (!any)
          break;
        continue;
      }
      unsigned d = ++leaves[pick];
      leaves.push_back(d);
    }
    bool incomplete = round % 3 == 0 && leaves.size() > 2;
    if (incomplete)
      leaves.erase(leaves.begin() + static_cast<long>(random() % leaves.size()));
    Lengths lengths(symbols, 0);
    std::vector<unsigned> order(symbols);
    for (unsigned i = 0; i < symbols; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i = 0; i < leaves.size(); ++i)
      lengths[order[i]] = static_cast<std::uint16_t>(leaves[i]);
    // Incomplete codes only at the literal width, which the decoder reaches
    // with such codes never in any case but whose tables must still be sound.
    for (unsigned wanted :
         incomplete ? std::vector<unsigned>{9} : std::vector<unsigned>{5, 6, 7, 9}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " wanted " << wanted);
      SetUp();
      ASSERT_EQ(build(lengths, wanted), incomplete ? TablesIncomplete : TablesComplete);
      expect_decodes(lengths);
      free_decode_tables(root_);
      root_ = nullptr;
      ASSERT_EQ(platform_fake.live_blocks, 0);
    }
  }
}

TEST_F(DecodeTablesTest, OutOfMemoryReleasesWhatWasBuiltAndLeavesTheMessageToTheCaller) {
  Lengths lengths = deflate_test::fixed_literal_lengths();
  for (long fail_at : {1L, 2L, 50L, 105L}) {
    SCOPED_TRACE(fail_at);
    SetUp();
    platform_fake.fail_alloc_at = fail_at;
    bits_ = 7;
    EXPECT_EQ(
        build_decode_tables(lengths.data(), 288, 257, length_base, length_extra, &root_, &bits_),
        TablesNoMemory);
    EXPECT_EQ(platform_fake.err, "");
    EXPECT_EQ(platform_fake.out, "");
    EXPECT_EQ(platform_fake.live_blocks, 0);
    root_ = nullptr;
  }
  // A 15-bit single code needs a 32769-entry block.
  SetUp();
  platform_fake.fail_alloc_size = 32769 * sizeof(DecodeEntry);
  EXPECT_EQ(build({15}, 9), TablesNoMemory);
  EXPECT_EQ(platform_fake.live_blocks, 0);
  root_ = nullptr;
}

TEST_F(DecodeTablesTest, FreeingNothingIsHarmless) {
  free_decode_tables(nullptr);
  EXPECT_EQ(platform_fake.live_blocks, 0);
}

} // namespace
