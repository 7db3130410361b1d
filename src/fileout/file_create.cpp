#include "fileout/file_create.h"

#include "common/messages.h"
#include "fileout/prompts.h"
#include "platform/platform.h"

int make_one_directory(std::string &name, NameSource source) {
  // Tar directory members carry a trailing '/'; only one is taken off.
  if (!name.empty() && name.back() == '/')
    name.pop_back();
  con_printf(" Creating directory: %s ", printable(name).c_str());
  if (dir_make(name.c_str(), source) != 0) {
    // The make-directory call answers "access denied" for a name that exists.
    if (file_last_error() == FileErrorAccessDenied) {
      con_printf("\nquellbox: warning - duplicate directory name\n");
      return 0;
    }
    con_printf("\nquellbox: error - unable to create directory\n");
    ++messages.error_count;
    return -1;
  }
  return 0;
}

int make_parent_directories(const std::string &path, NameSource source) {
  // Continues the open " Extracting %s " line.
  con_printf("- missing directory!\n Auto-creating directories for %s\n", printable(path).c_str());
  std::string::size_type last_slash = path.rfind('/');
  if (last_slash != std::string::npos) {
    // The directories that exist are walked once and passed over, so a deep
    // tree costs one walk per member, not one per prefix; only the missing
    // ones are made and reported. A name from the root is walked from its
    // start.
    std::size_t reached = dir_walk_begin(path.c_str(), source);
    std::string::size_type from = reached == dir_walk_none ? 0 : reached + 1;
    for (std::string::size_type pos = from; pos <= last_slash; ++pos) {
      if (path[pos] != '/')
        continue;
      // Each prefix up to (not including) a '/' names one directory; a
      // leading '/' gives an empty prefix, which simply fails.
      std::string prefix = path.substr(0, pos);
      make_one_directory(prefix, source);
      con_printf("OK\n");
    }
    dir_walk_end();
  }
  con_printf(" Directories created, extracting %s ", printable(path).c_str());
  return 0;
}

void print_extracting_line(const std::string &member_name, const std::string &target_name) {
  con_printf(" Extracting %s ", printable(member_name).c_str());
  if (target_name != member_name)
    con_printf("to %s ", printable(target_name).c_str());
}

int ask_about_existing_file(PromptState &prompts, std::string &target_name, NameSource &source) {
  con_printf("\nquellbox: file %s exists - overwrite", printable(target_name).c_str());
  int answer = ask_overwrite(prompts);
  if (answer == AnswerRename) {
    con_printf("\nEnter new name:");
    // A typed name is the user's own path, whatever the name it replaces.
    if (read_reply_line(target_name))
      source = NameSource::User;
    return AnswerRename;
  }
  // "Overwritig" is spelt so on purpose: the message as users' scripts know it.
  con_printf(answer == AnswerLeave ? "\n Skipping %s " : "\n Overwritig %s ",
             printable(target_name).c_str());
  return answer;
}

int open_output_file(FileCreateState &files, PromptState &prompts, const std::string &member_name,
                     std::string &target_name, NameSource source) {
  // Each rename reply starts the whole attempt afresh under the new name.
  for (;;) {
    print_extracting_line(member_name, target_name);

    files.output_handle = file_create_exclusive(target_name.c_str(), source);
    if (files.output_handle < 0 && file_last_error() == FileErrorNotFound) {
      // Once per attempt: a second "not found" means the file is not made.
      make_parent_directories(target_name, source);
      files.output_handle = file_create_exclusive(target_name.c_str(), source);
    }

    if (files.output_handle < 0 && file_last_error() == FileErrorExists) {
      int answer = ask_about_existing_file(prompts, target_name, source);
      if (answer == AnswerRename)
        continue;
      if (answer == AnswerLeave)
        return OpenLeftOut;
      files.output_handle = file_reopen_truncate(target_name.c_str(), source);
    }

    if (files.output_handle >= 0)
      return OpenOk;
    con_printf("\nquellbox: error - can't create file, skipping %s ",
               printable(target_name).c_str());
    ++messages.error_count;
    return OpenLeftOut;
  }
}
