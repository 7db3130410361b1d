/*
 * Opens output files for named archive members and checks what is printed, counted and left on
 * disk. Each test works in a temporary directory made the current one, so the relative names in
 * the tables resolve there. Keys and reply lines are scripted in platform_fake before the call,
 * and the text is read back from platform_fake.out afterwards. Most expectations compare that text
 * whole, so the order of messages is checked along with their wording. The error count in messages
 * tells a warning, which leaves it alone, from an error, which raises it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/messages.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "platform/platform.h"
#include "portable.h"

namespace fs = std::filesystem;

namespace {

// The text ends in the default letter and a backspace, which puts the cursor back on the Y; Enter
// is taken as yes in the table of answers below.
const std::string prompt = " [YNASRQ] Y\b";

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing with non-empty text also fails when the file is absent.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of the statement, so the whole text is in the file
// before the next step. A file already there is replaced, which lets a loop restore the same file
// for each row.
void put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

class FileCreate : public ::testing::Test {
protected:
  // platform_fake and messages outlive a single test, so output, keys and error counts must be
  // reset here or they would carry over into the next one.
  void SetUp() override {
    platform_reset_for_test();
    messages = MessagesState{};
    prompts = PromptState{};
    file_create = FileCreateState{};
    old_dir = fs::current_path();
    char pattern[] = "/tmp/qb-fileout-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::current_path(dir);
  }
  // The order matters: an open file may block removal on Windows, and the process must leave the
  // directory before it is deleted.
  void TearDown() override {
    close_output();
    fs::current_path(old_dir);
    fs::remove_all(dir);
  }
  // A negative handle means nothing is open. Setting it back to -1 lets open_and_write and
  // TearDown both call this without closing one handle twice.
  void close_output() {
    if (file_create.output_handle >= 0)
      file_close(file_create.output_handle);
    file_create.output_handle = -1;
  }
  // Runs open_output_file and writes `data` to what it opened.
  int open_and_write(const std::string &member, std::string &target,
                     const std::string &data = "new") {
    // target is passed by reference because a rename reply replaces it; the tests read it
    // afterwards to see which name was used in the end.
    int result = open_output_file(file_create, prompts, member, target);
    if (result == OpenOk) {
      EXPECT_GE(file_create.output_handle, 0);
      EXPECT_EQ(file_write(file_create.output_handle, data.data(), data.size()), data.size());
    }
    // Closed before returning, so the tests can read the file back or remove it straight away.
    close_output();
    return result;
  }
  fs::path old_dir;
  std::string dir;
  PromptState prompts;
  FileCreateState file_create;
};

TEST_F(FileCreate, DirectoryIsMadeOnceAndAgainWithWarning) {
  std::string name = "x/";
  EXPECT_EQ(make_one_directory(name), 0);
  // The name is changed in place: the caller's string loses its trailing slash, and the message
  // shows the shortened form.
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(fs::is_directory("x"));
  std::string again = "x";
  // A name that already exists still returns 0. It prints a warning after the usual line and
  // leaves error_count at 0.
  EXPECT_EQ(make_one_directory(again), 0);
  EXPECT_EQ(platform_fake.out, " Creating directory: x  Creating directory: x "
                               "\nquellbox: warning - duplicate directory name\n");
  EXPECT_EQ(messages.error_count, 0);
}

TEST_F(FileCreate, OnlyOneTrailingSlashIsRemoved) {
  std::string name = "y//";
  EXPECT_EQ(make_one_directory(name), 0);
  EXPECT_EQ(name, "y/");
  EXPECT_EQ(platform_fake.out, " Creating directory: y/ ");
}

TEST_F(FileCreate, DirectoryThatCannotBeMadeCountsAnError) {
  // "no/such" fails because its parent is not there and a single call makes one level only; the
  // empty name fails because it names nothing. The count is not reset between the two, so it ends
  // at 2.
  for (std::string name : {"no/such", ""}) {
    platform_fake.out.clear();
    EXPECT_EQ(make_one_directory(name), -1);
    EXPECT_EQ(platform_fake.out,
              " Creating directory: " + name + " \nquellbox: error - unable to create directory\n");
  }
  EXPECT_EQ(messages.error_count, 2);
}

TEST_F(FileCreate, NewFileWithSameOrOtherTargetName) {
  struct Case {
    std::string member, target, out;
  };
  // The " to " part appears only when the target differs from the member name.
  const std::vector<Case> cases = {
      {"a.txt", "a.txt", " Extracting a.txt "},
      {"long_name.text", "LONG_NAM.TEX", " Extracting long_name.text to LONG_NAM.TEX "},
      // The comparison is byte for byte.
      {"b.TXT", "b.txt", " Extracting b.TXT to b.txt "},
  };
  for (const Case &c : cases) {
    platform_fake.out.clear();
    std::string target = c.target;
    // The member name doubles as the data, so each file has its own content and a mix-up between
    // rows would show.
    EXPECT_EQ(open_and_write(c.member, target, c.member), OpenOk);
    EXPECT_EQ(platform_fake.out, c.out);
    EXPECT_EQ(slurp(c.target), c.member);
  }
  EXPECT_EQ(messages.error_count, 0);
}

#ifndef _WIN32 // file modes and the umask are POSIX's
TEST_F(FileCreate, NewFileIsReadableAndWritable) {
  // The mask is fixed so the result does not depend on who runs the suite: with 022, a file
  // created as 0666 comes out as 0644, the permissions expected below. It belongs to the whole
  // process and is put back before the check.
  mode_t old_mask = umask(022);
  std::string target = "perm.txt";
  EXPECT_EQ(open_and_write("perm.txt", target), OpenOk);
  umask(old_mask);
  EXPECT_EQ(fs::status("perm.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}
#endif

TEST_F(FileCreate, MissingDirectoriesAreMadePrefixByPrefix) {
  // d1 is made beforehand, so the first prefix gives the duplicate warning while d1/d2 and
  // d1/d2/d3 are new. The warning neither stops the walk nor counts as an error.
  fs::create_directory("d1");
  std::string target = "d1/d2/d3/f.txt";
  EXPECT_EQ(open_and_write("d1/d2/d3/f.txt", target, "deep"), OpenOk);
  EXPECT_EQ(platform_fake.out,
            " Extracting d1/d2/d3/f.txt "
            "- missing directory!\n Auto-creating directories for d1/d2/d3/f.txt\n"
            " Creating directory: d1 \nquellbox: warning - duplicate directory name\nOK\n"
            " Creating directory: d1/d2 OK\n"
            " Creating directory: d1/d2/d3 OK\n"
            " Directories created, extracting d1/d2/d3/f.txt ");
  EXPECT_EQ(slurp("d1/d2/d3/f.txt"), "deep");
  EXPECT_EQ(messages.error_count, 0);
}

const std::string duplicate = "\nquellbox: warning - duplicate directory name\n";
const std::string unable = "\nquellbox: error - unable to create directory\n";

// One row of the walk test. The names are relative to an empty directory made for that row, and
// lines holds only the part of the output that differs between rows.
struct WalkCase {
  const char *what;
  std::vector<std::string> dirs;                          // made before the call
  std::vector<std::string> files;                         // made before the call
  std::vector<std::pair<std::string, std::string>> links; // name, target
  std::string path;
  NameSource source;
  std::string lines; // between the opening lines and the closing one
  int errors;
  std::vector<std::string> made; // directories there afterwards
};

// Every prefix gets the line that a make-directory call of its own would
// give, those the walk passes over as existing directories included.
TEST_F(FileCreate, EveryPrefixIsReportedAsItsOwnMakeWouldReportIt) {
  const auto made = [](const std::string &name) { return " Creating directory: " + name + " "; };
  // OK follows the warning as well as a plain make. The rows with a file or a link in the way have
  // it after an error too, so it ends each prefix's line whatever the outcome.
  const auto dup = [&](const std::string &name) { return made(name) + duplicate + "OK\n"; };
  const auto fresh = [&](const std::string &name) { return made(name) + "OK\n"; };
  std::vector<WalkCase> cases = {
      {"none exists",
       {},
       {},
       {},
       "n1/n2/f",
       NameSource::Archive,
       fresh("n1") + fresh("n1/n2"),
       0,
       {"n1/n2"}},
      {"a sibling came first",
       {"package", "package/lib"},
       {},
       {},
       "package/dist/b.js",
       NameSource::Archive,
       dup("package") + fresh("package/dist"),
       0,
       {"package/dist"}},
      {"two of four exist",
       {"a", "a/b"},
       {},
       {},
       "a/b/c/d/f",
       NameSource::Archive,
       dup("a") + dup("a/b") + fresh("a/b/c") + fresh("a/b/c/d"),
       0,
       {"a/b/c/d"}},
      {"current directory",
       {},
       {},
       {},
       "./dir/f.txt",
       NameSource::Archive,
       dup(".") + fresh("./dir"),
       0,
       {"dir"}},
      {"current directory and one below",
       {"dir"},
       {},
       {},
       "./dir/sub/f",
       NameSource::Archive,
       dup(".") + dup("./dir") + fresh("./dir/sub"),
       0,
       {"dir/sub"}},
      // "a/" loses its one trailing '/' and names a.
      {"doubled slash",
       {"a"},
       {},
       {},
       "a//b/f",
       NameSource::Archive,
       dup("a") + dup("a") + fresh("a//b"),
       0,
       {"a/b"}},
      {"user's name",
       {"u"},
       {},
       {},
       "u/v/out",
       NameSource::User,
       dup("u") + fresh("u/v"),
       0,
       {"u/v"}},
      // A file exists at its name: "duplicate" as for any name that exists;
      // nothing below it can be made.
      {"a prefix that is a file",
       {"d"},
       {"d/f"},
       {},
       "d/f/sub/x.txt",
       NameSource::Archive,
       dup("d") + dup("d/f") + made("d/f/sub") + unable + "OK\n",
       1,
       {"d"}},
#ifndef _WIN32
      // An archive's name never leads through a link.
      {"a link to a directory",
       {"d", "real"},
       {},
       {{"d/link", "../real"}},
       "d/link/x/f",
       NameSource::Archive,
       dup("d") + dup("d/link") + made("d/link/x") + unable + "OK\n",
       1,
       {"d", "real"}},
      // A user's name does, as every program's.
      {"a user's link to a directory",
       {"d", "real"},
       {},
       {{"d/link", "../real"}},
       "d/link/x/f",
       NameSource::User,
       dup("d") + dup("d/link") + fresh("d/link/x"),
       0,
       {"real/x"}},
#endif
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a directory of its own, since names such as a and d come back in several rows
    // and must not exist from an earlier one.
    fs::path work = fs::path(dir) / "walk";
    fs::create_directory(work);
    fs::current_path(work);
    for (const std::string &d : c.dirs)
      fs::create_directory(d);
    for (const std::string &f : c.files)
      put(f, "plain");
#ifndef _WIN32
    for (const auto &[name, target] : c.links)
      ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
#endif
    platform_fake.out.clear();
    // The count starts again for each row, so errors is that row's own number and not a running
    // total.
    messages = MessagesState{};
    // The result is 0 even in the rows where a directory could not be made; there the failure
    // shows in the text and in error_count.
    EXPECT_EQ(make_parent_directories(c.path, c.source), 0);
    EXPECT_EQ(platform_fake.out, "- missing directory!\n Auto-creating directories for " + c.path +
                                     "\n" + c.lines + " Directories created, extracting " + c.path +
                                     " ");
    EXPECT_EQ(messages.error_count, c.errors);
    for (const std::string &d : c.made)
      EXPECT_TRUE(fs::is_directory(d)) << d;
    // An archive's name must not create anything behind the link, so real/x has to be absent. In
    // the rows without a link this holds trivially.
    if (c.source == NameSource::Archive) {
      EXPECT_FALSE(fs::exists("real/x"));
    }
    fs::current_path(dir);
    fs::remove_all(work);
  }
}

TEST_F(FileCreate, LongPathsAreHeldWhole) {
  std::string path;
  // Ten names of 5 characters and thirty of 6 make 230, and leaf.txt brings the path to 238, above
  // the 200 asserted below.
  for (int i = 0; i < 40; ++i)
    path += "dir" + std::to_string(i) + "/";
  path += "leaf.txt";
  ASSERT_GT(path.size(), 200u);
  std::string target = path;
  EXPECT_EQ(open_and_write(path, target, "long"), OpenOk);
  EXPECT_EQ(slurp(path), "long");
}

TEST_F(FileCreate, LeadingSlashGivesAnEmptyFirstPrefixThatFails) {
  std::string target = dir + "/sub/f.txt";
  // The same string is both member and target, so the extracting line has no " to " part.
  EXPECT_EQ(open_and_write(target, target, "abs"), OpenOk);
  // Cutting the path before its first slash leaves an empty name, which cannot be made. That is
  // the one error counted, and the walk still goes on to the real prefixes.
  std::string expected =
      " Extracting " + target + " - missing directory!\n Auto-creating directories for " + target +
      "\n Creating directory:  \nquellbox: error - unable to create directory\nOK\n";
  // Every prefix below the root exists except the last.
  std::string prefix;
  std::string rest = dir.substr(1);
  std::string::size_type from = 0;
  // Builds one expected line for each level of the temporary directory. For /tmp/x, rest is
  // "tmp/x": the slash at 3 gives /tmp, then no slash is found, substr takes everything and gives
  // /tmp/x, and the loop ends.
  while (true) {
    std::string::size_type slash = rest.find('/', from);
    prefix = "/" + rest.substr(0, slash);
    expected +=
        " Creating directory: " + prefix + " \nquellbox: warning - duplicate directory name\nOK\n";
    if (slash == std::string::npos)
      break;
    from = slash + 1;
  }
  expected +=
      " Creating directory: " + dir + "/sub OK\n Directories created, extracting " + target + " ";
  EXPECT_EQ(platform_fake.out, expected);
  EXPECT_EQ(slurp(target), "abs");
  EXPECT_EQ(messages.error_count, 1);
}

struct ExistingCase {
  const char *what;
  // The answer stored before the call; 0 stands for no answer yet, so the question is asked.
  char preset;
  std::vector<int> keys;
  int result;
  std::string out_after_question; // what follows "\nquellbox: file old.txt exists - overwrite"
  std::string content;            // of old.txt afterwards
};

TEST_F(FileCreate, ExistingFileIsOverwrittenOrLeftByTheAnswer) {
  // Key 13 is Enter and 27 is Escape. The two rows with a preset answer script no keys: 'a'
  // overwrites with no prompt, and 's' prints " skipped" in its place.
  const std::vector<ExistingCase> cases = {
      {"yes", 0, {'y'}, OpenOk, prompt + "\n Overwritig old.txt ", "new"},
      {"enter", 0, {13}, OpenOk, prompt + "\n Overwritig old.txt ", "new"},
      {"always before", 'a', {}, OpenOk, "\n Overwritig old.txt ", "new"},
      {"no", 0, {'n'}, OpenLeftOut, prompt + "\n Skipping old.txt ", "old content"},
      {"esc", 0, {27}, OpenLeftOut, prompt + "\n Skipping old.txt ", "old content"},
      {"skip before", 's', {}, OpenLeftOut, " skipped\n Skipping old.txt ", "old content"},
  };
  for (const ExistingCase &c : cases) {
    SCOPED_TRACE(c.what);
    platform_fake.out.clear();
    platform_fake.keys = c.keys;
    // The read position is kept in the fake, so it must go back to 0 along with each new list of
    // keys.
    platform_fake.next_key = 0;
    // Set for every row because an answer stays stored: an 'a' or 's' left from the row before
    // would settle this one without reading its key.
    prompts.overwrite_answer = c.preset;
    put("old.txt", "old content");
    std::string target = "old.txt";
    EXPECT_EQ(open_and_write("old.txt", target), c.result);
    EXPECT_EQ(platform_fake.out, " Extracting old.txt \nquellbox: file old.txt exists - overwrite" +
                                     c.out_after_question);
    EXPECT_EQ(slurp("old.txt"), c.content);
  }
  EXPECT_EQ(messages.error_count, 0);
}

TEST_F(FileCreate, RenameTriesAgainUnderTheNewName) {
  put("old.txt", "old content");
  put("taken.txt", "taken");
  // The first new name is also taken, so the question comes again. The second is free but lies in
  // a missing directory, so the retry has to go through directory creation as well.
  platform_fake.keys = {'r', 'r'};
  platform_fake.lines = {"taken.txt", "d/fresh.txt"};
  std::string target = "old.txt";
  EXPECT_EQ(open_and_write("member.txt", target, "data"), OpenOk);
  // The caller's target holds the name finally used, while the messages keep showing the member's
  // own name.
  EXPECT_EQ(target, "d/fresh.txt");
  EXPECT_EQ(
      platform_fake.out,
      " Extracting member.txt to old.txt \nquellbox: file old.txt exists - overwrite" + prompt +
          "\nEnter new name:"
          " Extracting member.txt to taken.txt \nquellbox: file taken.txt exists - overwrite" +
          prompt +
          "\nEnter new name:"
          " Extracting member.txt to d/fresh.txt - missing directory!\n"
          " Auto-creating directories for d/fresh.txt\n"
          " Creating directory: d OK\n Directories created, extracting d/fresh.txt ");
  EXPECT_EQ(slurp("d/fresh.txt"), "data");
  EXPECT_EQ(slurp("old.txt"), "old content");
  EXPECT_EQ(slurp("taken.txt"), "taken");
}

TEST_F(FileCreate, EmptyRenameReplyIsNotCreated) {
  put("old.txt", "old content");
  platform_fake.keys = {'r'};
  platform_fake.lines = {""};
  std::string target = "old.txt";
  // An empty line is a reply like any other, so the target becomes empty. It has no prefix to
  // make, hence no "Creating directory" line between the opening and closing text, and the file
  // still cannot be created, which counts the one error.
  EXPECT_EQ(open_and_write("old.txt", target), OpenLeftOut);
  EXPECT_EQ(target, "");
  EXPECT_EQ(platform_fake.out,
            " Extracting old.txt \nquellbox: file old.txt exists - overwrite" + prompt +
                "\nEnter new name: Extracting old.txt to  - missing directory!\n"
                " Auto-creating directories for \n Directories created, extracting  "
                "\nquellbox: error - can't create file, skipping  ");
  EXPECT_EQ(messages.error_count, 1);
}

TEST_F(FileCreate, RenameReplyAtEndOfInputAsksAboutTheSameFileAgain) {
  put("old.txt", "old content");
  // No reply line is scripted, so the name read fails and target stays old.txt. The same question
  // is then asked again, and the missing key ends the run with status 2.
  platform_fake.keys = {'r'}; // then the end of input, which is Quit
  std::string target = "old.txt";
  try {
    open_output_file(file_create, prompts, "old.txt", target);
    FAIL() << "returned";
  } catch (const RunExit &e) {
    EXPECT_EQ(e.status, 2);
  }
  const std::string asked =
      " Extracting old.txt \nquellbox: file old.txt exists - overwrite" + prompt;
  EXPECT_EQ(platform_fake.out,
            asked + "\nEnter new name:" + asked +
                "\nquellbox: error - aborted, file may be corrupt.\nquellbox: found 1 errors\n");
  EXPECT_EQ(slurp("old.txt"), "old content");
}

TEST_F(FileCreate, QuitLeavesTheExistingFileUntouched) {
  put("old.txt", "old content");
  platform_fake.keys = {'q'};
  std::string target = "old.txt";
  EXPECT_THROW(open_output_file(file_create, prompts, "old.txt", target), RunExit);
  // The old content is still there, so the question is settled before the file is opened for
  // writing, which would have emptied it.
  EXPECT_EQ(slurp("old.txt"), "old content");
}

// Existing as a directory is enough to bring up the question. The yes is accepted, but a directory
// cannot be opened as a file, so the member is skipped with one error.
TEST_F(FileCreate, DirectoryInTheWayCannotBeOverwritten) {
  fs::create_directory("d");
  platform_fake.keys = {'y'};
  std::string target = "d";
  EXPECT_EQ(open_and_write("d", target), OpenLeftOut);
  EXPECT_EQ(platform_fake.out,
            " Extracting d \nquellbox: file d exists - overwrite" + prompt +
                "\n Overwritig d \nquellbox: error - can't create file, skipping d ");
  EXPECT_EQ(messages.error_count, 1);
  EXPECT_TRUE(fs::is_directory("d"));
}

// f exists but is no directory, so no missing directory is reported and none is made; the output
// goes straight to the error.
TEST_F(FileCreate, FileUnderAPlainFileIsNotCreated) {
  put("f", "plain");
  std::string target = "f/x.txt";
  EXPECT_EQ(open_and_write("f/x.txt", target), OpenLeftOut);
  EXPECT_EQ(platform_fake.out,
            " Extracting f/x.txt \nquellbox: error - can't create file, skipping f/x.txt ");
  EXPECT_EQ(messages.error_count, 1);
}

TEST_F(FileCreate, ReadOnlyFileCannotBeOverwritten) {
  put("ro.txt", "keep");
  ASSERT_EQ(chmod("ro.txt", 0444), 0);
  // The superuser may write any file: act as an ordinary user for the test.
  bool dropped = false;
  if (geteuid() == 0) {
    // mkdtemp makes the directory for its owner alone, so it is opened up before the user changes;
    // otherwise ro.txt could not even be reached and the test would fail for another reason.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // Only the effective user changes. The real user stays root, which is what allows the switch
    // back after the call.
    ASSERT_EQ(seteuid(65534), 0);
    dropped = true;
  }
  // A stored 'a' answers the question without a key, so the refusal tested is the one from opening
  // the file.
  prompts.overwrite_answer = 'a';
  std::string target = "ro.txt";
  int result = open_output_file(file_create, prompts, "ro.txt", target);
  if (dropped) {
    // Switched back before the checks, so that reading the file, the chmod and the clean-up run
    // with the original rights.
    ASSERT_EQ(seteuid(0), 0);
  }
  EXPECT_EQ(result, OpenLeftOut);
  EXPECT_EQ(platform_fake.out,
            " Extracting ro.txt \nquellbox: file ro.txt exists - overwrite"
            "\n Overwritig ro.txt \nquellbox: error - can't create file, skipping ro.txt ");
  EXPECT_EQ(messages.error_count, 1);
  EXPECT_EQ(slurp("ro.txt"), "keep");
  chmod("ro.txt", 0644); // Windows removes no read-only file with its directory
}

} // namespace
