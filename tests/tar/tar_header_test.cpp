/*
 * Tests the decoding of tar header blocks: octal and base-256 numbers, the checksum with its
 * prompt, member and link names, and the correction of modification times. Most tests fill a
 * zeroed block at fixed offsets and hand it to the function under test. The prompt tests script
 * key presses and read the output through the shared platform_fake, so that state has to be reset
 * before each case, also inside loops. The time tests carry a corrected time on through local time
 * to the packed DOS words.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/local_time.h"
#include "common/messages.h"
#include "fileout/prompts.h"
#include "platform/platform.h"
#include "tar/tar_header.h"

namespace {

// A zero-filled header block, so a text shorter than its field is followed by zero bytes without
// put having to write one.
struct Block {
  std::uint8_t bytes[tar_block_size] = {};

  // Does not check bounds: offset plus text length must stay within the block. A text longer than
  // its field runs on into the next one, which some cases use on purpose.
  void put(std::uint32_t offset, const std::string &text) {
    std::memcpy(bytes + offset, text.data(), text.size());
  }
  // The eight checksum bytes count as blanks whatever they hold, which adds 8 * 32 = 256. The sum
  // can thus be taken before or after that field is filled.
  std::uint32_t unsigned_sum() const {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < tar_block_size; ++i)
      sum += (i >= tar_chksum_offset && i < tar_chksum_offset + 8) ? ' ' : bytes[i];
    return sum;
  }
  // Each byte from 0x80 up counts 256 less here than in unsigned_sum. A negative total comes back
  // wrapped modulo 2^32, the form in which it is passed to check_tar_header.
  std::uint32_t signed_sum() const {
    std::int32_t sum = 0;
    for (std::uint32_t i = 0; i < tar_block_size; ++i)
      sum += (i >= tar_chksum_offset && i < tar_chksum_offset + 8)
                 ? ' '
                 : static_cast<std::int8_t>(bytes[i]);
    return static_cast<std::uint32_t>(sum);
  }
};

// The checksum field stays zero, because the tests pass the expected sum as a separate argument.
Block header_block(const std::string &name) {
  Block b;
  b.put(tar_name_offset, name);
  b.put(100, "0000644");
  b.put(tar_size_offset, "00000000012");
  b.put(tar_mtime_offset, "06277306200");
  b.put(tar_typeflag_offset, "0");
  b.put(257, "ustar");
  return b;
}

TEST(ParseOctalField, DecodesTheTextAtTheOffset) {
  // No value means that no octal digit was found after leading white space, which is different
  // from a field that holds zero. The last case shows the cut to 64 bits: its leading 2 stands for
  // 2 * 8^21 = 2^64 and drops out, leaving 1.
  struct Case {
    std::string text; // placed at offset 124, the rest of the block is zero
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"00000001234", 01234},
      {"     1234", 668},                  // leading blanks
      {" \t\n\v\f\r17", 017},              // every kind of white space
      {"000644", 0644},                    // followed by zero bytes
      {std::string("000644\0 ", 8), 0644}, // six digits, NUL, blank
      {std::string("0000644\0", 8), 0644}, // seven digits, NUL
      {"0000644 ", 0644},
      {"12389", 0123},        // stops at the first non-octal digit
      {"", std::nullopt},     // zero byte first
      {"   ", std::nullopt},  // blanks, then a zero byte
      {"x123", std::nullopt}, // another character first
      {"-12", std::nullopt},
      {"77777777777", 077777777777ULL}, // 8 GiB - 1, beyond 32 bits
      {"777777777777", 0777777777777ULL},
      // Digits run on into the next field: the field's width is no bound.
      {"0000000001211111111111", 00000000012'11111111111ULL},
      // 22 octal digits hold 66 bits: the low 64 are kept.
      {"7777777777777777777777", ~0ULL},
      {"2000000000000000000001", 1},
  };
  for (const auto &c : cases) {
    Block b;
    b.put(tar_size_offset, c.text);
    EXPECT_EQ(parse_octal_field(b.bytes, tar_size_offset), c.value) << '"' << c.text << '"';
  }
}

// The parser is given no field width, so the end of the block is what stops it. Twelve bytes from
// offset 500 reach exactly that end, with no zero byte behind them to stop the digits or the
// blanks.
TEST(ParseOctalField, ReadingEndsAtTheEndOfTheBlock) {
  Block b;
  std::memset(b.bytes + 500, '1', 12);
  EXPECT_EQ(parse_octal_field(b.bytes, 500), 0111111111111ULL);
  Block blanks;
  std::memset(blanks.bytes + 500, ' ', 12);
  EXPECT_EQ(parse_octal_field(blanks.bytes, 500), std::nullopt);
}

TEST(ParseSizeField, ReadsOctalOrBase256) {
  Block octal;
  octal.put(tar_size_offset, "77777777777");
  EXPECT_EQ(parse_size_field(octal.bytes), 077777777777ULL);

  // 8 GiB as GNU tar writes it: 0x80, then big-endian in the other 11 bytes.
  Block big;
  big.bytes[tar_size_offset] = 0x80;
  // Four bytes follow this one in the field, so it weighs 2^32, and 2 * 2^32 is 8 GiB.
  big.bytes[tar_size_offset + 7] = 0x02; // 0x02'00000000
  EXPECT_EQ(parse_size_field(big.bytes), 0x200000000ULL);

  Block max;
  max.bytes[tar_size_offset] = 0x80;
  std::memset(max.bytes + tar_size_offset + 1, 0xFF, 11);
  EXPECT_EQ(parse_size_field(max.bytes), ~0ULL); // low 64 bits of the 88

  Block small;
  small.bytes[tar_size_offset] = 0x80;
  small.bytes[tar_size_offset + 11] = 5;
  // The size field ends one byte before this. Reading one byte too many would give 5 * 256 + 55 =
  // 1335 instead of 5.
  small.bytes[tar_mtime_offset] = '7'; // the next field is not read
  EXPECT_EQ(parse_size_field(small.bytes), 5U);

  Block other; // another high first byte is no number at all
  other.bytes[tar_size_offset] = 0xFF;
  other.put(tar_size_offset + 1, "1234");
  EXPECT_EQ(parse_size_field(other.bytes), std::nullopt);
}

class CheckTarHeader : public ::testing::Test {
protected:
  // The loops below also call this by hand, since one case's keys, output and stored answer would
  // otherwise carry over into the next.
  void SetUp() override {
    platform_reset_for_test();
    prompts = PromptState{};
    messages = MessagesState{};
  }
  // Scripts the key presses; platform_fake.next_key then tells how many of them were read.
  void keys(std::vector<int> k) { platform_fake.keys = std::move(k); }
  PromptState prompts;
};

// The text ends in "A" and a backspace, which leaves the cursor on the A as the suggested answer.
// The Enter key (13) accordingly counts as Always in the cases below.
const char prompt_text[] =
    "\nquellbox: warning - possibly invalid tar archive, skip to next block (Y/N/A/Q) A\b";
const char again_text[] = "\nYes, No, Always or Quit\a (Y/N/A/Q) A\b";
const char searching_text[] = "\nquellbox: searching for valid tar header ...";

// The name holds bytes above 0x7F, so the two ways of summing differ here. A stored answer of 0
// means that no question was asked.
TEST_F(CheckTarHeader, UnsignedSumMatchesSilently) {
  Block b = header_block("caf\xe9/\xff\xfe.txt");
  EXPECT_EQ(check_tar_header(b.bytes, b.unsigned_sum(), prompts), true);
  EXPECT_EQ(platform_fake.out, "");
  EXPECT_EQ(prompts.bad_header_answer, 0);
}

TEST_F(CheckTarHeader, ChecksumFieldCountsAsBlanks) {
  Block b = header_block("a");
  std::uint32_t sum = b.unsigned_sum();
  // The sum was taken while this field was still zero; filling it must not change the outcome.
  b.put(tar_chksum_offset, "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f");
  EXPECT_EQ(check_tar_header(b.bytes, sum), true);
}

// Old tar programs summed the bytes as signed chars; such a header is taken
// silently too, but no other sum is.
TEST_F(CheckTarHeader, SignedOrUnsignedSumMatchesSilently) {
  Block high_everywhere = header_block("caf\xe9/\xff\xfe.txt");
  high_everywhere.put(tar_linkname_offset, "\x80\x9b\xa0");
  high_everywhere.put(265, "\xe4\xf6\xfc"); // owner name
  // So many high bytes that the signed sum is negative.
  Block negative = header_block("n");
  // These 155 bytes count -128 each, -19840 together, against 2415 for the rest of the block, so
  // the signed sum is -17425.
  std::memset(negative.bytes + 345, 0x80, 155);
  ASSERT_LT(static_cast<std::int32_t>(negative.signed_sum()), 0);
  for (Block *b : {&high_everywhere, &negative}) {
    // Were both sums equal, the checks below could not tell which of them was accepted.
    ASSERT_NE(b->signed_sum(), b->unsigned_sum());
    EXPECT_EQ(check_tar_header(b->bytes, b->signed_sum(), prompts), true);
    EXPECT_EQ(check_tar_header(b->bytes, b->unsigned_sum(), prompts), true);
    // Off by one high byte either way: neither sum.
    EXPECT_EQ(check_tar_header(b->bytes, b->signed_sum() + 256), false);
    // 256 is the difference one high byte makes. Both blocks hold several, so a sum with just one
    // of them counted the other way matches neither total.
    EXPECT_EQ(check_tar_header(b->bytes, b->signed_sum() - 256), false);
    EXPECT_EQ(check_tar_header(b->bytes, b->unsigned_sum() + 1), false);
  }
  EXPECT_EQ(platform_fake.out, "");
  // Without high bytes both ways of summing agree.
  Block plain = header_block("cafe.txt");
  EXPECT_EQ(plain.signed_sum(), plain.unsigned_sum());
  EXPECT_EQ(check_tar_header(plain.bytes, plain.signed_sum()), true);
}

// Leaving out the prompts argument turns a wrong sum into a plain false: nothing is printed, no
// key is read and an earlier answer stays as it was.
TEST_F(CheckTarHeader, WithoutPromptFailureIsSilentAndLeavesTheAnswer) {
  Block b = header_block("a");
  prompts.bad_header_answer = 'y';
  EXPECT_EQ(check_tar_header(b.bytes, b.unsigned_sum() + 1), false);
  EXPECT_EQ(platform_fake.out, "");
  EXPECT_EQ(prompts.bad_header_answer, 'y');
  EXPECT_EQ(platform_fake.next_key, 0U);
}

TEST_F(CheckTarHeader, PromptAnswers) {
  // The question is whether to skip the block. Yes and Always therefore return false, while No
  // returns true and lets the block pass as a header despite its sum. The answer is stored as
  // typed, with its case kept, and each key that is not an answer brings the short question once
  // more.
  struct Case {
    std::vector<int> keys;
    int result;
    std::string out;
    char answer;
  } cases[] = {
      {{'y'}, 0, prompt_text, 'y'},
      {{'Y'}, 0, prompt_text, 'Y'},
      {{'n'}, 1, prompt_text, 'n'},
      {{'N'}, 1, prompt_text, 'N'},
      {{'a'}, 0, std::string(prompt_text) + searching_text, 'a'},
      {{'A'}, 0, std::string(prompt_text) + searching_text, 'A'},
      {{13}, 0, std::string(prompt_text) + searching_text, 13},
      {{'x', 'y'}, 0, std::string(prompt_text) + again_text, 'y'},
      {{'x', 0, ' ', 'n'}, 1, std::string(prompt_text) + again_text + again_text + again_text, 'n'},
  };
  for (const auto &c : cases) {
    SetUp();
    keys(c.keys);
    Block b = header_block("a");
    // A sum of 0 cannot match: the checksum field alone counts 256, and this block has no high
    // bytes to bring the signed sum down.
    EXPECT_EQ(check_tar_header(b.bytes, 0, prompts), c.result);
    EXPECT_EQ(platform_fake.out, c.out);
    EXPECT_EQ(prompts.bad_header_answer, c.answer);
    // All scripted keys were read, so the question went on until a valid answer and stopped there.
    EXPECT_EQ(platform_fake.next_key, c.keys.size());
    EXPECT_EQ(messages.error_count, 0);
  }
}

TEST_F(CheckTarHeader, QuitEndsTheRun) {
  // The empty list stands for input that has run out; it has to end the run as Quit does instead
  // of asking forever.
  for (const std::vector<int> &k : {std::vector<int>{'q'}, {'Q'}, {'x', 'q'}, {}}) {
    SetUp();
    keys(k);
    Block b = header_block("a");
    try {
      check_tar_header(b.bytes, 0, prompts);
      // Quit leaves by throwing RunExit, so coming back from the call at all is a failure.
      ADD_FAILURE() << "returned";
    } catch (const RunExit &exit) {
      EXPECT_EQ(exit.status, 2);
    }
    EXPECT_EQ(platform_fake.out.rfind(prompt_text, 0), 0U);
    EXPECT_NE(platform_fake.out.find("\nquellbox: error - aborted, file may be corrupt."),
              std::string::npos);
  }
}

TEST_F(CheckTarHeader, AlwaysSticksButYesAndNoAskAgain) {
  Block b = header_block("a");
  for (int sticky : {int{'a'}, int{'A'}, 13}) {
    SetUp();
    keys({sticky});
    EXPECT_EQ(check_tar_header(b.bytes, 0, prompts), false);
    std::string first = platform_fake.out;
    // Three more bad headers read no key and print nothing, as the stored answer now decides.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(check_tar_header(b.bytes, 0, prompts), false);
    EXPECT_EQ(platform_fake.out, first); // "searching" only once, at the answer
    EXPECT_EQ(platform_fake.next_key, 1U);
  }
  for (int once : {int{'y'}, int{'n'}}) {
    SetUp();
    // Two keys are needed here: the stored 'y' or 'n' settles one header only, and the second bad
    // header asks in full again.
    keys({once, 'y'});
    check_tar_header(b.bytes, 0, prompts);
    EXPECT_EQ(check_tar_header(b.bytes, 0, prompts), false);
    EXPECT_EQ(platform_fake.out, std::string(prompt_text) + prompt_text);
    EXPECT_EQ(platform_fake.next_key, 2U);
  }
}

// With the answer set beforehand even the "searching" line is missing, as it belongs to the moment
// of answering. The preset applies to bad sums only; a header with the right sum is still
// accepted.
TEST_F(CheckTarHeader, PresetAlwaysAsksNothing) {
  prompts.bad_header_answer = 'a'; // what -y sets
  Block b = header_block("a");
  EXPECT_EQ(check_tar_header(b.bytes, 0, prompts), false);
  EXPECT_EQ(platform_fake.out, "");
  EXPECT_EQ(check_tar_header(b.bytes, b.unsigned_sum(), prompts), true);
}

class TarTime : public ::testing::Test {
protected:
  void SetUp() override { zone = ZoneState{}; }
  ZoneState zone;
  void TearDown() override { zone = ZoneState{}; }
  // The offset is in seconds west of UTC: 18000 is five hours behind it, -3600 one hour ahead.
  void set_zone(std::int32_t offset, std::uint8_t daylight) {
    zone.zone_offset = offset;
    zone.daylight_flag = daylight;
    zone.loaded = true;
  }
};

// The correction is more than the zone's own offset, since even a zone of 0 moves the time back by
// 25200 seconds, or seven hours.
TEST_F(TarTime, CorrectionDependsOnTheZone) {
  set_zone(18000, 1);
  EXPECT_EQ(correct_tar_mtime(zone, 856137600), 856137600 - 10800);
  set_zone(-3600, 0);
  EXPECT_EQ(correct_tar_mtime(zone, 856137600), 856137600 - 3600 - 25200);
  set_zone(0, 0);
  EXPECT_EQ(correct_tar_mtime(zone, 1000), 1000 - 25200);
}

// INT32_MIN - 1 wraps to INT32_MAX, so going back 10800 seconds from INT32_MIN ends at INT32_MAX -
// 10799. In the second case 5 of the 61200 seconds are used up before the wrap, which leaves
// INT32_MAX - 61194.
TEST_F(TarTime, CorrectionWrapsInsteadOfOverflowing) {
  set_zone(18000, 1);
  EXPECT_EQ(correct_tar_mtime(zone, INT32_MIN), INT32_MAX - 10799);
  set_zone(-36000, 0);
  EXPECT_EQ(correct_tar_mtime(zone, INT32_MIN + 5), INT32_MAX - 61194);
}

// Takes the first row as an example: the correction removes 10800 seconds and the zone another
// 18000, eight hours in all, so midnight UTC shows as 16:00 the day before. The 1998 rows cross
// the daylight changes: in April 01:00 is followed by 03:00, and in October 02:00 comes twice for
// times an hour apart. Times before 1980 are raised to the first moment a DOS stamp can hold.
TEST_F(TarTime, MemberTimesShowAndStampAsExpected) {
  struct Case {
    std::int32_t zone_offset;
    std::uint8_t daylight;
    std::int32_t mtime;
    LocalTime local;
  } cases[] = {
      {18000, 1, 856137600, {1997, 2, 16, 16, 0, 0}}, // 1997-02-17 00:00 UTC
      {18000, 1, 868000000, {1997, 7, 4, 0, 6, 40}},  // 1997-07-04 07:06:40 UTC
      {-3600, 0, 856137600, {1997, 2, 16, 17, 0, 0}}, // CET-1
      {-3600, 1, 868000000, {1997, 7, 4, 1, 6, 40}},  // CET-1CES
      {18000, 1, 891763200, {1998, 4, 5, 0, 0, 0}},
      {18000, 1, 891766800, {1998, 4, 5, 1, 0, 0}},
      {18000, 1, 891770400, {1998, 4, 5, 3, 0, 0}},
      {18000, 1, 909302400, {1998, 10, 25, 1, 0, 0}},
      {18000, 1, 909306000, {1998, 10, 25, 2, 0, 0}},
      {18000, 1, 909309600, {1998, 10, 25, 2, 0, 0}},
      {18000, 1, 315561600, {1980, 1, 1, 0, 0, 0}},
      {18000, 1, 0, {1980, 1, 1, 0, 0, 0}}, // before 1980
      {18000, 1, -1, {1980, 1, 1, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    set_zone(c.zone_offset, c.daylight);
    LocalTime t = to_local_time(zone, correct_tar_mtime(zone, c.mtime));
    // Compared as vectors, so that a failure prints all six parts together.
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<int>({c.local.year, c.local.month, c.local.day, c.local.hour,
                                c.local.minute, c.local.second}))
        << c.mtime << " zone " << c.zone_offset;
  }
  set_zone(18000, 1);
  DosStamp winter = pack_dos_stamp(to_local_time(zone, correct_tar_mtime(zone, 856137600)));
  // The time word is hour << 11, minute << 5 and half the seconds: 16 << 11 is 0x8000, and
  // 00:06:40 below gives 0xC0 + 20 = 0xD4. The date word is years since 1980 << 9, month << 5 and
  // day: 0x2200 + 0x40 + 16 = 0x2250.
  EXPECT_EQ(winter.time_word, 0x8000);
  EXPECT_EQ(winter.date_word, 0x2250);
  DosStamp summer = pack_dos_stamp(to_local_time(zone, correct_tar_mtime(zone, 868000000)));
  EXPECT_EQ(summer.time_word, 0x00D4);
  EXPECT_EQ(summer.date_word, 0x22E4);
  DosStamp epoch = pack_dos_stamp(to_local_time(zone, correct_tar_mtime(zone, 315561600)));
  EXPECT_EQ(epoch.time_word, 0);
  EXPECT_EQ(epoch.date_word, 0x0021);
}

} // namespace

namespace {

// Unlike parse_octal_field, this parser is told the width and stops there. It also refuses a
// base-256 value that needs more than 64 bits, where parse_size_field keeps the low 64.
TEST(ParseNumberField, OctalOrBase256WithinTheWidth) {
  struct Case {
    std::string bytes; // placed at offset 386, 12 bytes wide
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"00000010000", 010000},
      {std::string("00000010000\0", 12), 010000},
      {"   17 ", 017},
      {"", std::nullopt},
      {"x1", std::nullopt},
      // The width bounds the digits: the next field's digits are not taken.
      {"000000000012345", 012},
      {"777777777777", 0777777777777ULL},
      // Base 256: 0x80, then eleven big-endian bytes.
      {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\x05", 12), (8ULL << 30) + 5},
      {std::string("\x80\0\0\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), std::nullopt}, // 72 bits
      {std::string("\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12), ~0ULL},
  };
  for (const auto &c : cases) {
    std::uint8_t block[tar_block_size] = {};
    // One case is 15 bytes long and spills past the 12-byte field on purpose, putting digits where
    // the next field begins.
    std::memcpy(block + 386, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parse_number_field(block, 386, 12), c.value) << c.bytes;
  }
}

TEST(HeaderMemberName, PrefixJoinedOnlyInPosixUstarHeaders) {
  const std::string name100(100, 'n');
  const std::string prefix155(155, 'p');
  // The prefix counts only when the magic is "ustar" with a zero byte and the version is "00".
  // With both fields full, the joined name has 155 + 1 + 100 = 256 characters; an empty prefix
  // adds no slash.
  struct Case {
    std::string name, prefix;
    std::string magic; // 8 bytes at 257: magic and version
    std::string expected;
  } cases[] = {
      {"file.txt", "some/dir",
       std::string("ustar\0"
                   "00",
                   8),
       "some/dir/file.txt"},
      {"file.txt", "",
       std::string("ustar\0"
                   "00",
                   8),
       "file.txt"},
      // Fields that fill their width without a zero byte are taken whole.
      {name100, prefix155,
       std::string("ustar\0"
                   "00",
                   8),
       prefix155 + "/" + name100},
      // The old GNU header keeps other fields where the prefix would be.
      {"file.txt", "some/dir", std::string("ustar  \0", 8), "file.txt"},
      {"file.txt", "some/dir",
       std::string("ustar\0"
                   "01",
                   8),
       "file.txt"},
      {"file.txt", "some/dir", std::string(8, '\0'), "file.txt"},
      {name100, "", std::string(8, '\0'), name100},
  };
  for (const auto &c : cases) {
    std::uint8_t block[tar_block_size] = {};
    std::memcpy(block + tar_name_offset, c.name.data(), c.name.size());
    std::memcpy(block + tar_prefix_offset, c.prefix.data(), c.prefix.size());
    std::memcpy(block + tar_magic_offset, c.magic.data(), 8);
    // A byte right after each field must not run into the name.
    if (c.name.size() < 100)
      block[tar_name_offset + 99] = 'z';
    EXPECT_EQ(header_member_name(block), c.expected);
  }
  std::uint8_t block[tar_block_size] = {};
  std::memcpy(block + tar_linkname_offset, std::string(100, 'l').data(), 100);
  // The link name fills its 100 bytes, so this byte follows it directly and only the field's width
  // can end the name.
  block[tar_magic_offset] = 'u'; // the next field
  EXPECT_EQ(header_link_name(block), std::string(100, 'l'));
  // The rest of the field still holds 'l' bytes, so the name has to end at the first zero byte.
  std::memcpy(block + tar_linkname_offset, "target\0junk", 11);
  EXPECT_EQ(header_link_name(block), "target");
}

} // namespace
