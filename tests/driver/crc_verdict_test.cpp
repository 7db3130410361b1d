// The CRC verdict of the pipeline: the stored CRC-32 is found where the
// container keeps it, compared with what was delivered, and reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef QUELLBOX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "common/crc32.h"
#include "containers/gzip_header.h"
#include "containers/zip_header.h"
#include "driver/driver.h"
#include "driver/pipeline.h"
#include "driver/run_state.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The carriage return moves back to the start of the line, so this text replaces what stands
// there, while the two messages below begin on a new line.
const std::string kValid = "\rArchive has valid crc32.\n";
const std::string kBroken = "\nquellbox: warning - broken file(s), crc32 error!\n";
const std::string kCantRead = "\nquellbox: error - can't read stored crc.\n";

std::uint32_t crc_of(const std::string &s) {
  return finish_crc(
      update_crc(crc_start, reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
}

// Gives the four bytes in the order in which gzip and zip store a number: 0x12345678 becomes 78 56
// 34 12.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

class CrcVerdictTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    // The type is written with :: because testing::Test has a member function called Run, which
    // would hide it inside this class.
    run = ::Run{};
  }
};

// One call of the check: the stream and the place in it, the decoded bytes whose CRC and size are
// passed in, and the result and text expected after a successful decoding. The failure test uses
// the same rows and works out its own expectation from them.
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

// NOLINTNEXTLINE(readability-function-size): one table of cases, read row by row
std::vector<CheckRow> check_rows() {
  const std::string data = "hello, tar";
  std::uint32_t good = crc_of(data);
  Bytes trailer = le32(good);
  Bytes size = le32(static_cast<std::uint32_t>(data.size()));
  trailer.insert(trailer.end(), size.begin(), size.end());
  Bytes bad_trailer = trailer;
  // The flipped bit lies in the stored CRC; the size behind it stays right.
  bad_trailer[1] ^= 0x40;
  // Two bytes of data push the trailer to offset 2, so a check that reads from the start of the
  // file would fail.
  Bytes deflate_then_trailer = {0xAA, 0xBB};
  deflate_then_trailer.insert(deflate_then_trailer.end(), trailer.begin(), trailer.end());
  Bytes descriptor = {'P', 'K', 7, 8};
  Bytes crc_bytes = le32(good);
  descriptor.insert(descriptor.end(), crc_bytes.begin(), crc_bytes.end());
  // The two sizes are filled with 0x11, which is not the real length. The valid verdict expected
  // for this descriptor shows that they are not compared.
  descriptor.resize(16, 0x11);
  // Six bytes hold the signature and the low half of the CRC. With zeros for the rest, the stored
  // value is good & 0xFFFF, so the row expects a mismatch unless the upper half of the real CRC is
  // 0 too.
  Bytes short_descriptor(descriptor.begin(), descriptor.begin() + 6);
  std::uint32_t low_half = good & 0xFFFF;
  // The signature is optional: without it the CRC comes first.
  Bytes bare = le32(good);
  bare.resize(12, 0x11);
  Bytes bare_damaged = bare;
  bare_damaged[0] ^= 0x01;
  // Without a signature, bytes 4 to 7 are the compressed size, not a CRC.
  Bytes size_not_crc = le32(good ^ 0x01000000);
  size_not_crc.insert(size_not_crc.end(), crc_bytes.begin(), crc_bytes.end());
  size_not_crc.resize(12, 0x11);
  // Content whose CRC-32 is the signature value itself (the last 4 bytes
  // force it), so a descriptor cannot tell whether it starts with one.
  const std::string signature_crc = std::string("hello, tar") + "\x1e+\xd2\xe5";
  Bytes signature_bytes = le32(zip_descriptor_signature);
  Bytes signed_ambiguous = signature_bytes;
  // With a signature the value appears twice, first as the mark and then as the CRC. The form
  // without one has it once, followed by filler. Both must pass, so a leading signature value
  // alone cannot settle where the CRC is.
  signed_ambiguous.insert(signed_ambiguous.end(), signature_bytes.begin(), signature_bytes.end());
  signed_ambiguous.resize(16, 0x0E);
  Bytes bare_ambiguous = signature_bytes;
  bare_ambiguous.resize(12, 0x0E);

  // The gzip rows depend on where reading stops. From position 3 of the ten-byte archive only
  // seven bytes remain, so the last eight, from offset 2, are used and match. With two bytes cut
  // off, the last eight begin at offset 0 and take in the data bytes, which gives a mismatch.
  // Three bytes cannot hold a trailer, so an error is printed and zeros are compared, which fits
  // the empty output. A valid verdict is printed in Test mode but not in Extract mode, while a
  // mismatch is reported in List mode as well.
  return {
      {"gzip trailer right after the data", ContainerKind::Gzip, RunMode::Test,
       deflate_then_trailer, 2, data, 0, 0, kValid},
      {"gzip trailer matches outside Test mode: nothing printed", ContainerKind::Gzip,
       RunMode::Extract, trailer, 0, data, 0, 0, ""},
      {"gzip trailer with a damaged byte", ContainerKind::Gzip, RunMode::Test, bad_trailer, 0, data,
       0, -1, kBroken},
      {"gzip check one byte past the data: the last 8 bytes are taken", ContainerKind::Gzip,
       RunMode::Test, deflate_then_trailer, 3, data, 0, 0, kValid},
      {"gzip file cut inside its trailer: the last 8 bytes are taken", ContainerKind::Gzip,
       RunMode::Test, Bytes(deflate_then_trailer.begin(), deflate_then_trailer.end() - 2), 2, data,
       0, -1, kBroken},
      {"gzip trailer missing in a tiny file: zeros, after the read error", ContainerKind::Gzip,
       RunMode::Test, Bytes{1, 2, 3}, 3, "", 0, 0, kCantRead + kValid},
      {"empty member: computed 0, stored 0", ContainerKind::Gzip, RunMode::Test, Bytes(8, 0), 0, "",
       0, 0, kValid},
      {"zip: the local header's CRC, nothing read",
       ContainerKind::Zip,
       RunMode::Test,
       {},
       0,
       data,
       good,
       0,
       kValid},
      {"zip: a different local header CRC",
       ContainerKind::Zip,
       RunMode::List,
       {},
       0,
       data,
       good + 1,
       -1,
       kBroken},
      {"zip descriptor after the data", ContainerKind::ZipWithDescriptor, RunMode::Test, descriptor,
       0, data, 0, 0, kValid},
      {"zip descriptor without its signature", ContainerKind::ZipWithDescriptor, RunMode::Test,
       bare, 0, data, 0, 0, kValid},
      {"zip descriptor without its signature, damaged CRC", ContainerKind::ZipWithDescriptor,
       RunMode::Test, bare_damaged, 0, data, 0, -1, kBroken},
      {"zip descriptor without its signature: the size is not taken as the CRC",
       ContainerKind::ZipWithDescriptor, RunMode::Test, size_not_crc, 0, data, 0, -1, kBroken},
      {"zip descriptor with a signature, CRC equal to the signature value",
       ContainerKind::ZipWithDescriptor, RunMode::Test, signed_ambiguous, 0, signature_crc, 0, 0,
       kValid},
      {"zip descriptor without a signature, CRC equal to the signature value",
       ContainerKind::ZipWithDescriptor, RunMode::Test, bare_ambiguous, 0, signature_crc, 0, 0,
       kValid},
      {"zip descriptor cut short: the missing bytes are zero", ContainerKind::ZipWithDescriptor,
       RunMode::Test, short_descriptor, 0, data, 0, low_half == good ? 0 : -1,
       low_half == good ? kValid : kBroken},
      {"no container known", ContainerKind::None, RunMode::Test, trailer, 0, data, 0, -1,
       "\nquellbox: internal error - cannot locate crc32\n"},
  };
}

