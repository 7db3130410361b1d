/*
 * Builds tar archives in memory and checks how an uncompressed tar file is recognised and then
 * passed on in chunks. Detection looks at the first header block, prints one line on success and
 * leaves the stream at the start, so that feeding reads the same block again. Feeding hands its
 * chunks to a sink, here the listing code, whose output must equal that of a single pass over the
 * whole archive. The global parts object carries the state from chunk to chunk and is reset before
 * each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/local_time.h"
#include "common/messages.h"
#include "containers/plain_tar.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "platform/platform.h"
#include "tar/tar_stream.h"

namespace {

// Ways to fill the eight-byte checksum field: six octal digits, a zero byte and a blank; seven
// digits and a zero byte; the sum over signed bytes; a sum that is one too high; and blanks
// without a digit.
enum class Checksum { SixDigits, SevenDigits, Signed, Wrong, Blanked };

// One ustar header block for a regular file.
std::string header(const std::string &name, std::uint32_t size,
                   Checksum form = Checksum::SixDigits) {
  std::string b(512, '\0');
  // The name is copied without a length check. It has to fit the 100 bytes before the mode field,
  // or the fields written next would overwrite its end.
  std::memcpy(&b[0], name.data(), name.size());
  std::memcpy(&b[100], "0000644", 7);
  std::memcpy(&b[108], "0001750", 7);
  std::memcpy(&b[116], "0001750", 7);
  // Eleven octal digits and the terminator fill the 12-byte field exactly: a size of 5 becomes
  // 00000000005.
  std::snprintf(&b[124], 12, "%011o", size);
  std::snprintf(&b[136], 12, "%011o", 868000000u);
  b[156] = '0';
  // The literal is split because "\000" in one piece would be read as a single octal escape and
  // swallow the version digits.
  std::memcpy(&b[257],
              "ustar\0"
              "00",
              8);
  // The sum is defined with its own field taken as eight blanks, which add 256, so they must be in
  // place before the loop runs.
  std::memset(&b[148], ' ', 8);
  std::uint32_t sum = 0;
  int signed_sum = 0;
  for (char c : b) {
    sum += static_cast<std::uint8_t>(c);
    // A byte of 0x80 or more counts 256 less here than in the unsigned sum: 0xE9 adds 233 there
    // and -23 here.
    signed_sum += static_cast<signed char>(c);
  }
  char field[9] = {};
  switch (form) {
  case Checksum::SixDigits:
    // Six digits are enough for the largest possible sum, 512 * 255 = 130560, which is 377000 in
    // octal.
    std::snprintf(field, sizeof field, "%06o", sum); // then a zero byte and a blank
    field[7] = ' ';
    break;
  case Checksum::SevenDigits:
    std::snprintf(field, sizeof field, "%07o", sum);
    break;
  case Checksum::Signed:
    std::snprintf(field, sizeof field, "%06o", static_cast<unsigned>(signed_sum));
    field[7] = ' ';
    break;
  case Checksum::Wrong:
    std::snprintf(field, sizeof field, "%06o", sum + 1);
    field[7] = ' ';
    break;
  case Checksum::Blanked:
    std::memset(field, ' ', 8);
    break;
  }
  std::memcpy(&b[148], field, 8);
  return b;
}

std::string member(const std::string &name, std::uint32_t size,
                   Checksum form = Checksum::SixDigits) {
  std::string data(size, '\0');
  for (std::uint32_t i = 0; i < size; ++i)
    data[i] = static_cast<char>('a' + i % 23);
  // The data is padded with zeros to whole blocks: 9000 bytes become 18 blocks or 9216 bytes, and
  // a size of 0 adds no block.
  data.resize(std::size_t{(size + 511) / 512} * 512, '\0');
  return header(name, size, form) + data;
}

// The parts of a run that the front end and the listing stream use.
struct Parts {
  PlainTarState plain_tar;
  TarStreamState stream;
  FileCreateState files;
  PromptState prompts;
  std::string pattern = "*";
  ZoneState zone;
  TarWalkParts walk() { return TarWalkParts{stream, files, prompts, pattern, zone}; }
};
Parts parts;

// The listing stream as the sink of the plain tar front end.
const PieceSink kListing{&parts,
                         [](void *context, const std::uint8_t *chunk, std::uint32_t length, int) {
                           tar_list_chunk(static_cast<Parts *>(context)->walk(), chunk, length);
                         }};

class PlainTarTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The chunk buffer of the test before is freed first; once parts is overwritten its address
    // would be lost.
    heap_free(parts.plain_tar.plain_tar_chunk);
    platform_reset_for_test();
    parts = Parts{};
    messages = MessagesState{};
  }
  void open(const std::string &bytes) {
    archive_ = bytes;
    in_open_memory(archive_.data(), archive_.size());
  }
  std::string archive_;
};

TEST_F(PlainTarTest, RecognisesAValidFirstHeaderAndRewinds) {
  for (Checksum form : {Checksum::SixDigits, Checksum::SevenDigits}) {
    SetUp();
    open(member("readme.txt", 5, form) + std::string(1024, '\0'));
    EXPECT_EQ(detect_plain_tar(), PlainTarFound::Tar);
    EXPECT_EQ(platform_fake.out, "Archive is in uncompressed TAR format\n");
    EXPECT_EQ(in_getc(), 'r'); // the test block is read again
  }
}

TEST_F(PlainTarTest, RefusesSilentlyWhatIsNoTarArchive) {
  const std::string valid = member("a.txt", 3);
  struct Case {
    const char *what;
    std::string bytes;
  };
  // Each case fails for its own reason: too few bytes for a block, a block of zeros, a sum that is
  // one off, or a checksum field without octal digits.
  const Case cases[] = {
      {"empty file", ""},
      {"shorter than a block", valid.substr(0, 511)},
      {"empty tar archive", std::string(10240, '\0')},
      {"bad checksum", header("a.txt", 0, Checksum::Wrong) + std::string(1024, '\0')},
      {"checksum without digits", header("a.txt", 0, Checksum::Blanked) + std::string(1024, '\0')},
      {"text", std::string(2048, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    open(c.bytes);
    EXPECT_EQ(detect_plain_tar(), PlainTarFound::NotTar);
    EXPECT_EQ(platform_fake.out, "");
    EXPECT_EQ(platform_fake.err, "");
    EXPECT_EQ(parts.prompts.bad_header_answer, 0);
  }
}

TEST_F(PlainTarTest, SignedChecksumPasses) {
  // Signed and unsigned sums agree over plain ASCII; over high bytes the
  // signed sum of old tar programs is taken too.
  for (const char *name : {"plain.txt", "caf\xe9\xff.txt"}) {
    SCOPED_TRACE(name);
    SetUp();
    open(header(name, 0, Checksum::Signed) + std::string(1024, '\0'));
    EXPECT_EQ(detect_plain_tar(), PlainTarFound::Tar);
  }
}

// The listing of `tar` fed chunk by chunk equals the listing of it handed to
// the listing stream in one piece.
void expect_same_listing(const std::string &tar) {
  platform_reset_for_test();
  parts.stream = TarStreamState{};
  tar_list_chunk(parts.walk(), reinterpret_cast<const std::uint8_t *>(tar.data()),
                 static_cast<std::uint32_t>(tar.size()));
  std::string whole = platform_fake.out;
  // An empty listing would make the comparison below pass without showing anything.
  ASSERT_NE(whole, "");

  heap_free(parts.plain_tar.plain_tar_chunk);
  platform_reset_for_test();
  // The first pass has moved the listing state to the end of the archive, so the second one needs
  // a fresh state.
  parts.stream = TarStreamState{};
  parts.plain_tar = PlainTarState{};
  in_open_memory(tar.data(), tar.size());
  EXPECT_TRUE(feed_plain_tar(parts.plain_tar, kListing));
  EXPECT_EQ(platform_fake.out, whole);
  // One allocation for the whole run means that the chunk buffer is reused, not allocated anew for
  // each chunk.
  EXPECT_EQ(platform_fake.alloc_calls, 1);
  EXPECT_TRUE(in_eof());
}

TEST_F(PlainTarTest, FeedsTheWholeFileInChunks) {
  // 16384 bytes: chunks of 8192, 8192 and 0; data spans the chunk boundary.
  std::string exact = member("one.txt", 9000) + member("two.txt", 100);
  exact.resize(16384, '\0');
  ASSERT_EQ(exact.size(), 16384u);
  expect_same_listing(exact);
  // 10240 bytes: chunks of 8192 and 2048.
  std::string record = member("three.txt", 7000) + member("four.txt", 600);
  record.resize(10240, '\0');
  expect_same_listing(record);
  // A header right at the start of the second chunk.
  std::string boundary = member("five.txt", 8192 - 512) + member("six.txt", 1);
  // The first member takes 512 + 7680 = 8192 bytes, which puts the second header at offset 8192.
  boundary.resize(std::size_t{8192} * 3, '\0');
  expect_same_listing(boundary);
}

TEST_F(PlainTarTest, ChunkBufferAllocationFailureFeedsNothing) {
  open(member("a.txt", 5) + std::string(1024, '\0'));
  // With the first allocation failing, the buffer must be requested before anything is read: the
  // first name byte is still there afterwards.
  platform_fake.fail_alloc_at = 1;
  EXPECT_FALSE(feed_plain_tar(parts.plain_tar, kListing));
  EXPECT_EQ(platform_fake.out, "\nquellbox: error - can't allocate memory");
  EXPECT_EQ(in_getc(), 'a');
}

} // namespace
