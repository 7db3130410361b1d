#include "fileout/file_create.h"

#include "common/messages.h"
#include "fileout/prompts.h"
#include "platform/platform.h"

namespace {

// make_one_directory, where `known_to_exist` says that the caller has just
// found the name to be a directory: the line is then the one that the
// make-directory call's "exists" answer gives, without asking the system
// again.
int make_directory(std::string &name, NameSource source, bool known_to_exist) {
  // Tar directory members carry a trailing '/'; only one is taken off.
  if (!name.empty() && name.back() == '/')
    name.pop_back();
  con_printf(" Creating directory: %s ", printable(name).c_str());
  int error = FileErrorNone;
  if (known_to_exist)
    error = FileErrorAccessDenied;
  else if (dir_make(name.c_str(), source) != 0)
    error = file_last_error();
  if (error == FileErrorNone)
    return 0;
  // The make-directory call answers "access denied" for a name that exists.
  if (error == FileErrorAccessDenied) {
    con_printf("\nquellbox: warning - duplicate directory name\n");
    return 0;
  }
  con_printf("\nquellbox: error - unable to create directory\n");
  ++messages.error_count;
  return -1;
}

} // namespace

int make_one_directory(std::string &name, NameSource source) {
  return make_directory(name, source, false);
}

int make_parent_directories(const std::string &path, NameSource source) {
  // Continues the open " Extracting %s " line.
  con_printf("- missing directory!\n Auto-creating directories for %s\n", printable(path).c_str());
  std::string::size_type last_slash = path.rfind('/');
  if (last_slash != std::string::npos) {
    // Every prefix gets its line, but the directories that exist are
    // walked once, not asked about one by one from the start of the path,
    // so that a deep tree costs each member time in proportion to the
    // lines it prints; the missing ones are made from the deepest that
    // exists. A name from the root is made prefix by prefix.
    std::size_t reached = dir_walk_begin(path.c_str(), source);
    for (std::string::size_type pos = 0; pos <= last_slash; ++pos) {
      if (path[pos] != '/')
        continue;
      // Each prefix up to (not including) a '/' names one directory; a
      // leading '/' gives an empty prefix, which simply fails.
      std::string prefix = path.substr(0, pos);
      make_directory(prefix, source, reached != dir_walk_none && pos <= reached);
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
