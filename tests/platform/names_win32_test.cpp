// Names on Windows: member bytes as wide names, and the names that are
// never handed to the file system.
#include <gtest/gtest.h>

#include <string>

#include "platform/internal.h"

namespace {

// Pins down how name bytes become wide text and which wide names may be created. Well-formed UTF-8
// is decoded to its characters, while bytes that do not form a valid sequence each become the
// character of the same number, so conversion never fails or drops a byte. name_is_creatable then
// judges the wide result part by part, and utf8_from_wide goes the other way for a given length of
// text.
TEST(WideName, Utf8AsItsCharactersOtherBytesAsTheirNumbers) {
  struct Case {
    const char *bytes;
    std::wstring wide;
  } cases[] = {
      {"plain/name.txt", L"plain/name.txt"},
      {"caf\xc3\xa9", L"caf\u00e9"},
      {"caf\xe9", L"caf\u00e9"},
      {"\xe2\x82\xac", L"\u20ac"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},             // a surrogate pair
      {"\xc3(", L"\u00c3("},                             // cut sequence
      {"\xc0\xaf", L"\u00c0\u00af"},                     // overlong "/" stays two characters
      {"\xe0\x80\xaf", L"\u00e0\u0080\u00af"},           // overlong in three bytes
      {"\xed\xa0\x80", L"\u00ed\u00a0\u0080"},           // an encoded surrogate
      {"\xf4\x90\x80\x80", L"\u00f4\u0090\u0080\u0080"}, // past U+10FFFF
      {"\xe2\x82", L"\u00e2\u0082"},                     // cut at the end
      {"\x80\xbf", L"\u0080\u00bf"},                     // lone continuation bytes
  };
  for (const auto &c : cases)
    EXPECT_EQ(wide_name(c.bytes), c.wide) << c.bytes;
}

TEST(WideName, NoByteBecomesASeparatorOrAForbiddenCharacter) {
  // A single byte from 0x80 up is never complete UTF-8, so each takes the fallback: 0xE9 gives
  // U+00E9, and the name keeps its two characters.
  for (int b = 0x80; b <= 0xFF; ++b) {
    char name[3] = {'x', static_cast<char>(b), '\0'};
    std::wstring wide = wide_name(name);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[1], static_cast<wchar_t>(b));
    EXPECT_TRUE(name_is_creatable(wide)) << b;
  }
}

TEST(WideName, TypedTextBackToUtf8) {
  std::wstring typed = L"caf\u00e9 \u20ac \xd83d\xde00";
  EXPECT_EQ(utf8_from_wide(typed.data(), typed.size()),
            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  // The length decides, not a terminator: zero units give an empty string although the pointer
  // leads to text.
  EXPECT_EQ(utf8_from_wide(typed.data(), 0), "");
}

TEST(NameIsCreatable, DevicesForbiddenCharactersAndVanishingParts) {
  // Device names count in either case, with an extension, before trailing spaces or dots, and in
  // any part of a path. Windows drops trailing dots and spaces, so a part made only of them would
  // vanish.
  const wchar_t *refused[] = {
      L"con",           L"CON",       L"Con.txt", L"nul.tar.gz", L"aux",         L"prn.",
      L"con .txt",      L"COM1",      L"com9.x",  L"LPT1",       L"lpt9",        L"com\u00b9",
      L"lpt\u00b2.txt", L"CONIN$",    L"conout$", L"dir/nul",    L"dir\\con\\x", L"a:b",
      L"c:/x",          L"q?",        L"st*r",    L"quo\"te",    L"<",           L">",
      L"p|p",           L"tab\there", L"nl\n",    L"\x1f",       L"a/ /b",       L"a/.../b",
      L"...",           L"a/. .",     L". "};
  for (const wchar_t *name : refused)
    EXPECT_FALSE(name_is_creatable(name)) << std::string(name, name + wcslen(name));
  // Near misses must pass: "com10" and "com0" are outside the digits 1 to 9, and "a.con" has the
  // device word only as its extension. The parts "." and ".." are allowed here, as are empty ones.
  const wchar_t *accepted[] = {
      L"",         L"console", L"nul_",        L"com",      L"com10",     L"com0",     L"lpt",
      L"icon.txt", L"a.con",   L"auxiliary.h", L"dir/file", L"dir\\file", L"./x",      L"../x",
      L"a//b",     L"dir/",    L"a b/c d.e f", L"name.",    L"caf\u00e9", L"x\u0080y", L".x"};
  for (const wchar_t *name : accepted)
    EXPECT_TRUE(name_is_creatable(name)) << std::string(name, name + wcslen(name));
}

} // namespace
