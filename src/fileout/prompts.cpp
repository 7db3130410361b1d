// STUB
#include "fileout/prompts.h"
PromptState prompts;
int ask_overwrite() { return 0; }
int read_key_echoed() { return 'q'; }
bool read_reply_line(std::string &) { return false; }
