#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tar/dos_name.h"

namespace {

std::string mapped(const std::string &name) {
  // Starts with other text to show that the mapping replaces the string; the case "." expects an
  // empty result.
  std::string out = "stale";
  map_dos_name(name.c_str(), out);
  return out;
}

struct NameCase {
  const char *member;
  const char *dos;
};

TEST(MapDosName, EightThreeComponents) {
  // Each component is cut on its own: "verylongname.html" keeps 8 and 3 characters, and a second
  // dot ends the extension, so "archive.tar.gz" gives "archive.tar". A leading slash is dropped
  // but still takes one of the eight places, hence "etceter". Different members can end at one
  // name, as the two "longfilename" cases do.
  const NameCase cases[] = {
      {"README", "README"},
      {"readme.txt", "readme.txt"},
      {"Makefile.in", "Makefile.in"},
      {"verylongname.html", "verylong.htm"},
      {"abcdefghij.txt", "abcdefgh.txt"},
      {"archive.tar.gz", "archive.tar"},
      {"foo.c.orig", "foo.c"},
      {"name..ext", "name.ext"},
      {"name.", "name."},
      {"linux-2.0.29/Makefile", "linux-2.0/Makefile"},
      {"abcdefgh/ijklmnopq.rstu", "abcdefgh/ijklmnop.rst"},
      {"dir.with.dots/file", "dir.wit/file"},
      {".profile", "profile"},
      {".emacs.d/init.el", "emacs.d/init.el"},
      {"x/.hidden/y", "x/hidden/y"},
      {"..foo", "foo"},
      {"...foo", "foo"},
      {"./dir/file.txt", "./dir/file.txt"},
      {"../etc/passwd", "./etc/passwd"},
      {"a/../../x", "a/././x"},
      {"/etcetera/passwd", "etceter/passwd"},
      {"c++/a=b,c.txt", "c__/a_b_c.txt"},
      {"src\\win\\x.c", "src_win_.c"},
      {"a//b", "a//b"},
      {"dir/", "dir/"},
      {"dir/.", "dir/"},
      {".", ""},
      {"./", "./"},
      {"a b/c d.e f", "a b/c d.e f"},
      {"x;y[1]:z\x80\xff", "x;y[1]:z"},
      {"\xe4\xf6\xfc.\xdf", "\xe4\xf6\xfc.\xdf"},
      {"longfilename1.txt", "longfile.txt"},
      {"longfilename2.txt", "longfile.txt"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mapped(c.member), c.dos) << c.member;
}

// ".." shrinks to ".", which stays where it is. In "..\\..\\x" the backslashes are no separators
// but become "_", giving the single component "_._x".
TEST(MapDosName, NoComponentClimbsOutOfTheCurrentDirectory) {
  const NameCase cases[] = {
      {".../etc/passwd", "./etc/passwd"},
      {"a/.../.../.../x", "a/./././x"},
      {"/../x", "./x"},
      {"/.../x", "./x"},
      {"../x", "./x"},
      {"..", "."},
      {"../", "./"},
      {"/..", "."},
      {"a/..", "a/."},
      {"/etc/x", "etc/x"},
      {"//etc/x", "etc/x"},
      {"a/../../x", "a/././x"},
      {"..\\..\\x", "_._x"},
      {"\\..\\x", "_._x"},
      {"a/...\\/x", "a/_/x"},
  };
  for (const auto &c : cases) {
    std::string out = mapped(c.member);
    EXPECT_EQ(out, c.dos) << c.member;
    // rfind from position 0 can only find a slash at the very start, so this refuses absolute
    // results.
    EXPECT_NE(out.rfind('/', 0), 0U) << c.member;
    std::string::size_type start = 0;
    // Walks the components between slashes, the last one included; a count of npos takes the rest
    // of the string.
    for (;;) {
      std::string::size_type end = out.find('/', start);
      EXPECT_NE(out.substr(start, end == std::string::npos ? end : end - start), "..") << c.member;
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
  }
}

// Leading dots are dropped from a component with other characters, and one of several dots only
// keeps a single dot before a slash or at the end.
TEST(MapDosName, NoCreatedComponentIsAHiddenUnixName) {
  const NameCase cases[] = {
      {"..profile", "profile"},
      {"..git/config", "git/config"},
      {"/.git/HEAD", "git/HEAD"},
      {"//.ssh/authorized_keys", "ssh/authoriz"},
      {"a/..b/c", "a/b/c"},
      {"a/.../b", "a/./b"},
      {"..../x", "./x"},
      {"a/....", "a/."},
      {"....", "."},
      {".\\x", "_x"},
      {"..a.b.c", "a.b"},
      {".../.x", "./x"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mapped(c.member), c.dos) << c.member;
}

TEST(MapDosName, ControlBytesBecomeUnderscores) {
  const NameCase cases[] = {
      {"a\x1b]0;x\a.txt", "a_]0;x_.txt"},
      {"line\nfeed", "line_fee"},
      {"\r\b\t\x7f", "____"},
      {"d\x01/\x1f.\x7f", "d_/_._"},
      // Bytes from 0x80 up are not control bytes of a DOS name: letters in
      // the DOS code pages.
      {"\x9b"
       "31m",
       "\x9b"
       "31m"},
      {"\x80\x9f\xc2.\xc2", "\x80\x9f\xc2.\xc2"},
      // The C1 controls in UTF-8 (U+0080 to U+009F): one character, one "_"
      // in one place of the name, as a control byte.
      {"a\xc2\x9b"
       "31m.txt",
       "a_31m.txt"},
      {"\xc2\x80\xc2\x9f", "__"},
      {"abcdefg\xc2\x9b"
       "h.txt",
       "abcdefg_.txt"},
      {"dir\xc2\x85/x.t\xc2\x9bt", "dir_/x.t_t"},
      // Other characters of the same lead byte stay: U+00A0 and U+00A9.
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mapped(c.member), c.dos) << c.member;
}

TEST(MapDosName, UtfEightCharacterThatTheCutWouldPartIsLeftOutWhole) {
  const NameCase cases[] = {
      // A two-byte character on the eighth place: left out, not halved.
      {"abcdefg\xc3\x84.txt", "abcdefg.txt"},
      {"abcdef\xc3\x84.txt", "abcdef\xc3\x84.txt"},
      // Three-byte characters: two fit in 8 places, the third would not.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"ab\xe6\x97\xa5\xe6\x9c\xac", "ab\xe6\x97\xa5\xe6\x9c\xac"},
      // A four-byte character past the fifth place.
      {"abcde\xf0\x9f\x98\x80x", "abcde"},
      {"abcd\xf0\x9f\x98\x80x", "abcd\xf0\x9f\x98\x80"},
      // The extension: 3 places.
      {"a.tx\xc3\xa4", "a.tx"},
      {"a.t\xc3\xa4t", "a.t\xc3\xa4"},
      {"a.\xc3\xa4t", "a.\xc3\xa4t"},
      {"a.\xe2\x82\xac", "a.\xe2\x82\xac"},
      {"a.x\xe2\x82\xac", "a.x"},
      // Every component of a path, and the character after a dropped
      // leading dot.
      {"verzeichn\xc3\xbc/abcdefg\xc3\xbc.txt/x", "verzeich/abcdefg.txt/x"},
      {"abcdefg\xc3\xbc/f", "abcdefg/f"},
      {".abcdefg\xc3\xbc", "abcdefg"},
      // Not UTF-8 (a Latin-1 name, a lone lead byte, a stray continuation
      // byte, an overlong form, a surrogate): cut where the places end.
      {"abcdefg\xe4\xf6.txt", "abcdefg\xe4.txt"},
      {"abcdefg\xc3x.txt", "abcdefg\xc3.txt"},
      {"abcdefg\xa4\xa4.txt", "abcdefg\xa4.txt"},
      {"abcdefg\xc1\x81.txt", "abcdefg\xc1.txt"},
      {"abcdef\xed\xa0\x80.txt", "abcdef\xed\xa0.txt"},
      {"abcdef\xf4\x90\x80\x80.txt", "abcdef\xf4\x90.txt"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mapped(c.member), c.dos) << c.member;
}

// Every name over a small alphabet that holds the awkward bytes, up to a
// few bytes long: the promises of the mapping hold for each.
TEST(MapDosName, PromisesHoldForEveryShortName) {
  // Without a closing zero, so sizeof is the number of characters, 6. Lengths 1 to 7 make 335922
  // names.
  const char alphabet[] = {'.', '/', 'a', '\\', '\x1b', '\x7f'};
  std::string name;
  // Indexes into the alphabet, counted up like a number in base 6 with the lowest digit first.
  std::vector<int> digits;
  for (int length = 1; length <= 7; ++length) {
    digits.assign(static_cast<std::size_t>(length), 0);
    for (;;) {
      name.clear();
      for (int d : digits)
        name.push_back(alphabet[d]);
      std::string out = mapped(name);
      ASSERT_LE(out.size(), name.size()) << name;
      ASSERT_NE(out.rfind('/', 0), 0U) << name;
      std::string::size_type start = 0;
      for (;;) {
        std::string::size_type end = out.find('/', start);
        std::string part = out.substr(start, end == std::string::npos ? end : end - start);
        // Empty parts come from doubled or final slashes and are allowed.
        ASSERT_TRUE(part.empty() || part[0] != '.' || part == ".") << name << " -> " << out;
        if (end == std::string::npos)
          break;
        start = end + 1;
      }
      for (char c : out)
        ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << name;
      std::size_t i = 0;
      // A digit that reaches 6 goes back to 0 and carries into the next: 5,0 becomes 0,1. A carry
      // out of the last digit means that all names of this length are done.
      while (i < digits.size() && ++digits[i] == static_cast<int>(sizeof alphabet)) {
        digits[i] = 0;
        ++i;
      }
      if (i == digits.size())
        break;
    }
  }
}

TEST(MapDosName, FullHundredByteNames) {
  // A name field of 100 bytes without a zero byte: the caller hands over
  // all 100 bytes, and the mapping works on them like on any other name.
  std::string slashes = std::string(99, '/') + "x";
  EXPECT_EQ(mapped(slashes), "x");

  std::string dots;
  while (dots.size() < 100)
    dots += ".../";
  // 25 repeats already make 100 bytes; below, 34 repeats of "ab/" make 102 and are cut to end in
  // "a".
  dots.resize(100);
  std::string out = mapped(dots);
  EXPECT_EQ(out.find(".."), std::string::npos) << out;

  std::string short_parts;
  while (short_parts.size() < 100)
    short_parts += "ab/";
  short_parts.resize(100);
  // Only components are limited: a path of short ones keeps all its 100 bytes.
  EXPECT_EQ(mapped(short_parts), short_parts);
  EXPECT_EQ(mapped(short_parts).size(), 100U);

  std::string one = std::string(100, 'a');
  EXPECT_EQ(mapped(one), "aaaaaaaa");
}

} // namespace
