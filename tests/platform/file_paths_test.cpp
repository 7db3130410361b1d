// How output names are resolved and what an overwrite does to what stands
// at a name: links are never followed, special files and second names are
// replaced, the archive is never opened for writing. Each case runs with the
// kernel's walk and with the walk done one component at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// Runs the file and directory calls in a small tree, with the working directory in work and a
// victim file in outside, which links made by the tests lead to. Names passed without a source
// must not reach outside through a link, while names marked as the user's may. Teardown reads the
// victim again, so a write that slips through fails the test even if its own checks pass. The
// parameter picks one of two ways to walk a path, and both must give the same results.
class FilePaths : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    platform_reset_for_test();
    // Set after the reset, so that the reset cannot undo the choice.
    platform_fake.walk_paths_by_hand = GetParam();
    char pattern[] = "/tmp/qb-paths-XXXXXX";
    base_ = mkdtemp(pattern);
    ASSERT_EQ(mkdir((base_ + "/work").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0777), 0);
    put(base_ + "/outside/victim", "precious");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_cwd_ = here;
    // From here on relative names land in work, and ../outside is the victim's directory.
    ASSERT_EQ(chdir((base_ + "/work").c_str()), 0);
  }
  void TearDown() override {
    platform_reset_for_test();
    EXPECT_EQ(read(base_ + "/outside/victim"), "precious");
    // Goes back before the tree is removed: the next setup calls getcwd, which fails in a
    // directory that no longer exists.
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string command = "rm -rf '" + base_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  static void put(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool is_regular_single(const char *path) {
    // lstat looks at the name itself, so a link fails the test for a regular file, and a link
    // count of 1 means no second name shares the contents.
    struct stat info {};
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
  }
  // Checks the handle itself, so callers can pass the result of an open straight in.
  static void write_and_close(int handle, const std::string &text) {
    ASSERT_GE(handle, 0);
    ASSERT_EQ(file_write(handle, text.data(), text.size()), text.size());
    file_close(handle);
  }
  std::string base_;
  std::string old_cwd_;
};

TEST_P(FilePaths, NoLinkInThePathIsFollowed) {
  ASSERT_EQ(symlink("../outside", "sub"), 0);
  ASSERT_EQ(mkdir("real", 0777), 0);
  ASSERT_EQ(symlink("../outside", "real/inner"), 0);
  // The link is the first component in sub and a later one in real/inner. Behind it the target may
  // exist (victim), be missing (new) or lack its directory (deep/x), yet creating gives the same
  // error each time.
  for (const char *name : {"sub/new", "sub/victim", "real/inner/new", "sub/deep/x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_create_exclusive(name), -1);
    EXPECT_EQ(file_last_error(), FileErrorOther);
    EXPECT_EQ(file_reopen_truncate(name), -1);
    EXPECT_EQ(dir_make(name), -1);
    EXPECT_EQ(file_last_error(), FileErrorOther);
  }
  // The link itself exists: a directory or a file of its name is refused as existing.
  EXPECT_EQ(dir_make("sub"), -1);
  EXPECT_EQ(file_last_error(), FileErrorAccessDenied);
  EXPECT_EQ(file_create_exclusive("sub"), -1);
  EXPECT_EQ(file_last_error(), FileErrorExists);
  // Below real directories everything works, doubled slashes and "./" included.
  EXPECT_EQ(dir_make("real/d/"), 0);
  write_and_close(file_create_exclusive("real//d/./f"), "made");
  EXPECT_EQ(read("real/d/f"), "made");
  // A missing directory has its own error, which tells it apart from a link in the path.
  EXPECT_EQ(file_create_exclusive("missing/f"), -1);
  EXPECT_EQ(file_last_error(), FileErrorNotFound);
}

TEST_P(FilePaths, OverwritingReplacesWhatMustNotBeWrittenThrough) {
  ASSERT_EQ(symlink("../outside/victim", "link"), 0);
  ASSERT_EQ(symlink("../outside/none", "dangling"), 0);
  put("first", "shared contents");
  ASSERT_EQ(link("first", "second"), 0);
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  // A plain truncating open would go through each of these: link would change the victim, dangling
  // would create outside/none, second would change first, and fifo would wait for a reader.
  for (const char *name : {"link", "dangling", "second", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_create_exclusive(name), -1);
    EXPECT_EQ(file_last_error(), FileErrorExists);
    write_and_close(file_reopen_truncate(name), "new");
    EXPECT_TRUE(is_regular_single(name));
    EXPECT_EQ(read(name), "new");
  }
  // The replacement parts second from first, which keeps the old contents, and the dangling link's
  // target was not created.
  EXPECT_EQ(read("first"), "shared contents");
  EXPECT_EQ(access((base_ + "/outside/none").c_str(), F_OK), -1);
}

TEST_P(FilePaths, AReplacedFileHoldsNothingOldAndKeepsItsPermissions) {
  // Far longer than the new text, so any old bytes left behind would show after it.
  put("file", std::string(100000, 'o'));
  chmod("file", 0640);
  struct stat before {};
  ASSERT_EQ(stat("file", &before), 0);
  int handle = file_reopen_truncate("file");
  ASSERT_GE(handle, 0);
  EXPECT_EQ(read("file"), ""); // nothing of the old contents, before any write
  write_and_close(handle, "short");
  struct stat after {};
  ASSERT_EQ(stat("file", &after), 0);
  // The mask drops the file type and keeps the permission bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(read("file"), "short");
  mkdir("dir", 0777);
  EXPECT_EQ(file_reopen_truncate("dir"), -1);
  EXPECT_EQ(file_last_error(), FileErrorOther);
}

TEST_P(FilePaths, TheArchiveIsNeverOpenedForWriting) {
  put("a.tar", "archive bytes");
  ASSERT_EQ(link("a.tar", "b.tar"), 0);
  ASSERT_EQ(symlink("a.tar", "c.tar"), 0);
  ASSERT_TRUE(in_open("a.tar"));
  // b.tar is a hard link to the open archive, so comparing names would not find it. Other files
  // with a second name are replaced, but this one is refused.
  for (const char *name : {"a.tar", "b.tar"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_reopen_truncate(name), -1);
    EXPECT_EQ(file_last_error(), FileErrorOther);
  }
  // A link to it is replaced, which leaves the archive as it is.
  write_and_close(file_reopen_truncate("c.tar"), "new");
  EXPECT_EQ(read("a.tar"), "archive bytes");
  EXPECT_EQ(read("b.tar"), "archive bytes");
}

TEST_P(FilePaths, AReplacementLeavesNoPassingNameAndNoWiderMode) {
  put("private", "old secret");
  chmod("private", 0600);
  // With no mask a new file keeps the full mode it is created with, so the 0600 below cannot be
  // owed to the umask.
  mode_t old_mask = umask(0);
  for (int i = 0; i < 50; ++i)
    write_and_close(file_reopen_truncate("private"), "new secret");
  umask(old_mask);
  struct stat after {};
  ASSERT_EQ(stat("private", &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(read("private"), "new secret");
  std::string listing;
  for (const auto &entry : std::filesystem::directory_iterator("."))
    listing += entry.path().filename().string() + " ";
  // A temporary name left by any of the 50 replacements would appear here.
  EXPECT_EQ(listing, "private ");
}

// A user's output name is written as the system resolves it: the link and
// the FIFO stay, what they lead to gets the data.
TEST_P(FilePaths, AUsersNameIsFollowedAndWrittenInto) {
  ASSERT_EQ(symlink("../outside/victim", "link"), 0);
  ASSERT_EQ(symlink("../outside/fresh", "dangling"), 0);
  ASSERT_EQ(symlink("../outside", "dirlink"), 0);
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  // O_NONBLOCK lets the open return with no writer yet. The reader must exist before the FIFO is
  // opened for writing, and it keeps the written bytes in the pipe until they are read below.
  int reader = open("fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const char *name : {"link", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    // Even for a user's name, exclusive creation refuses a link, including one whose target is
    // missing.
    EXPECT_EQ(file_create_exclusive(name, NameSource::User), -1);
    EXPECT_EQ(file_last_error(), FileErrorExists);
  }
  write_and_close(file_reopen_truncate("fifo", NameSource::User), "through the pipe");
  char got[64] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 16);
  EXPECT_EQ(std::string(got), "through the pipe");
  close(reader);
  struct stat info {};
  ASSERT_EQ(lstat("fifo", &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // Here the link is in the directory part, which is followed for a user's name.
  write_and_close(file_create_exclusive("dirlink/made", NameSource::User), "made");
  EXPECT_EQ(read(base_ + "/outside/made"), "made");
  ASSERT_EQ(unlink((base_ + "/outside/made").c_str()), 0);
  write_and_close(file_reopen_truncate("dangling", NameSource::User), "fresh");
  EXPECT_EQ(read(base_ + "/outside/fresh"), "fresh");
  ASSERT_EQ(unlink((base_ + "/outside/fresh").c_str()), 0);
  // The victim is written by the user's own wish; the teardown wants it back.
  write_and_close(file_reopen_truncate("link", NameSource::User), "replaced");
  EXPECT_EQ(read(base_ + "/outside/victim"), "replaced");
  // lstat shows that the link still stands, so the write went into its target.
  ASSERT_EQ(lstat("link", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  put(base_ + "/outside/victim", "precious");
  ASSERT_EQ(mkdir("dir", 0777), 0);
  EXPECT_EQ(file_reopen_truncate("dir", NameSource::User), -1);
  EXPECT_EQ(dir_make("dirlink/newdir", NameSource::User), 0);
  ASSERT_EQ(rmdir((base_ + "/outside/newdir").c_str()), 0);
}

TEST_P(FilePaths, TheDirectoryWalkStopsAtTheFirstMissingOrLinkedDirectory) {
  ASSERT_EQ(mkdir("a", 0777), 0);
  ASSERT_EQ(mkdir("a/b", 0777), 0);
  // The target is resolved from a, where the link stands, so it takes two steps up to reach
  // outside.
  ASSERT_EQ(symlink("../../outside", "a/l"), 0);
  struct Case {
    const char *path;
    NameSource source;
    std::size_t reached;
  };
  // The value is the length of the path up to the last directory reached. With only a/b present,
  // a/b/c/d/f gives 3, and a//b/f gives 4 as both slashes count. For a/l/f an archive name stops
  // before the link at 1, while a user's name follows it to 3. A missing first directory, a bare
  // file name and the absolute path give dir_walk_none.
  const Case cases[] = {
      {"a/b/c/d/f", NameSource::Archive, 3},       {"a//b/f", NameSource::Archive, 4},
      {"x/f", NameSource::Archive, dir_walk_none}, {"f", NameSource::Archive, dir_walk_none},
      {"a/l/f", NameSource::Archive, 1},           {"a/l/f", NameSource::User, 3},
      {"/tmp/f", NameSource::User, dir_walk_none},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dir_walk_begin(c.path, c.source), c.reached);
    // Called even when nothing was reached, so that no walk is left open for the next case.
    dir_walk_end();
  }
  // Inside the walk each further directory is made where the walk stands.
  ASSERT_EQ(dir_walk_begin("a/b/c/d/f"), 3u);
  EXPECT_EQ(dir_make("a/b/c"), 0);
  EXPECT_EQ(dir_make("a/b/c/d"), 0);
  EXPECT_EQ(dir_make("a/b/c/d"), -1);
  EXPECT_EQ(file_last_error(), FileErrorAccessDenied);
  dir_walk_end();
  struct stat info {};
  EXPECT_EQ(lstat("a/b/c/d", &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  ASSERT_EQ(dir_walk_begin("a/l/x/f"), 1u);
  // The walk stands in a. The link itself counts as an existing name, while a/l/x would have to
  // pass through it and gets the other error.
  EXPECT_EQ(dir_make("a/l"), -1);
  EXPECT_EQ(file_last_error(), FileErrorAccessDenied);
  EXPECT_EQ(dir_make("a/l/x"), -1);
  EXPECT_EQ(file_last_error(), FileErrorOther);
  dir_walk_end();
}

// Runs the whole suite twice, with names such as Walks/FilePaths.NoLinkInThePathIsFollowed/ByHand.
INSTANTIATE_TEST_SUITE_P(Walks, FilePaths, ::testing::Values(false, true),
                         [](const auto &test) { return test.param ? "ByHand" : "ByKernel"; });

} // namespace
