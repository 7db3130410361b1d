// How texts from an archive are shown in messages: control bytes never
// reach the terminal as they are, everything else is printed unchanged.
#include <gtest/gtest.h>

#include <string>

#include "common/messages.h"

namespace {

struct ShownCase {
  std::string text;
  std::string shown;
};

TEST(Printable, ControlBytesAreShownAndEverythingElseIsKept) {
  const ShownCase cases[] = {
      {"src/main.c", "src/main.c"},
      {"", ""},
      {"a b\\c^d%s", "a b\\c^d%s"},
      // C0 controls and DEL in caret form.
      {std::string("\0", 1), "^@"},
      {"\x1b]0;owned\a", "^[]0;owned^G"},
      {"x\ny", "x^Jy"},
      {"\r\t\b\x1f\x7f", "^M^I^H^_^?"},
      // Lone C1 bytes (not part of a UTF-8 sequence) in octal.
      {"\x9b"
       "2J",
       "\\2332J"},
      {"\x80\x9f", "\\200\\237"},
      // C1 controls written in UTF-8 are controls too.
      {"\xc2\x9b"
       "2J",
       "\\302\\2332J"},
      {"\xc2\x85", "\\302\\205"},
      // Well-formed UTF-8 whose continuation bytes lie in 0x80..0x9F is text.
      {"\xc2\xa0\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xe4\xb8\x80", "\xe4\xb8\x80"},
      // Latin-1 and other single bytes from 0xA0 up are kept.
      {"\xe4\xf6\xfc\xdf\xff", "\xe4\xf6\xfc\xdf\xff"},
      // Broken sequences: the lead byte is kept, a C1 byte after it is not.
      {"\xe2\x82", "\xe2\\202"},
      {"\xc3"
       "a",
       "\xc3"
       "a"},
      {"\xc0\x80", "\xc0\\200"},
      {"\xed\xa0\x80", "\xed\xa0\\200"},
      {"\xf4\x90\x80\x80", "\xf4\\220\\200\\200"},
      {"\xe0\x80\x80", "\xe0\\200\\200"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

TEST(Printable, NoControlByteSurvivesAnyByte) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      std::string text = {static_cast<char>(first), static_cast<char>(second), 'x'};
      for (char c : printable(text)) {
        auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(byte >= 0x20 && byte != 0x7F) << first << " " << second;
      }
      std::string shown = printable(text);
      ASSERT_EQ(shown.find("\xc2\x80"), std::string::npos);
      for (unsigned char c1 = 0x80; c1 <= 0x9F; ++c1) {
        // A byte of 0x80..0x9F left in the output continues a UTF-8 sequence
        // of some other character.
        std::string::size_type at = shown.find(static_cast<char>(c1));
        if (at != std::string::npos) {
          auto before = static_cast<unsigned char>(shown[at > 0 ? at - 1 : 0]);
          ASSERT_TRUE(at > 0 && before >= 0x80 && before != 0xC2) << first << " " << second;
        }
      }
    }
  }
}

} // namespace
