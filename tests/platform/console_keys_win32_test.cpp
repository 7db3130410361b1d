// Console key events of Windows as the keys the prompts read: one key per
// press, Enter 13, Esc 27, cursor and function keys one unaccepted key,
// shift keys and releases no key at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "fileout/prompts.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace {

constexpr unsigned latin_1 = 28591;
constexpr unsigned oem_us = 437;

TEST(ConsoleKeys, EachEventGivesItsKeyOrNone) {
  struct Case {
    const char *what;
    bool down;
    unsigned short virtual_key;
    wchar_t character;
    unsigned code_page;
    int key;
  } cases[] = {
      {"letter", true, 'Y', L'y', latin_1, 'y'},
      {"capital letter", true, 'Y', L'Y', latin_1, 'Y'},
      {"letter let go", false, 'Y', L'y', latin_1, console_no_key},
      {"Enter", true, VK_RETURN, L'\r', latin_1, 13},
      {"Enter without its character", true, VK_RETURN, 0, latin_1, 13},
      {"Esc", true, VK_ESCAPE, 27, latin_1, 27},
      {"Esc without its character", true, VK_ESCAPE, 0, latin_1, 27},
      {"cursor up", true, VK_UP, 0, latin_1, 0},
      {"F1", true, VK_F1, 0, latin_1, 0},
      {"Delete", true, VK_DELETE, 0, latin_1, 0},
      {"shift alone", true, VK_SHIFT, 0, latin_1, console_no_key},
      {"control alone", true, VK_CONTROL, 0, latin_1, console_no_key},
      {"Alt alone", true, VK_MENU, 0, latin_1, console_no_key},
      {"Caps Lock", true, VK_CAPITAL, 0, latin_1, console_no_key},
      {"Ctrl-C read as a key", true, 'C', 3, latin_1, 3},
      {"e acute in Latin-1", true, 0, L'\u00e9', latin_1, 0xE9},
      {"e acute in code page 437", true, 0, L'\u00e9', oem_us, 0x82},
      {"a character the code page lacks", true, 0, L'\u20ac', oem_us, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(console_key_from_event(c.down, c.virtual_key, c.character, c.code_page), c.key)
        << c.what;
}

// The keys as the console gives them reach the prompt as the table of the
// overwrite prompt says: a cursor key asks again, Enter overwrites.
TEST(ConsoleKeys, KeysFromEventsAnswerThePrompt) {
  platform_reset_for_test();
  PromptState prompts;
  std::vector<int> keys;
  for (auto [vk, ch] : std::vector<std::pair<unsigned short, wchar_t>>{
           {VK_SHIFT, 0}, {VK_LEFT, 0}, {VK_RETURN, 0}}) {
    int key = console_key_from_event(true, vk, ch, latin_1);
    if (key != console_no_key)
      keys.push_back(key);
  }
  platform_fake.keys = keys;
  EXPECT_EQ(ask_overwrite(prompts), AnswerOverwrite);
  EXPECT_EQ(platform_fake.out,
            std::string(" [YNASRQ] Y\b\nYes, No, Always, Skip, Rename or Quit\a [YNASRQ] Y\b"));
  EXPECT_EQ(platform_fake.echo, "\r");
}

} // namespace
