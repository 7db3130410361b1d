// SipHash (Aumasson and Bernstein, "SipHash: a fast short-input PRF",
// 2012): a 64-bit hash of a byte string under a 128-bit secret key. Without
// the key nobody can tell which strings a hash puts together, so a table
// that is indexed by it cannot be filled with colliding names on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

struct SipKey {
  std::uint64_t k0 = 0; // key bytes 0 to 7, the first byte lowest
  std::uint64_t k1 = 0; // key bytes 8 to 15
};

// SipHash-c-d of `count` bytes: `compression_rounds` rounds per 8-byte word
// and `final_rounds` at the end. SipHash-1-3 is plenty for a hash table;
// SipHash-2-4 is the paper's own.
std::uint64_t siphash(const SipKey &key, const void *data, std::size_t count,
                      int compression_rounds = 1, int final_rounds = 3);
