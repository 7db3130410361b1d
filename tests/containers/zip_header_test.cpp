/*
 * Builds zip local headers field by field, reads them from an in-memory stream and checks the
 * result, the printed text and where the stream stands afterwards. A result of 0 means accepted, 1
 * that the bytes are no zip entry and -1 that the entry is refused. An Entry describes one header,
 * and local_header turns it into bytes followed by the data. The ZipState keeps what later stages
 * ask for, the stored CRC and whether a descriptor follows the data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/crc32.h"
#include "containers/zip_header.h"
#include "platform/platform.h"

namespace {

void put16(std::string &s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string &s, std::uint32_t v) {
  // The low half goes first, so 0xCAFEF00D is written as 0D F0 FE CA.
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// The defaults describe an entry that is accepted, so a test sets just the fields it is about.
struct Entry {
  std::uint8_t host = 3;
  std::uint16_t flags = 0;
  std::uint16_t method = 8;
  std::uint32_t crc = 0xCAFEF00Du;
  std::string name = "src.tar";
  std::string extra;
  // Lengths written into the header; by default those of name and extra.
  int name_length = -1;
  int extra_length = -1;
};

// Writes the 30 fixed bytes of a local header, then name, extra field and data. The host code is
// the upper byte of the version field, directly after the version number 20.
std::string local_header(const Entry &e, const std::string &data) {
  std::string s = "PK\x03\x04";
  s.push_back(20);
  s.push_back(static_cast<char>(e.host));
  put16(s, e.flags);
  put16(s, e.method);
  put16(s, 0x6000);
  put16(s, 0x2250);
  put32(s, e.crc);
  put32(s, static_cast<std::uint32_t>(data.size()));
  put32(s, 12345);
  // A length of 0 or more replaces the real one, which lets a test announce more bytes than
  // follow; -1 keeps header and content in agreement.
  put16(s, e.name_length >= 0 ? static_cast<std::uint32_t>(e.name_length)
                              : static_cast<std::uint32_t>(e.name.size()));
  put16(s, e.extra_length >= 0 ? static_cast<std::uint32_t>(e.extra_length)
                               : static_cast<std::uint32_t>(e.extra.size()));
  return s + e.name + e.extra + data;
}

// The length is given because of the zero byte in second place, at which a plain literal would
// end.
const std::string kData("\x03\x00tail", 6); // stands in for the compressed data

class ZipHeaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    zip = ZipState{};
  }
  int read(const std::string &bytes) {
    archive_ = bytes;
    in_open_memory(archive_.data(), archive_.size());
    return static_cast<int>(read_zip_header(zip));
  }
  std::string archive_;
  ZipState zip;
};

TEST_F(ZipHeaderTest, OtherFilesAreNotZip) {
  // The third sample is an empty zip archive: it has just the end record, a four-byte signature
  // and 18 zero bytes, and no local header.
  for (const std::string &bytes :
       {std::string(), std::string("PK"), std::string("PK\x05\x06", 4) + std::string(18, '\0'),
        std::string("\x1f\x8b\x08\x00", 4)}) {
    SCOPED_TRACE(bytes.size());
    SetUp();
    EXPECT_EQ(read(bytes), 1);
    EXPECT_EQ(platform_fake.out, "");
    EXPECT_EQ(platform_fake.err, "");
  }
}

TEST_F(ZipHeaderTest, RefusesEncryptionFirstThenEveryMethodButDeflate) {
  struct Case {
    std::uint16_t flags;
    std::uint16_t method;
    const char *text; // nullptr: the encryption refusal
  };
  // Flag bit 0x0001 decides before the method is looked at, so even method 65535 gives the
  // encryption message. Other methods are printed as signed 16-bit numbers: 32768 appears as
  // -32768 and 65535 as -1. The encryption refusal goes to the error stream, the method refusals
  // to standard output.
  const Case cases[] = {
      {0x0001, 0, nullptr},
      {0x0009, 8, nullptr},
      {0x0001, 65535, nullptr},
      {0, 0, "unstore"},
      {0x0008, 1, "unshrink"},
      {0, 2, "unreduce"},
      {0, 3, "unreduce"},
      {0, 4, "unreduce"},
      {0, 5, "unreduce"},
      {0, 6, "exploding"},
      {0, 7, "untokenizing"},
      {0, 9, "zip compression type 9"},
      {0, 12, "zip compression type 12"},
      {0, 32767, "zip compression type 32767"},
      {0, 32768, "zip compression type -32768"},
      {0, 65535, "zip compression type -1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    SetUp();
    Entry e;
    e.flags = c.flags;
    e.method = c.method;
    EXPECT_EQ(read(local_header(e, kData)), -1);
    if (c.text == nullptr) {
      EXPECT_EQ(platform_fake.out, "");
      EXPECT_EQ(platform_fake.err, "\nquellbox: error - zip file is encrypted.\n");
    } else {
      EXPECT_EQ(platform_fake.out, std::string("\nquellbox: error - ") + c.text +
                                       " not supported, use unzip to extract\n");
      EXPECT_EQ(platform_fake.err, "");
    }
  }
}

// Unlike a gzip header with its name cut off, this one gets no end-of-file message; the entry is
// judged by the zeros.
TEST_F(ZipHeaderTest, HeaderCutShortCountsMissingBytesAsZero) {
  // Signature only: flags and method read as 0, so a stored entry.
  EXPECT_EQ(read("PK\x03\x04"), -1);
  EXPECT_EQ(platform_fake.out, "\nquellbox: error - unstore not supported, use unzip to extract\n");
}

TEST_F(ZipHeaderTest, AcceptsDeflateAndStopsBehindNameAndExtraField) {
  struct Case {
    const char *what;
    Entry entry;
    std::string shown_name;
    bool descriptor;
    std::string tail; // what follows "platform"
  };
  Entry plain;
  Entry extra;
  extra.extra = std::string("UT\x05\x00\x01\x02\x03\x04\x05", 9);
  Entry streamed;
  streamed.flags = 0x0008;
  Entry streamed_extra = streamed;
  streamed_extra.extra = std::string(24, 'x');
  Entry no_name;
  no_name.name = "";
  Entry long_name;
  long_name.name = std::string(300, 'L');
  Entry long_extra;
  long_extra.extra = std::string(5000, 'E');
  // Two further flag bits are set beside the descriptor bit 0x0008 to show that they change
  // nothing in the output.
  long_extra.flags = 0x0008 | 0x0800 | 0x0002;
  Entry zero_in_name;
  // The name is shown up to its zero byte, but its full five bytes must be skipped, or the data
  // would seem to begin at "cd".
  zero_in_name.name = std::string("ab\0cd", 5);
  // The descriptor bit adds "(Tar-style)" and the warning, which appears even for an extra field
  // of 0 bytes. Without that bit an extra field is skipped silently. A name of 300 characters is
  // shown cut to 259.
  const Case cases[] = {
      {"plain", plain, "src.tar", false, " platform\n"},
      {"extra field without descriptor", extra, "src.tar", false, " platform\n"},
      {"descriptor", streamed, "src.tar", true,
       " platform (Tar-style)\n\nquellbox: warning -  0 bytes extra field ignored\n"},
      {"descriptor and extra field", streamed_extra, "src.tar", true,
       " platform (Tar-style)\n\nquellbox: warning -  24 bytes extra field ignored\n"},
      {"no name", no_name, "", false, " platform\n"},
      {"long name", long_name, std::string(259, 'L'), false, " platform\n"},
      {"long extra field", long_extra, "src.tar", true,
       " platform (Tar-style)\n\nquellbox: warning -  5000 bytes extra field ignored\n"},
      {"zero byte in the name", zero_in_name, "ab", false, " platform\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_EQ(read(local_header(c.entry, kData)), 0);
    EXPECT_EQ(platform_fake.out,
              "ZIP Archive containing " + c.shown_name + " created on UNIX" + c.tail);
    EXPECT_EQ(platform_fake.err, "");
    EXPECT_EQ(zip_has_descriptor(zip), c.descriptor);
    // The header's CRC is handed back unchanged even when the descriptor bit is set; choosing
    // between the two is left to the caller.
    EXPECT_EQ(zip_header_crc(zip), 0xCAFEF00Du);
    // Reading has to stop exactly behind the extra field, also for the fields that are longer than
    // what is shown or that hold a zero byte.
    EXPECT_EQ(in_getc(), 0x03);
    EXPECT_EQ(in_getc(), 0x00);
    EXPECT_EQ(in_getc(), 't');
  }
}

TEST_F(ZipHeaderTest, NamesTheHostOfEveryCode) {
  const char *named[256] = {};
  const char *known[] = {"MS-DOS", "Amiga",     "VAX/VMS",  "UNIX",  nullptr,  "Atari",
                         "OS/2",   "Macintosh", "Z-System", "CP/M",  "TOPS20", "Windows NT",
                         nullptr,  nullptr,     nullptr,    "PRIMOS"};
  // The first 16 codes come from the list, with gaps at 4 and 12 to 14. Those gaps and the codes
  // from 16 up stay null and are expected in hex.
  for (int i = 0; i < 16; ++i)
    named[i] = known[i];
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    SetUp();
    Entry e;
    e.host = static_cast<std::uint8_t>(code);
    ASSERT_EQ(read(local_header(e, kData)), 0);
    char hex[16];
    std::snprintf(hex, sizeof hex, "unknown (0x%X)", code);
    EXPECT_EQ(platform_fake.out, std::string("ZIP Archive containing src.tar created on ") +
                                     (named[code] != nullptr ? named[code] : hex) + " platform\n");
  }
}

TEST_F(ZipHeaderTest, LengthsRunningPastTheEndOfTheFileLeaveTheStreamAtTheEnd) {
  struct Case {
    const char *what;
    int name_length, extra_length;
    std::string shown;
  };
  // The file ends right behind the seven name bytes, so each announced length overruns it. The
  // entry is still accepted, and just the name bytes that exist are shown.
  const Case cases[] = {
      {"name", 65535, 0, "src.tar"},
      {"long name", 1000, 0, "src.tar"},
      {"extra field", 7, 65535, "src.tar"},
      {"both", 65535, 65535, "src.tar"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Entry e;
    e.name_length = c.name_length;
    e.extra_length = c.extra_length;
    EXPECT_EQ(read(local_header(e, "")), 0);
    EXPECT_EQ(platform_fake.out,
              "ZIP Archive containing " + c.shown + " created on UNIX platform\n");
    // Nothing is left for the decoder: the missing data is noticed there, not while the header is
    // read.
    EXPECT_EQ(in_getc(), stream_eof);
  }
}

} // namespace
