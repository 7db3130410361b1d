// The overwrite prompt, its sticky answers, and the console reads that the
// prompts use.
#pragma once

#include <string>

struct PromptState {
  // The last key each prompt read; -y presets both to 'a'.
  char overwrite_answer = 0;
  char bad_header_answer = 0;
};

// Answers of ask_overwrite.
enum OverwriteAnswer : int {
  AnswerLeave = 0,
  AnswerOverwrite = 1,
  AnswerRename = 2,
};

// 1 overwrite, 0 leave, 2 ask for another name. Quit does not return.
int ask_overwrite(PromptState &prompts);
// One key, echoed at the cursor. At the end of input the answer is Quit.
int read_key_echoed();
// One line into `buffer`; false (buffer unchanged) when nothing was read.
bool read_reply_line(std::string &buffer);
