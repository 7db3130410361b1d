// Creating directories and output files, never overwriting silently.
#pragma once

#include <string>

#include "platform/files.h"

struct FileCreateState {
  int output_handle = -1; // the file opened last; negative when none
};

#include "fileout/prompts.h"

// Results of open_output_file.
enum OpenResult : int {
  OpenOk = 0,      // output_handle holds an open file to write
  OpenLeftOut = 1, // skipped by the user, or the file was not created
};

// 0 created or exists already, -1 not created. May remove one trailing '/'.
int make_one_directory(std::string &name, NameSource source = NameSource::Archive);
// Creates every directory named by the '/'-separated prefixes of `path`,
// in order, each reported as make_one_directory reports it (an existing
// one with the duplicate warning); the missing ones are made from the
// deepest one that exists.
int make_parent_directories(const std::string &path, NameSource source = NameSource::Archive);
// " Extracting MEMBER " and, when the file goes under another name, "to NAME ".
void print_extracting_line(const std::string &member_name, const std::string &target_name);
// The dialogue over a name that exists already: the question, then either
// the rename question (AnswerRename: target_name holds the typed name, which
// is the user's from then on, so `source` becomes NameSource::User; a reply
// that reads nothing keeps both) or the line that says the file is skipped
// (AnswerLeave) or overwritten (AnswerOverwrite). Quit does not return.
int ask_about_existing_file(PromptState &prompts, std::string &target_name, NameSource &source);
// 0 when output_handle holds an open file, 1 when the member is left out.
// A rename reply replaces target_name, and is a name of the user's. `source` says whose the name
// is: an archive member's, or the output name the user gave (see platform/files.h). The file goes
// into `files`; an existing one is asked about with `prompts`.
int open_output_file(FileCreateState &files, PromptState &prompts, const std::string &member_name,
                     std::string &target_name, NameSource source = NameSource::Archive);
