#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "common/siphash.h"

namespace {

// The paper's key: bytes 00 to 0f.
constexpr SipKey paper_key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, MatchesThePublishedValues) {
  // SipHash-2-4 of the paper's example (15 bytes 00 to 0e), and of the
  // empty and one-byte messages of its authors' table of test values.
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  for (const Case &c : {Case{15, 0xa129ca6149be45e5ull}, Case{0, 0x726fdb47dd0e0e31ull},
                        Case{1, 0x74f839c593dc67fdull}}) {
    std::string message = counting_bytes(c.length);
    EXPECT_EQ(siphash(paper_key, message.data(), message.size(), 2, 4), c.hash) << c.length;
  }
}

TEST(SipHash, EveryByteAndTheKeyCount) {
  // Messages of every length up to three words; each one byte changed, or
  // a longer message of zero bytes: all hashes differ, and another key
  // gives others again.
  std::set<std::uint64_t> seen;
  std::size_t made = 0;
  for (const SipKey &key : {paper_key, SipKey{1, 0}, SipKey{0, 1}})
    for (std::size_t n = 0; n <= 24; ++n) {
      std::string zeros(n, '\0');
      seen.insert(siphash(key, zeros.data(), n));
      ++made;
      for (std::size_t i = 0; i < n; ++i) {
        std::string changed = zeros;
        changed[i] = '\x80';
        seen.insert(siphash(key, changed.data(), n));
        ++made;
      }
    }
  EXPECT_EQ(seen.size(), made);
}

} // namespace
