#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef QUELLBOX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "containers/crc32.h"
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
    EXPECT_EQ(check_stream_crc(), row.result);
    EXPECT_EQ(platform_fake.out, row.out);
    EXPECT_EQ(platform_fake.err, "");
  }
}

} // namespace
