#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef QUELLBOX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "containers/crc32.h"
#include "containers/gzip_header.h"
#include "containers/zip_header.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kValid = "\rArchive has valid crc32.\n";
const std::string kBroken = "\nquellbox: warning - broken file(s), crc32 error!\n";
const std::string kCantRead = "\nquellbox: error - can't read stored crc.\n";

std::uint32_t crc_of(const std::string &s) {
  update_crc(nullptr, 0);
  return update_crc(reinterpret_cast<const std::uint8_t *>(s.data()), static_cast<std::uint32_t>(s.size()));
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

class Crc32Test : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    crc_state = CrcState{};
    driver = DriverState{};
    gzip_state = GzipState{};
    zip_state = ZipState{};
  }
};

TEST_F(Crc32Test, KnownValuesAndIncrementalUpdates) {
  EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc_of(""), 0u);
  EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // In pieces: the register carries on; count 0 only finishes it.
  update_crc(nullptr, 0);
  const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>("123456789");
  update_crc(p, 4);
  update_crc(p + 4, 5);
  EXPECT_EQ(update_crc(p, 0), 0xCBF43926u);
  EXPECT_EQ(crc_state.stream_crc, 0xCBF43926u ^ 0xFFFFFFFFu);
  // A null buffer resets, whatever the count.
  EXPECT_EQ(update_crc(nullptr, 1234), 0u);
  EXPECT_EQ(crc_state.stream_crc, 0xFFFFFFFFu);
}

