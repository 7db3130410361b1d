// How output names are resolved and what an overwrite does to what stands
// at a name: links are never followed, special files and second names are
// replaced, the archive is never opened for writing. Each case runs with the
// kernel's walk and with the walk done one component at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

class FilePaths : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    platform_reset_for_test();
    platform_fake.walk_paths_by_hand = GetParam();
    char pattern[] = "/tmp/qb-paths-XXXXXX";
    base_ = mkdtemp(pattern);
    ASSERT_EQ(mkdir((base_ + "/work").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0777), 0);
    put(base_ + "/outside/victim", "precious");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_cwd_ = here;
    ASSERT_EQ(chdir((base_ + "/work").c_str()), 0);
  }
  void TearDown() override {
    platform_reset_for_test();
    EXPECT_EQ(read(base_ + "/outside/victim"), "precious");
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
    struct stat info {};
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
  }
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
  EXPECT_EQ(file_create_exclusive("missing/f"), -1);
  EXPECT_EQ(file_last_error(), FileErrorNotFound);
}

TEST_P(FilePaths, OverwritingReplacesWhatMustNotBeWrittenThrough) {
  ASSERT_EQ(symlink("../outside/victim", "link"), 0);
  ASSERT_EQ(symlink("../outside/none", "dangling"), 0);
  put("first", "shared contents");
  ASSERT_EQ(link("first", "second"), 0);
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  for (const char *name : {"link", "dangling", "second", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_create_exclusive(name), -1);
    EXPECT_EQ(file_last_error(), FileErrorExists);
    write_and_close(file_reopen_truncate(name), "new");
    EXPECT_TRUE(is_regular_single(name));
    EXPECT_EQ(read(name), "new");
  }
  EXPECT_EQ(read("first"), "shared contents");
  EXPECT_EQ(access((base_ + "/outside/none").c_str(), F_OK), -1);
}

TEST_P(FilePaths, AReplacedFileHoldsNothingOldAndKeepsItsPermissions) {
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

INSTANTIATE_TEST_SUITE_P(Walks, FilePaths, ::testing::Values(false, true),
                         [](const auto &test) { return test.param ? "ByHand" : "ByKernel"; });

} // namespace