TEST_F(CrcVerdictTest, TheStoredCrcIsFoundWhereTheContainerKeepsIt) {
  // The ambiguous rows depend on this equality. If the CRC code or the signature constant changed,
  // they would no longer test what they describe.
  ASSERT_EQ(crc_of(std::string("hello, tar") + "\x1e+\xd2\xe5"), zip_descriptor_signature);
  for (const CheckRow &row : check_rows()) {
    SCOPED_TRACE(row.what);
    SetUp();
    in_open_memory(row.archive.data(), row.archive.size());
    ASSERT_EQ(in_seek(row.position, false), 0);
    run.driver.run_mode = row.mode;
    run.zip.header.crc32 = row.zip_crc;
    // The flag is derived from the row's kind, so that the header state and the kind passed to the
    // check agree.
    run.zip.header.flags = row.kind == ContainerKind::ZipWithDescriptor ? zip_flag_descriptor : 0;
    // The last argument says that decoding succeeded, which is needed for a matching CRC to count
    // as valid.
    EXPECT_EQ(check_stream_crc(row.kind, crc_of(row.decoded),
                               static_cast<std::uint32_t>(row.decoded.size()), true),
              row.result);
    EXPECT_EQ(platform_fake.out, row.out);
    EXPECT_EQ(platform_fake.err, "");
  }
}

// After a decoding failure the trailer is still read where decoding stopped
// (with the same read error, if any), but a stored value that happens to
// match the bytes delivered never makes the verdict valid, in any mode.
TEST_F(CrcVerdictTest, AfterADecodingFailureAMatchingTrailerStillGivesTheWarning) {
  for (const CheckRow &row : check_rows()) {
    // Without a container no CRC is looked up and the text is an internal error, so there is no
    // verdict to turn into a warning.
    if (row.kind == ContainerKind::None)
      continue;
    SCOPED_TRACE(row.what);
    SetUp();
    in_open_memory(row.archive.data(), row.archive.size());
    ASSERT_EQ(in_seek(row.position, false), 0);
    run.driver.run_mode = row.mode;
    run.zip.header.crc32 = row.zip_crc;
    run.zip.header.flags = row.kind == ContainerKind::ZipWithDescriptor ? zip_flag_descriptor : 0;
    EXPECT_EQ(check_stream_crc(row.kind, crc_of(row.decoded),
                               static_cast<std::uint32_t>(row.decoded.size()), false),
              -1);
    // Keeps what is printed ahead of the verdict, such as the read error of the three-byte file,
    // and expects the warning after it. In the Extract row the expected text is empty, so find
    // returns npos, substr gives an empty string and the warning stands alone.
    std::string before = row.out.substr(0, row.out.find(row.result == 0 ? kValid : kBroken));
    EXPECT_EQ(platform_fake.out, before + kBroken);
  }
}

} // namespace
