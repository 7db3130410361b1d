#include "fileout/prompts.h"

#include "common/messages.h"
#include "platform/platform.h"

namespace {
// Key codes as the console delivers them.
constexpr int key_unaccepted = 0; // a cursor or function key
constexpr int key_enter = 13;
constexpr int key_escape = 27;
constexpr int key_end_of_input = -1;
} // namespace

int ask_overwrite(PromptState &prompts) {
  // Always and Skip stick until another key replaces them.
  switch (prompts.overwrite_answer) {
  case 'a':
  case 'A':
    return AnswerOverwrite;
  case 's':
  case 'S':
    con_printf(" skipped");
    return AnswerLeave;
  default:
    break;
  }
  for (;;) {
    // The backspace leaves the cursor on the default letter, so the echoed
    // key covers it.
    con_printf(" [YNASRQ] Y\b");
    int key = read_key_echoed();
    prompts.overwrite_answer = static_cast<char>(key);
    switch (key) {
    case 'y':
    case 'Y':
    case key_enter:
    case 'a':
    case 'A':
      return AnswerOverwrite;
    case 'n':
    case 'N':
    case key_escape:
    case 's':
    case 'S':
      return AnswerLeave;
    case 'r':
    case 'R':
      return AnswerRename;
    case 'q':
    case 'Q':
      abort_run();
    default:
      con_printf("\nYes, No, Always, Skip, Rename or Quit\a");
      break;
    }
  }
}

int read_key_echoed() {
  int key = con_read_key();
  // With no more input nobody can answer: stop rather than ask for ever.
  if (key == key_end_of_input)
    return 'q';
  if (key != key_unaccepted)
    con_echo_key(key);
  return key;
}

bool read_reply_line(std::string &buffer) {
  return con_read_line(buffer);
}
