// Holes in output files: bytes passed over read as zero bytes, bytes
// buffered before a hole land in front of it, and a short write before a
// hole is reported by the hole.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "portable.h"

namespace {

class FileHoles : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    platform_fake.write_through = false; // the buffer as a run has it
    char pattern[] = "/tmp/qb-holes-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/out.bin";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
    platform_reset_for_test();
  }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string dir_;
  std::string path_;
};

TEST_F(FileHoles, PassedOverBytesReadAsZeroBytes) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  ASSERT_EQ(file_write(handle, "ab", 2), 2u);
  ASSERT_TRUE(file_skip(handle, 10));
  ASSERT_EQ(file_write(handle, "cd", 2), 2u);
  ASSERT_TRUE(file_skip(handle, 0));
  ASSERT_TRUE(file_skip(handle, 3));
  ASSERT_EQ(file_write(handle, "e", 1), 1u);
  // The end: a hole of 6 bytes, set by the length.
  ASSERT_TRUE(file_set_length(handle, 24));
  file_close(handle);
  EXPECT_EQ(contents(), "ab" + std::string(10, '\0') + "cd" + std::string(3, '\0') + "e" +
                            std::string(6, '\0'));
}

TEST_F(FileHoles, LargeHoleTakesNoRoom) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  const std::uint64_t hole = std::uint64_t{5} << 30;
  ASSERT_TRUE(file_skip(handle, hole));
  ASSERT_EQ(file_write(handle, "end", 3), 3u);
  ASSERT_TRUE(file_set_length(handle, hole + 3));
  file_close(handle);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), hole + 3);
#ifndef _WIN32
  EXPECT_LT(static_cast<long long>(info.st_blocks) * 512, 1LL << 20);
#endif
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(hole - 2));
  std::string tail(5, 'x');
  in.read(tail.data(), 5);
  EXPECT_EQ(tail, std::string(2, '\0') + "end");
}

TEST_F(FileHoles, ShortWriteBeforeAHoleIsReportedByIt) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  platform_fake.fail_write_after = 1;         // a disk with room for one byte
  ASSERT_EQ(file_write(handle, "ab", 2), 2u); // buffered
  EXPECT_FALSE(file_skip(handle, 10));
  EXPECT_EQ(file_write(handle, "cd", 2), 0u);
  EXPECT_FALSE(file_set_length(handle, 20));
  EXPECT_FALSE(file_flush(handle));
  file_close(handle);
  EXPECT_EQ(contents(), "a");
}

TEST_F(FileHoles, BadHandleFails) {
  EXPECT_FALSE(file_skip(-1, 1));
  EXPECT_FALSE(file_set_length(-1, 1));
}

} // namespace
