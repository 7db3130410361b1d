#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef QUELLBOX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "common/crc32.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc_of(const std::string &s) {
  return finish_crc(
      update_crc(crc_start, reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
}

class Crc32Test : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    crc_paths = CrcPaths{};
  }
};

TEST_F(Crc32Test, KnownValuesAndIncrementalUpdates) {
  EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc_of(""), 0u);
  EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // In pieces: the register carries on; count 0 leaves it as it is.
  const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>("123456789");
  std::uint32_t c = update_crc(crc_start, p, 4);
  c = update_crc(c, p + 4, 5);
  EXPECT_EQ(update_crc(c, p, 0), c);
  EXPECT_EQ(finish_crc(c), 0xCBF43926u);
  EXPECT_EQ(c, 0xCBF43926u ^ 0xFFFFFFFFu);
  // Two CRCs run side by side do not disturb each other.
  std::uint32_t a = crc_start;
  std::uint32_t b = crc_start;
  for (int i = 0; i < 9; ++i) {
    a = update_crc(a, p + i, 1);
    b = update_crc(b, p + 8 - i, 1);
  }
  EXPECT_EQ(finish_crc(a), 0xCBF43926u);
  EXPECT_EQ(finish_crc(b), crc_of("987654321"));
}

#ifdef QUELLBOX_HAVE_ZLIB
TEST_F(Crc32Test, AgreesWithZlibOnRandomData) {
  std::mt19937 random(32u);
  for (std::size_t n : {1u, 255u, 4096u, 100001u}) {
    Bytes b(n);
    for (auto &x : b)
      x = static_cast<std::uint8_t>(random());
    EXPECT_EQ(finish_crc(update_crc(crc_start, b.data(), n)),
              crc32(0, b.data(), static_cast<uInt>(n)));
  }
}
#endif

// The register after running bytes through one bit at a time, from the
// definition of the reflected CRC.
std::uint32_t bitwise_register(std::uint32_t c, const std::uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b)
      c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c;
}

TEST_F(Crc32Test, PowersOfXAreRemaindersOfSingleBitMessages) {
  // From a zero register, a message whose only set bit is its first one,
  // m bytes long, leaves x^(8m-1) * x^32 mod P in the register.
  for (std::size_t m : {1u, 2u, 8u, 11u, 16u, 64u, 65u, 200u}) {
    Bytes message(m, 0);
    message[0] = 1;
    EXPECT_EQ(crc_x_power(static_cast<unsigned>(8 * m + 31)),
              bitwise_register(0, message.data(), m))
        << "m=" << m;
  }
  EXPECT_EQ(crc_x_power(0), 0x80000000u);
  EXPECT_EQ(crc_x_power(32), 0xEDB88320u); // x^32 mod P is P without its top term
}

TEST_F(Crc32Test, TableAndCarrylessWaysAgreeWithBitwiseOnAnyLengthAndAlignment) {
  std::mt19937 random(7u);
  Bytes data(70000 + 16);
  for (auto &x : data)
    x = static_cast<std::uint8_t>(random());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n)
    lengths.push_back(n);
  for (std::size_t n :
       {255u, 256u, 257u, 319u, 320u, 511u, 512u, 1023u, 2048u, 4095u, 32768u, 70000u})
    lengths.push_back(n);
  // Tables only; carry-less on 16-byte registers; and on 64-byte ones where
  // the processor has them (otherwise the same as the second); the CRC32
  // instructions where the processor has them (otherwise tables again).
  for (int way = 0; way < 4; ++way) {
    bool carryless = way == 1 || way == 2;
    crc_paths.wide_allowed = way == 2;
    crc_paths.instructions_allowed = way == 3;
    for (std::size_t n : lengths) {
      std::size_t offset = n % 13;
      std::uint32_t start = static_cast<std::uint32_t>(random());
      std::uint32_t expected = bitwise_register(start, data.data() + offset, n);
      crc_paths.carryless_allowed = carryless;
      EXPECT_EQ(update_crc(start, data.data() + offset, n), expected)
          << "n=" << n << " way=" << way;
      // The same bytes in two uneven pieces.
      std::size_t cut = n / 3;
      std::uint32_t c = update_crc(start, data.data() + offset, cut);
      EXPECT_EQ(update_crc(c, data.data() + offset + cut, n - cut), expected)
          << "n=" << n << " way=" << way;
    }
  }
}

} // namespace
