// The archive stream reaches bytes beyond 4 GiB on every host, 32-bit ones
// included: a sparse file with marks at such offsets, found by seeking.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

static_assert(sizeof(off_t) >= 8, "file offsets must be 64-bit on every host");

constexpr long long kGiB = 1LL << 30;

TEST(LargeOffset, SeeksAndReadsPastFourGigabytes) {
  platform_reset_for_test();
  char pattern[] = "/tmp/qb-large-XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  std::string path = pattern;
  // (offset, byte): across 2 GiB and 4 GiB, where 32-bit offsets wrap.
  const struct {
    long long offset;
    unsigned char byte;
  } marks[] = {{100, 'a'}, {2 * kGiB + 3, 'b'}, {4 * kGiB + 5, 'c'}, {5 * kGiB + 7, 'd'}};
  // Written with the 64-bit call whatever off_t is, so that only the
  // stream's own offsets are under test.
  bool written = true;
  for (const auto &m : marks)
    written = written && pwrite64(fd, &m.byte, 1, static_cast<off64_t>(m.offset)) == 1;
  close(fd);
  if (!written) {
    std::remove(path.c_str());
    GTEST_SKIP() << "this file system takes no sparse file of 5 GiB";
  }

  ASSERT_TRUE(in_open(path.c_str()));
  for (const auto &m : marks) {
    SCOPED_TRACE(m.offset);
    EXPECT_EQ(in_seek(m.offset, false), 0);
    EXPECT_EQ(in_getc(), m.byte);
    EXPECT_EQ(in_getc(), m.offset == 5 * kGiB + 7 ? stream_eof : 0);
  }
  // Relative steps over the same distances, back and forth.
  EXPECT_EQ(in_seek(4 * kGiB + 5, false), 0);
  EXPECT_EQ(in_seek(kGiB + 2, true), 0);
  EXPECT_EQ(in_getc(), 'd');
  EXPECT_EQ(in_seek(-(3 * kGiB + 5), true), 0);
  EXPECT_EQ(in_getc(), 'b');
  in_open_memory("", 0); // closes the file
  std::remove(path.c_str());
}

} // namespace
