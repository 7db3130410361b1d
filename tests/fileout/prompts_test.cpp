/*
 * Feeds scripted keys and lines to the overwrite question and checks the answer, the printed text,
 * the echo and the stored answer. The stored answer lives in PromptState: always and skip settle
 * later questions from it, while the other keys are asked for anew. Quit and the end of input do
 * not return but throw RunExit. Tests that loop over keys call SetUp themselves, since a stored
 * answer or leftover output would spoil the next round.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/messages.h"
#include "fileout/prompts.h"
#include "platform/platform.h"

namespace {

const std::string prompt = " [YNASRQ] Y\b";
const std::string choices = "\nYes, No, Always, Skip, Rename or Quit\a";
// The count of 1 holds because each test starts with messages reset and the abort itself adds the
// error.
const std::string abort_text =
    "\nquellbox: error - aborted, file may be corrupt.\nquellbox: found 1 errors\n";

class Prompts : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    messages = MessagesState{};
    prompts = PromptState{};
  }
  void keys(std::vector<int> k) { platform_fake.keys = std::move(k); }
  PromptState prompts;
};

// out is what the program prints and echo is what the key reader shows of the keys typed; the fake
// keeps the two apart. stored is the raw key, with its case kept.
struct KeyCase {
  std::vector<int> keys;
  int answer;
  std::string out;
  std::string echo;
  char stored;
};

TEST_F(Prompts, EachKeyOfTheTableGivesItsAnswer) {
  const std::vector<KeyCase> cases = {
      {{'y'}, AnswerOverwrite, prompt, "y", 'y'},
      {{'Y'}, AnswerOverwrite, prompt, "Y", 'Y'},
      {{13}, AnswerOverwrite, prompt, "\r", 13},
      {{'n'}, AnswerLeave, prompt, "n", 'n'},
      {{'N'}, AnswerLeave, prompt, "N", 'N'},
      {{27}, AnswerLeave, prompt, "\x1b", 27},
      {{'a'}, AnswerOverwrite, prompt, "a", 'a'},
      {{'A'}, AnswerOverwrite, prompt, "A", 'A'},
      {{'s'}, AnswerLeave, prompt, "s", 's'},
      {{'S'}, AnswerLeave, prompt, "S", 'S'},
      {{'r'}, AnswerRename, prompt, "r", 'r'},
      {{'R'}, AnswerRename, prompt, "R", 'R'},
      // An unknown key shows the choices and asks again.
      {{'x', 'y'}, AnswerOverwrite, prompt + choices + prompt, "xy", 'y'},
      // A cursor key arrives as 0: asked again, nothing echoed for it.
      {{0, 'n'}, AnswerLeave, prompt + choices + prompt, "n", 'n'},
      {{'?', 0, 'r'}, AnswerRename, prompt + choices + prompt + choices + prompt, "?r", 'r'},
  };
  for (const KeyCase &c : cases) {
    SetUp();
    keys(c.keys);
    SCOPED_TRACE(testing::PrintToString(c.keys));
    EXPECT_EQ(ask_overwrite(prompts), c.answer);
    EXPECT_EQ(platform_fake.out, c.out);
    EXPECT_EQ(platform_fake.echo, c.echo);
    EXPECT_EQ(prompts.overwrite_answer, c.stored);
    // Equal to the number of scripted keys: each was read and no further one was asked for.
    EXPECT_EQ(platform_fake.next_key, c.keys.size());
  }
}

TEST_F(Prompts, AlwaysSticksWithoutAsking) {
  keys({'a'});
  EXPECT_EQ(ask_overwrite(prompts), AnswerOverwrite);
  platform_fake.out.clear();
  EXPECT_EQ(ask_overwrite(prompts), AnswerOverwrite);
  EXPECT_EQ(ask_overwrite(prompts), AnswerOverwrite);
  EXPECT_EQ(platform_fake.out, "");
}

TEST_F(Prompts, SkipSticksAndSaysSkipped) {
  keys({'S'});
  EXPECT_EQ(ask_overwrite(prompts), AnswerLeave);
  platform_fake.out.clear();
  EXPECT_EQ(ask_overwrite(prompts), AnswerLeave);
  EXPECT_EQ(platform_fake.out, " skipped");
  // Still 1 after the second question, so that one was answered without reading a key.
  EXPECT_EQ(platform_fake.next_key, 1u);
}

TEST_F(Prompts, YesNoEnterRenameAndUnknownKeysDoNotStick) {
  for (int first : std::vector<int>{'y', 'n', 13, 27, 'r', 'x'}) {
    SetUp();
    // The second and third keys serve the first call when it starts with the unknown 'x', which
    // needs 'x', 'x', 'n' to finish. The other first keys finish it at once.
    keys({first, 'x', 'n', 'y'});
    ask_overwrite(prompts);
    platform_fake.out.clear();
    // The first call has used one key or three, so the position is set to the 'n'. A stored answer
    // that stuck would change the answer or the printed prompt.
    platform_fake.next_key = 2;
    EXPECT_EQ(ask_overwrite(prompts), AnswerLeave) << first;
    EXPECT_EQ(platform_fake.out, prompt) << first;
  }
}

TEST_F(Prompts, PresetAlwaysAnswersEveryPromptSilently) {
  prompts.overwrite_answer = 'a';
  EXPECT_EQ(ask_overwrite(prompts), AnswerOverwrite);
  EXPECT_EQ(platform_fake.out, "");
  EXPECT_EQ(platform_fake.next_key, 0u);
}

TEST_F(Prompts, QuitEndsTheRunThroughAbort) {
  for (int quit : std::vector<int>{'q', 'Q'}) {
    SetUp();
    keys({quit});
    try {
      ask_overwrite(prompts);
      FAIL() << "Quit returned";
    } catch (const RunExit &e) {
      EXPECT_EQ(e.status, 2);
    }
    EXPECT_EQ(platform_fake.out, prompt + abort_text);
    EXPECT_EQ(messages.error_count, 1);
  }
}

TEST_F(Prompts, EndOfInputIsQuitAndEchoesNothing) {
  // The unknown 'x' is echoed and asked about again; the -1 then stands for the end of input.
  keys({'x', -1});
  try {
    ask_overwrite(prompts);
    FAIL() << "end of input returned";
  } catch (const RunExit &e) {
    EXPECT_EQ(e.status, 2);
  }
  EXPECT_EQ(platform_fake.out, prompt + choices + prompt + abort_text);
  EXPECT_EQ(platform_fake.echo, "x");
}

TEST_F(Prompts, KeyReaderEchoesWhatItReturns) {
  // Four kinds of result: a plain key is returned and echoed, 0 is returned with no echo, 200
  // passes through as a positive value, and the end of input becomes 'q' without an echo. The echo
  // is therefore 'k' and the byte 0xC8, which is 200.
  keys({'k', 0, 200, -1});
  EXPECT_EQ(read_key_echoed(), 'k');
  EXPECT_EQ(read_key_echoed(), 0);
  EXPECT_EQ(read_key_echoed(), 200);
  EXPECT_EQ(read_key_echoed(), 'q');
  EXPECT_EQ(read_key_echoed(), 'q'); // and it stays at the end
  EXPECT_EQ(platform_fake.echo, std::string("k\xc8"));
}

TEST_F(Prompts, ReplyLineReplacesBufferOrLeavesItAtEnd) {
  platform_fake.lines = {"new.txt", ""};
  std::string buffer = "old.txt";
  EXPECT_TRUE(read_reply_line(buffer));
  EXPECT_EQ(buffer, "new.txt");
  // An empty line still counts as a reply: the result is true and the buffer is emptied. Only the
  // end of input gives false, and then the buffer keeps its text, which is how a failed rename
  // keeps the old name.
  EXPECT_TRUE(read_reply_line(buffer));
  EXPECT_EQ(buffer, "");
  buffer = "kept";
  EXPECT_FALSE(read_reply_line(buffer));
  EXPECT_EQ(buffer, "kept");
}

} // namespace
