/*
 * Feeds gzip bytes built by hand through an in-memory input stream and checks the return code, the
 * text captured for both output streams and the place where reading stopped. Results are compared
 * as numbers: 0 for an accepted header, 1 for bytes that are no gzip header and -1 for a refused
 * one. The tests share the fixture's GzipState and ZoneState and the global platform fake, so
 * loops over a case table call SetUp again before each case. The later-member helper reads an
 * ordinary header first, then goes on in the same stream with a trailer and what follows it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/crc32.h"
#include "common/local_time.h"
#include "containers/gzip_header.h"
#include "platform/platform.h"
#include "portable.h"

namespace {

// A gzip member header followed by `tail`.
std::string member(std::uint8_t method, std::uint8_t flags, std::uint32_t mtime = 852076800,
                   std::uint8_t os = 3, const std::string &tail = "") {
  // The fixed header is ten bytes long: two magic bytes, method, flags, four time bytes, a zero
  // byte and the OS code. A test that keeps the first nine bytes therefore loses just the OS code.
  std::string h = {'\x1f', '\x8b', static_cast<char>(method), static_cast<char>(flags)};
  // The time goes out lowest byte first: 852076800 is 0x32C9A900, so the bytes are 00 A9 C9 32.
  for (int i = 0; i < 4; ++i)
    h.push_back(static_cast<char>((mtime >> (8 * i)) & 0xFF));
  h.push_back('\0');
  h.push_back(static_cast<char>(os));
  return h + tail;
}

class GzipHeaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    gzip = GzipState{};
    zone = ZoneState{}; // default zone, as with TZ unset
    zone.loaded = true;
  }
  int read(const std::string &bytes) {
    // The bytes are kept in the fixture so that the pointer handed to the stream stays valid while
    // a test reads on with in_getc after this call.
    archive_ = bytes;
    in_open_memory(archive_.data(), archive_.size());
    return static_cast<int>(read_gzip_header(gzip, zone));
  }
  std::string archive_;
  GzipState gzip;
  ZoneState zone;
};

// The explicit length keeps the zero byte; built from the bare literal, the string would end after
// its first byte.
const std::string kDeflate("\x03\x00rest", 6); // stands in for the Deflate data

TEST_F(GzipHeaderTest, OtherFilesAreNotGzipAndNothingIsPrinted) {
  // The samples come close to the magic in different ways: no bytes, its first byte alone, its two
  // bytes swapped, a zip signature, and a right first byte with a wrong second one.
  for (const std::string &bytes : {std::string(), std::string("\x1f"), std::string("\x8b\x1f\x08"),
                                   std::string("PK\x03\x04"), std::string("\x1f\x8c\x08\x00", 4)}) {
    SCOPED_TRACE(bytes);
    SetUp();
    EXPECT_EQ(read(bytes), 1);
    EXPECT_EQ(platform_fake.out, "");
    EXPECT_EQ(platform_fake.err, "");
  }
}

TEST_F(GzipHeaderTest, RefusalsPrintTheirMessageOnTheirStream) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *out;
    const char *err;
  };
  // Flag bits are combined to pin the order of the checks: method 255 wins over multi-volume
  // (0x02), which wins over the extra field (0x04), which wins over encryption (0x20). A comment
  // is printed before an encryption or end-of-file refusal, with its newline shown as ^J, while
  // the "Archive" line is missing from each refusal. With the magic alone, the absent method byte
  // counts as 0.
  const Case cases[] = {
      {"only the magic", std::string("\x1f\x8b"), "\nquellbox: error - unknown compression (0)\n",
       ""},
      {"method 0", member(0, 0), "\nquellbox: error - unknown compression (0)\n", ""},
      {"method 255", member(255, 0x02), "\nquellbox: error - unknown compression (255)\n", ""},
      {"multi-volume", member(8, 0x02 | 0x04 | 0x08), "",
       "\nquellbox: error - multi-volume archives not supported\n"},
      {"extra field", member(8, 0x04 | 0x20), "",
       "\nquellbox: error - don't know how to handle extended gzip header.\n"},
      {"name cut off", member(8, 0x08, 0, 3, "name"), "", "\nquellbox: error - unexpected EOF\n"},
      {"header cut off before the name", member(8, 0x08).substr(0, 9), "",
       "\nquellbox: error - unexpected EOF\n"},
      {"comment cut off", member(8, 0x18, 0, 3, std::string("n\0two\nlines", 11)), "",
       "comments:\ntwo^Jlines\nquellbox: error - unexpected EOF\n"},
      {"encrypted with comment", member(8, 0x30, 0, 3, std::string("secret\0", 7) + kDeflate), "",
       "comments:\nsecret\nquellbox: error - file is encrypted.\n"},
      {"encrypted", member(8, 0x20 | 0x08, 0, 3, std::string("a\0", 2)), "",
       "\nquellbox: error - file is encrypted.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_EQ(read(c.bytes), -1);
    EXPECT_EQ(platform_fake.out, c.out);
    EXPECT_EQ(platform_fake.err, c.err);
  }
}

TEST_F(GzipHeaderTest, AcceptsAndStopsAtTheDeflateData) {
  struct Case {
    const char *what;
    std::uint8_t flags;
    std::string fields;
    const char *out;
    const char *err;
  };
  // An empty or absent name leaves two blanks after "Archive". The comment goes to the error
  // stream without a newline at its end, and flag bits 0x01, 0x40 and 0x80 change nothing. The
  // name with %s and %n must come out as it is, which fails if it is used as a format string.
  const Case cases[] = {
      {"plain", 0x00, "", "Archive  created 31-12-1996 19:00 on UNIX platform\n", ""},
      {"ignored flag bits", 0x01 | 0x40 | 0x80, "",
       "Archive  created 31-12-1996 19:00 on UNIX platform\n", ""},
      {"name", 0x08, std::string("src.tar\0", 8),
       "Archive src.tar created 31-12-1996 19:00 on UNIX platform\n", ""},
      {"empty name", 0x08, std::string("\0", 1),
       "Archive  created 31-12-1996 19:00 on UNIX platform\n", ""},
      {"name and comment", 0x18, std::string("a.tar\0line 1\nline 2\0", 20),
       "Archive a.tar created 31-12-1996 19:00 on UNIX platform\n", "comments:\nline 1^Jline 2"},
      {"format characters in the name", 0x08, std::string("%s%n.tar\0", 9),
       "Archive %s%n.tar created 31-12-1996 19:00 on UNIX platform\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_EQ(read(member(8, c.flags, 852076800, 3, c.fields + kDeflate)), 0);
    EXPECT_EQ(platform_fake.out, c.out);
    EXPECT_EQ(platform_fake.err, c.err);
    // The next two bytes must be the start of kDeflate. A name or comment terminator left unread
    // would show up here as 0 instead of 0x03.
    EXPECT_EQ(in_getc(), 0x03);
    EXPECT_EQ(in_getc(), 0x00);
  }
}

TEST_F(GzipHeaderTest, LongNameAndCommentAreConsumedWholeAndShownCut) {
  std::string name(300, 'n');
  std::string comment(5000, 'c');
  // Both fields are longer than what is shown: 259 of 300 name characters and 4095 of 5000 comment
  // characters. The surplus must still be read up to the zero byte, or decoding would begin inside
  // the text.
  std::string fields = name + '\0' + comment + '\0';
  EXPECT_EQ(read(member(8, 0x18, 852076800, 3, fields + kDeflate)), 0);
  EXPECT_EQ(platform_fake.out,
            "Archive " + name.substr(0, 259) + " created 31-12-1996 19:00 on UNIX platform\n");
  EXPECT_EQ(platform_fake.err, "comments:\n" + comment.substr(0, 4095));
  EXPECT_EQ(in_getc(), 0x03);
}

TEST_F(GzipHeaderTest, LongCommentCutOffByTheEndOfFile) {
  // There is no terminator, so the reader runs into the end of the file long after the shown part
  // is full. The 4095 characters are still printed, ahead of the error.
  std::string comment(6000, 'c');
  EXPECT_EQ(read(member(8, 0x10, 0, 3, comment)), -1);
  EXPECT_EQ(platform_fake.err,
            "comments:\n" + comment.substr(0, 4095) + "\nquellbox: error - unexpected EOF\n");
}

TEST_F(GzipHeaderTest, NamesThePlatformOfEveryOsCode) {
  const char *named[256] = {};
  named[0] = "MS-DOS";
  named[1] = "Amiga";
  named[2] = "VAX/VMS";
  named[3] = "UNIX";
  named[5] = "Atari";
  named[6] = "OS/2";
  named[7] = "Macintosh";
  named[10] = "TOPS20";
  named[11] = "Windows NT";
  named[15] = "PRIMOS";
  // Codes without an entry in the table are expected in unpadded upper-case hex: 4 gives "unknown
  // (0x4)" and 255 gives "unknown (0xFF)". The longest text has 14 characters, which fits the
  // 16-byte buffer with its terminator.
  for (int os = 0; os < 256; ++os) {
    SCOPED_TRACE(os);
    SetUp();
    ASSERT_EQ(read(member(8, 0, 852076800, static_cast<std::uint8_t>(os), kDeflate)), 0);
    char hex[16];
    std::snprintf(hex, sizeof hex, "unknown (0x%X)", os);
    std::string platform = named[os] != nullptr ? named[os] : hex;
    EXPECT_EQ(platform_fake.out,
              "Archive  created 31-12-1996 19:00 on " + platform + " platform\n");
  }
}

TEST_F(GzipHeaderTest, TimeIsShownFiveHoursBehindUtcWhateverTheZone) {
  struct Case {
    const char *tz;
    std::uint32_t mtime;
    const char *shown;
  };
  constexpr std::uint32_t i32_min = 0x80000000u;
  // 868000000 is 07:06 UTC, so five hours back gives 02:06, and a zone with summer time shows
  // 03:06. The offset written in TZ does not move the result, not even an absurdly large one.
  // 0x80000000 is one second after 0x7FFFFFFF and is shown in the same minute, while 0xFFFFFFFF
  // gives the same 1980 date as 0.
  const Case cases[] = {
      {nullptr, 852076800, "31-12-1996 19:00"}, // 1997-01-01 00:00:00 UTC
      {"CET-1", 852076800, "31-12-1996 19:00"},
      {"CET-1CES", 852076800, "31-12-1996 19:00"},
      {"GMT0", 852076800, "31-12-1996 19:00"},
      {"PST8PDT", 852076800, "31-12-1996 19:00"},
      {"EST9999999999", 852076800, "31-12-1996 19:00"},
      {"EST-9999999999", 852076800, "31-12-1996 19:00"},
      // Summer time is added only where the zone has it.
      {nullptr, 868000000, "04-07-1997 03:06"},
      {"CET-1", 868000000, "04-07-1997 02:06"},
      {"CET-1CES", 868000000, "04-07-1997 03:06"},
      // The usual mtime of 0 and the 32-bit limits.
      {nullptr, 0, "01-01-1980 00:00"},
      {"CET-1", 0, "01-01-1980 00:00"},
      {nullptr, 0x7FFFFFFF, "18-01-2038 22:14"},
      {nullptr, i32_min, "18-01-2038 22:14"},
      {"EST9999999999", i32_min, "18-01-2038 22:14"},
      {"EST-9999999999", 0x7FFFFFFF, "18-01-2038 22:14"},
      {"EST-9999999999", 0xFFFFFFFF, "01-01-1980 00:00"},
  };
  const char *saved = std::getenv("TZ");
  // The value is copied before the loop because setenv and unsetenv may invalidate the pointer
  // returned by getenv. Afterwards that pointer is used only to tell an unset variable from an
  // empty one.
  std::string saved_tz = saved != nullptr ? saved : "";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tz == nullptr ? "(unset)" : c.tz);
    SetUp();
    // SetUp has marked the default zone as loaded, so a fresh state is put in its place before the
    // settings are taken from TZ.
    zone = ZoneState{};
    if (c.tz == nullptr)
      unsetenv("TZ");
    else
      setenv("TZ", c.tz, 1);
    load_zone_settings(zone);
    ASSERT_EQ(read(member(8, 0, c.mtime, 0, kDeflate)), 0);
    EXPECT_EQ(platform_fake.out,
              std::string("Archive  created ") + c.shown + " on MS-DOS platform\n");
  }
  if (saved != nullptr)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  zone = ZoneState{};
}

// ------------------------------------------------------ later members

std::uint32_t crc_of(const std::string &data) {
  return finish_crc(
      update_crc(crc_start, reinterpret_cast<const std::uint8_t *>(data.data()), data.size()));
}

// The trailer of a member whose bytes are `data`.
std::string trailer_of(const std::string &data) {
  // The CRC comes first and the data size second, both lowest byte first. For the 20 bytes of
  // "first member's bytes" the last four trailer bytes are 14 00 00 00.
  std::uint32_t crc = crc_of(data);
  std::string t;
  for (std::uint32_t v : {crc, static_cast<std::uint32_t>(data.size())})
    for (int i = 0; i < 4; ++i)
      t.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return t;
}

class LaterMemberTest : public GzipHeaderTest {
protected:
  // Reads the first member's header, then stands at the end of its Deflate
  // data with `data` run through the CRC, before `rest` (its trailer and
  // what follows).
  int next(const std::string &data, const std::string &rest) {
    // No Deflate data is placed between header and trailer, so once the header is read the stream
    // already stands where a decoder would have stopped.
    std::string first = member(8, 0, 852076800, 3);
    archive_ = first + rest;
    in_open_memory(archive_.data(), archive_.size());
    EXPECT_EQ(read_gzip_header(gzip, zone), HeaderResult::Accepted);
    // The first member's "Archive" line is dropped, so that the tests see just what reading the
    // later member prints.
    platform_fake.out.clear();
    platform_fake.err.clear();
    return static_cast<int>(
        read_next_gzip_member(gzip, crc_of(data), static_cast<std::uint32_t>(data.size())));
  }
  // Reads the stream to its end, so a test that wants to read more afterwards has to open a new
  // one.
  std::string rest_of_stream() {
    std::string r;
    for (int c; (c = in_getc()) != stream_eof;)
      r.push_back(static_cast<char>(c));
    return r;
  }
};

TEST_F(LaterMemberTest, AHeaderAfterTheTrailerStartsAFurtherMemberQuietly) {
  struct Case {
    const char *what;
    std::string trailer;
    std::string header;
    bool agree;
  };
  const std::string data = "first member's bytes";
  std::string bad_crc = trailer_of(data);
  // Byte 0 belongs to the stored CRC and byte 4 to the stored size, so each damaged trailer fails
  // through one of the two values alone.
  bad_crc[0] ^= 1;
  std::string bad_size = trailer_of(data);
  bad_size[4] ^= 1;
  const Case cases[] = {
      {"plain", trailer_of(data), member(8, 0), true},
      {"name and comment, shown nowhere", trailer_of(data),
       member(8, 0x18, 0, 11, std::string(300, 'n') + '\0' + std::string(5000, 'c') + '\0'), true},
      {"ignored flag bits", trailer_of(data), member(8, 0x01 | 0x40 | 0x80), true},
      {"a damaged CRC before it", bad_crc, member(8, 0), false},
      {"a damaged size before it", bad_size, member(8, 0), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // A damaged trailer does not stop the run: the next header is still accepted with 0, and the
    // mismatch is kept in members_agree.
    EXPECT_EQ(next(data, c.trailer + c.header + kDeflate), 0);
    EXPECT_EQ(platform_fake.out, "");
    EXPECT_EQ(platform_fake.err, "");
    EXPECT_EQ(gzip.members_agree, c.agree);
    EXPECT_EQ(rest_of_stream(), kDeflate);
    // The new member's own trailer decides with the earlier ones.
    std::string tail = trailer_of("");
    // The trailer of an empty member is eight zero bytes, since CRC and size are both 0. It
    // matches the values passed below, so a false result can come only from the earlier damaged
    // trailer.
    in_open_memory(tail.data(), tail.size());
    EXPECT_EQ(gzip_members_agree(gzip, 0, 0), c.agree);
  }
}

TEST_F(LaterMemberTest, OtherBytesAfterTheTrailerAreLeftForTheFinalCheck) {
  const std::string data = "only member";
  for (const std::string &after :
       {std::string(), std::string("\x1f"), std::string(100, '\0'), std::string("junk"),
        std::string("\x8b\x1f\x08\x00", 4), std::string("PK\x03\x04")}) {
    SCOPED_TRACE(after);
    SetUp();
    EXPECT_EQ(next(data, trailer_of(data) + after), 1);
    EXPECT_EQ(platform_fake.out + platform_fake.err, "");
    // The trailer must be readable again as well, not just the bytes behind it, because the final
    // check still has to compare it.
    EXPECT_EQ(rest_of_stream(), trailer_of(data) + after);
  }
  // A trailer cut short is left as it is too.
  SetUp();
  EXPECT_EQ(next(data, trailer_of(data).substr(0, 5)), 1);
  EXPECT_EQ(rest_of_stream(), trailer_of(data).substr(0, 5));
}

TEST_F(LaterMemberTest, ARefusedHeaderIsReportedLaterAndFailsTheCheck) {
  struct Case {
    const char *what;
    std::string header;
    const char *out;
    const char *err;
  };
  // The messages are those of a first member, but nothing may appear until report_gzip_refusal is
  // called, and a comment is left out even where a first member would have shown it.
  const Case cases[] = {
      {"only the magic", std::string("\x1f\x8b"), "\nquellbox: error - unknown compression (0)\n",
       ""},
      {"method 9", member(9, 0), "\nquellbox: error - unknown compression (9)\n", ""},
      {"multi-volume", member(8, 0x02), "",
       "\nquellbox: error - multi-volume archives not supported\n"},
      {"extra field", member(8, 0x04), "",
       "\nquellbox: error - don't know how to handle extended gzip header.\n"},
      {"name cut off", member(8, 0x08, 0, 3, "name"), "", "\nquellbox: error - unexpected EOF\n"},
      {"comment cut off: not shown", member(8, 0x10, 0, 3, "comment"), "",
       "\nquellbox: error - unexpected EOF\n"},
      {"encrypted, with a comment: not shown", member(8, 0x30, 0, 3, std::string("secret\0", 7)),
       "", "\nquellbox: error - file is encrypted.\n"},
  };
  const std::string data = "x";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_EQ(next(data, trailer_of(data) + c.header), -1);
    EXPECT_EQ(platform_fake.out + platform_fake.err, "");
    report_gzip_refusal(gzip);
    EXPECT_EQ(platform_fake.out, c.out);
    EXPECT_EQ(platform_fake.err, c.err);
    // The trailer before it agreed; the final check reads nothing more.
    EXPECT_FALSE(gzip_members_agree(gzip, crc_of(""), 0));
    EXPECT_EQ(platform_fake.out, c.out);
  }
}

TEST_F(LaterMemberTest, TheFinalCheckComparesTheSizeToo) {
  const std::string data = "last member";
  std::string trailer = trailer_of(data);
  std::uint32_t crc = crc_of(data);
  for (int byte = 0; byte < 8; ++byte) {
    SCOPED_TRACE(byte);
    std::string bad = trailer;
    // One bit is flipped in each of the eight bytes in turn: bytes 0 to 3 hold the CRC and 4 to 7
    // the size, so a check of the CRC alone would let the last four rounds pass.
    bad[static_cast<std::size_t>(byte)] ^= 0x10;
    in_open_memory(bad.data(), bad.size());
    EXPECT_FALSE(gzip_members_agree(gzip, crc, static_cast<std::uint32_t>(data.size())));
  }
  in_open_memory(trailer.data(), trailer.size());
  // The same GzipState has just failed eight checks. A mismatch found by the final check must
  // therefore not stick in the state, or the intact trailer would fail here.
  EXPECT_TRUE(gzip_members_agree(gzip, crc, static_cast<std::uint32_t>(data.size())));
  EXPECT_EQ(platform_fake.out, "");
}

} // namespace
