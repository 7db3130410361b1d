// Multi-byte numbers of the container headers are little-endian, and so is
// the order in which the CRC takes the bytes of a word.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "a host of mixed byte order");

inline std::uint32_t little_endian(const std::uint8_t *bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

// Eight bytes as one word, the first byte lowest: loaded as they stand on
// a little-endian host, swapped on a big-endian one.
inline std::uint64_t load_le64(const std::uint8_t *bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big)
    word = __builtin_bswap64(word);
  return word;
}