#ifdef QUELLBOX_HAVE_ZLIB
TEST_F(Crc32Test, AgreesWithZlibOnRandomData) {
  std::mt19937 random(32u);
  for (std::size_t n : {1u, 255u, 4096u, 100001u}) {
    Bytes b(n);
    for (auto &x : b)
      x = static_cast<std::uint8_t>(random());
    update_crc(nullptr, 0);
    EXPECT_EQ(update_crc(b.data(), static_cast<std::uint32_t>(n)), crc32(0, b.data(), static_cast<uInt>(n)));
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
    EXPECT_EQ(crc_x_power(static_cast<unsigned>(8 * m + 31)), bitwise_register(0, message.data(), m))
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
  for (std::size_t n : {255u, 256u, 257u, 319u, 320u, 511u, 512u, 1023u, 2048u, 4095u, 32768u, 70000u})
    lengths.push_back(n);
  // Tables only; carry-less on 16-byte registers; and on 64-byte ones where
  // the processor has them (otherwise the same as the second); the CRC32
  // instructions where the processor has them (otherwise tables again).
  for (int way = 0; way < 4; ++way) {
    bool carryless = way == 1 || way == 2;
    crc_state.wide_allowed = way == 2;
    crc_state.instructions_allowed = way == 3;
    for (std::size_t n : lengths) {
      std::size_t offset = n % 13;
      std::uint32_t start = static_cast<std::uint32_t>(random());
      std::uint32_t expected = bitwise_register(start, data.data() + offset, n);
      crc_state.carryless_allowed = carryless;
      crc_state.stream_crc = start;
      EXPECT_EQ(update_crc(data.data() + offset, static_cast<std::uint32_t>(n)), expected ^ 0xFFFFFFFFu)
          << "n=" << n << " way=" << way;
      // The same bytes in two uneven pieces.
      crc_state.stream_crc = start;
      std::size_t cut = n / 3;
      update_crc(data.data() + offset, static_cast<std::uint32_t>(cut));
      update_crc(data.data() + offset + cut, static_cast<std::uint32_t>(n - cut));
      EXPECT_EQ(crc_state.stream_crc, expected) << "n=" << n << " way=" << way;
    }
  }
}

struct CheckRow {
  const char *what;
  ContainerKind kind;
  RunMode mode;
  Bytes archive;         // the archive stream
  long long position;    // where the check begins
  std::string decoded;   // bytes that went through the CRC
  std::uint32_t zip_crc; // the local header's CRC field
  int result;
  std::string out;
};

std::vector<CheckRow> check_rows() {
  const std::string data = "hello, tar";
  std::uint32_t good = crc_of(data);
  Bytes trailer = le32(good);
  Bytes size = le32(static_cast<std::uint32_t>(data.size()));
  trailer.insert(trailer.end(), size.begin(), size.end());
  Bytes bad_trailer = trailer;
  bad_trailer[1] ^= 0x40;
  Bytes deflate_then_trailer = {0xAA, 0xBB};
  deflate_then_trailer.insert(deflate_then_trailer.end(), trailer.begin(), trailer.end());
  Bytes descriptor = {'P', 'K', 7, 8};
  Bytes crc_bytes = le32(good);
  descriptor.insert(descriptor.end(), crc_bytes.begin(), crc_bytes.end());
  descriptor.resize(16, 0x11);
  Bytes short_descriptor(descriptor.begin(), descriptor.begin() + 6);
  std::uint32_t low_half = good & 0xFFFF;

  return {
      {"gzip trailer right after the data", Gzip, Test, deflate_then_trailer, 2, data, 0, 0, kValid},
      {"gzip trailer matches outside Test mode: nothing printed", Gzip, Extract, trailer, 0, data, 0, 0, ""},
      {"gzip trailer with a damaged byte", Gzip, Test, bad_trailer, 0, data, 0, -1, kBroken},
      {"gzip check one byte past the data: the last 8 bytes are taken", Gzip, Test, deflate_then_trailer, 3,
       data, 0, 0, kValid},
      {"gzip file cut inside its trailer: the last 8 bytes are taken", Gzip, Test,
       Bytes(deflate_then_trailer.begin(), deflate_then_trailer.end() - 2), 2, data, 0, -1, kBroken},
      {"gzip trailer missing in a tiny file: zeros, after the read error", Gzip, Test, Bytes{1, 2, 3}, 3, "", 0,
       0, kCantRead + kValid},
      {"empty member: computed 0, stored 0", Gzip, Test, Bytes(8, 0), 0, "", 0, 0, kValid},
      {"zip: the local header's CRC, nothing read", Zip, Test, {}, 0, data, good, 0, kValid},
      {"zip: a different local header CRC", Zip, List, {}, 0, data, good + 1, -1, kBroken},
      {"zip descriptor after the data", ZipWithDescriptor, Test, descriptor, 0, data, 0, 0, kValid},
      {"zip descriptor cut short: the missing bytes are zero", ZipWithDescriptor, Test, short_descriptor, 0,
       data, 0, low_half == good ? 0 : -1, low_half == good ? kValid : kBroken},
      {"no container known", NoContainer, Test, trailer, 0, data, 0, -1,
       "\nquellbox: internal error - cannot locate crc32\n"},
  };
}

TEST_F(Crc32Test, TheStoredCrcIsFoundWhereTheContainerKeepsIt) {
  for (const CheckRow &row : check_rows()) {
    SCOPED_TRACE(row.what);
    SetUp();
    in_open_memory(row.archive.data(), row.archive.size());
    ASSERT_EQ(in_seek(row.position, false), 0);
    crc_state.container_kind = row.kind;
    driver.run_mode = row.mode;
    zip_state.header.crc32 = row.zip_crc;
    crc_of(row.decoded);
    EXPECT_EQ(check_stream_crc(true), row.result);
    EXPECT_EQ(platform_fake.out, row.out);
    EXPECT_EQ(platform_fake.err, "");
  }
}

// After a decoding failure the trailer is still read where decoding stopped
// (with the same read error, if any), but a stored value that happens to
// match the bytes delivered never makes the verdict valid, in any mode.
TEST_F(Crc32Test, AfterADecodingFailureAMatchingTrailerStillGivesTheWarning) {
  for (const CheckRow &row : check_rows()) {
    if (row.kind == NoContainer)
      continue;
    SCOPED_TRACE(row.what);
    SetUp();
    in_open_memory(row.archive.data(), row.archive.size());
    ASSERT_EQ(in_seek(row.position, false), 0);
    crc_state.container_kind = row.kind;
    driver.run_mode = row.mode;
    zip_state.header.crc32 = row.zip_crc;
    crc_of(row.decoded);
    EXPECT_EQ(check_stream_crc(false), -1);
    std::string before = row.out.substr(0, row.out.find(row.result == 0 ? kValid : kBroken));
    EXPECT_EQ(platform_fake.out, before + kBroken);
  }
}

} // namespace
