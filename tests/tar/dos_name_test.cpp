#include <gtest/gtest.h>

#include <string>

#include "tar/dos_name.h"

namespace {

std::string mapped(const std::string &name) {
  std::string out = "stale";
  map_dos_name(name.c_str(), out);
  return out;
}

struct NameCase {
  const char *member;
  const char *dos;
};

TEST(MapDosName, EightThreeComponents) {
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
      {"..foo", ".foo"},
      {"...foo", "..foo"},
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
      {"..\\..\\x", "._._x"},
      {"\\..\\x", "_._x"},
      {"a/...\\/x", "a/.._/x"},
  };
  for (const auto &c : cases) {
    std::string out = mapped(c.member);
    EXPECT_EQ(out, c.dos) << c.member;
    EXPECT_NE(out.rfind('/', 0), 0U) << c.member;
    std::string::size_type start = 0;
    for (;;) {
      std::string::size_type end = out.find('/', start);
      EXPECT_NE(out.substr(start, end == std::string::npos ? end : end - start), "..") << c.member;
      if (end == std::string::npos)
        break;
      start = end + 1;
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
  dots.resize(100);
  std::string out = mapped(dots);
  EXPECT_EQ(out.find(".."), std::string::npos) << out;

  std::string short_parts;
  while (short_parts.size() < 100)
    short_parts += "ab/";
  short_parts.resize(100);
  EXPECT_EQ(mapped(short_parts), short_parts);
  EXPECT_EQ(mapped(short_parts).size(), 100U);

  std::string one = std::string(100, 'a');
  EXPECT_EQ(mapped(one), "aaaaaaaa");
}

} // namespace
