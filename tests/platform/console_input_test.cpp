// What the console makes of keys and typed lines that could drive the
// terminal: the echo of a control key, and a terminal's replies or cursor
// keys inside a typed line.
#include <gtest/gtest.h>

#include <string>

#include "platform/internal.h"

namespace {

TEST(ConsoleEcho, ControlKeysAreShownNotObeyed) {
  struct Case {
    int key;
    std::string shown;
  } cases[] = {
      {'y', "y"},
      {'Q', "Q"},
      {13, "\r"}, // Enter goes to the start of the line, as on DOS
      {27, ""},   // Esc shows nothing
      {0, ""},    // a cursor or function key
      {-1, ""},   // the end of input
      {7, "^G"},
      {8, "^H"},
      {9, "^I"},
      {10, "^J"},
      {1, "^A"},
      {31, "^_"},
      {0x7F, "^?"},
      {0xA0, "\xA0"},
      {0xC8, "\xC8"},
      {0xFF, "\xFF"},
#ifdef _WIN32
      // A byte of the console's code page: a character there.
      {0x9B, "\x9B"},
#else
      // C1 controls: 0x9B starts a control sequence on many terminals.
      {0x80, "\\200"},
      {0x90, "\\220"},
      {0x9B, "\\233"},
      {0x9D, "\\235"},
      {0x9F, "\\237"},
#endif
  };
  for (const Case &c : cases)
    EXPECT_EQ(console_echo_form(c.key), c.shown) << c.key;
}

std::string filtered(const std::string &typed) {
  EscapeFilter filter;
  std::string kept;
  for (char c : typed) {
    if (escape_filter_keeps(filter, static_cast<unsigned char>(c)))
      kept.push_back(c);
  }
  return kept;
}

TEST(ConsoleLine, EscapeAndStringSequencesAreTakenOut) {
  struct Case {
    const char *what;
    std::string typed;
    std::string kept;
  } cases[] = {
      {"plain text", "new.txt", "new.txt"},
      {"bytes beyond ASCII", "na\xC3\x9Cme", "na\xC3\x9Cme"},
      {"OSC ended by BEL", "\x1b]11;rgb:0000/0000/0000\x07name", "name"},
      {"OSC ended by ST", "na\x1b]10;rgb:ffff/ffff/ffff\x1b\\me", "name"},
      {"OSC ended by 8-bit ST", "\x1b]11;rgb:1/2/3\x9cname", "name"},
      {"DA reply", "na\x1b[?62;cme", "name"},
      {"DA reply with more", "\x1b[?64;1;2;6;9;15;18;21;22cname", "name"},
      {"DCS", "\x1bP1$r0m\x1b\\name", "name"},
      {"APC, PM and SOS", "\x1b_G\x1b\\n\x1b^p\x1b\\a\x1bXs\x07me", "name"},
      {"cursor key", "nam\x1b[De", "name"},
      {"SS3 function key", "\x1bOPname", "name"},
      {"Linux console function key", "\x1b[[Aname", "name"},
      {"Alt with a cursor key", "\x1b\x1b[Aname", "name"},
      {"Alt key", "\x1bxname", "name"},
      {"string cut by the line's end", "name\x1b]11;rgb:0", "name"},
      {"lone Esc at the end", "name\x1b", "name"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(filtered(c.typed), c.kept) << c.what;
}

} // namespace
