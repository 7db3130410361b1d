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

// Writes files in a fresh temporary directory through the platform's file calls, leaves holes in
// them by skipping or by setting the length, and compares what is read back with zero bytes in
// place of the holes. Setup turns write-through off, so written bytes can wait in a buffer, and
// the order between that buffer and a following hole is part of what is tested. The platform fake
// is shared by the tests, so it is reset before and after each one.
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
    // The file goes first, since rmdir removes only an empty directory.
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
  // A skip of zero adds nothing, so this and the next skip leave a hole of 3 bytes.
  ASSERT_TRUE(file_skip(handle, 0));
  ASSERT_TRUE(file_skip(handle, 3));
  ASSERT_EQ(file_write(handle, "e", 1), 1u);
  // The end: a hole of 6 bytes, set by the length.
  ASSERT_TRUE(file_set_length(handle, 24));
  file_close(handle);
  // The data ends at 2 + 10 + 2 + 3 + 1 = 18, so the length of 24 adds the last 6 zero bytes.
  EXPECT_EQ(contents(), "ab" + std::string(10, '\0') + "cd" + std::string(3, '\0') + "e" +
                            std::string(6, '\0'));
}

TEST_F(FileHoles, LargeHoleTakesNoRoom) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  // 5 GiB does not fit in 32 bits, so an offset or length cut short would show in the size below.
  const std::uint64_t hole = std::uint64_t{5} << 30;
  ASSERT_TRUE(file_skip(handle, hole));
  ASSERT_EQ(file_write(handle, "end", 3), 3u);
  ASSERT_TRUE(file_set_length(handle, hole + 3));
  file_close(handle);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), hole + 3);
#ifndef _WIN32
  // The size would also be right for a file filled with zeros; the blocks, counted in units of 512
  // bytes, tell a real hole.
  EXPECT_LT(static_cast<long long>(info.st_blocks) * 512, 1LL << 20);
#endif
  std::ifstream in(path_, std::ios::binary);
  // Starts two bytes before the hole's end, so the five bytes read cross from zeros into data.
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
  // The buffered "ab" must go out before the hole, and only one byte fits, so the failure shows
  // here.
  EXPECT_FALSE(file_skip(handle, 10));
  // The failure stays with the handle: writing, setting the length and flushing fail as well.
  EXPECT_EQ(file_write(handle, "cd", 2), 0u);
  EXPECT_FALSE(file_set_length(handle, 20));
  EXPECT_FALSE(file_flush(handle));
  file_close(handle);
  EXPECT_EQ(contents(), "a");
}

// Reading a file back by its spans of data gives its contents, with only
// zero bytes left out, and a file of big holes has little data.
TEST_F(FileHoles, DataSpansHoldAllTheData) {
  const std::uint64_t hole = std::uint64_t{8} << 20;
  struct Layout {
    const char *what;
    bool hole_first, hole_last;
  };
  for (const Layout &layout :
       {Layout{"data at both ends", false, false}, Layout{"hole first", true, false},
        Layout{"hole last", false, true}, Layout{"holes at both ends", true, true}}) {
    std::remove(path_.c_str());
    int handle = file_create_exclusive(path_.c_str());
    ASSERT_GE(handle, 0);
    std::string want;
    auto put = [&](const std::string &bytes) {
      ASSERT_EQ(file_write(handle, bytes.data(), bytes.size()), bytes.size());
      want += bytes;
    };
    auto skip = [&] {
      ASSERT_TRUE(file_skip(handle, hole));
      want.append(hole, '\0');
    };
    if (layout.hole_first)
      skip();
    put("start");
    skip();
    put(std::string(70000, 'm'));
    if (layout.hole_last) {
      // No write follows this hole, so the length has to make it.
      want.append(hole, '\0');
      ASSERT_TRUE(file_set_length(handle, want.size()));
    }
    file_close(handle);

    int source = file_open_read(path_.c_str());
    ASSERT_GE(source, 0);
    std::string got;
    std::uint64_t at = 0;
    std::uint64_t data_bytes = 0;
    // Each turn asks for the next data from `at` on; the limit stops a search that no longer moves
    // forward.
    for (int spans = 0;; ++spans) {
      ASSERT_LT(spans, 1000) << layout.what;
      std::uint64_t start = 0, end = 0;
      ASSERT_TRUE(file_read_data_span(source, at, &start, &end)) << layout.what;
      ASSERT_GE(start, at) << layout.what;
      ASSERT_LE(start, end) << layout.what;
      got.append(static_cast<std::size_t>(start - at), '\0');
      // An empty span means no data is left, and it must stand at the file's full size.
      if (start == end) {
        EXPECT_EQ(start, want.size()) << layout.what;
        break;
      }
      std::string piece(static_cast<std::size_t>(end - start), '\0');
      ASSERT_EQ(file_read(source, piece.data(), piece.size()), piece.size()) << layout.what;
      got += piece;
      data_bytes += piece.size();
      at = end;
    }
    file_close_read(source);
    EXPECT_TRUE(got == want) << layout.what;
#ifndef _WIN32
    // The data is 70005 bytes; the limit leaves room for spans rounded to blocks but not for one 8
    // MiB hole.
    EXPECT_LT(data_bytes, std::uint64_t{1} << 20) << layout.what;
#endif
  }
}

TEST_F(FileHoles, BadHandleFails) {
  EXPECT_FALSE(file_skip(-1, 1));
  EXPECT_FALSE(file_set_length(-1, 1));
  std::uint64_t start = 0, end = 0;
  EXPECT_FALSE(file_read_data_span(-1, 0, &start, &end));
}

} // namespace
