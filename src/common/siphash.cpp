/*
 * Hashes a byte string under a 128-bit key by mixing 64-bit words into four state words. siphash
 * seeds a SipState from the key, feeds it through take, adds a closing word, then runs the final
 * rounds and folds the state into one value.
 */
#include "common/siphash.h"

#include <bit>

#include "common/byte_order.h"

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void take(std::uint64_t word, int rounds) {
    v3 ^= word;
    for (int i = 0; i < rounds; ++i)
      round();
    v0 ^= word;
  }
};

} // namespace

std::uint64_t siphash(const SipKey &key, const void *data, std::size_t count,
                      int compression_rounds, int final_rounds) {
  // "somepseudorandomlygeneratedbytes"
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  std::size_t whole = count - count % 8;
  for (std::size_t at = 0; at < whole; at += 8)
    s.take(load_le64(bytes + at), compression_rounds);
  // The last word: the bytes left over, and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(count & 0xff) << 56;
  // With count 13, whole is 8 and bytes 8 to 12 fill bits 0 to 39, under the length byte 0x0D. A
  // multiple of 8, zero included, adds no bytes here but still feeds the closing word.
  for (std::size_t i = 0; i < count % 8; ++i)
    last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
  s.take(last, compression_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < final_rounds; ++i)
    s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
