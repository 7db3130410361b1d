// Buffered output files: bytes reach the file by the time it is flushed,
// stamped or closed, and a short write is reported by file_flush.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "portable.h"

namespace {

// Drives the buffered file calls through one output file and compares the bytes and modification
// time found on disk with what was asked for. Each test gets a new temporary directory from SetUp
// and works on the single path_ in it, while contents() reads the file back through a separate
// stream, so bytes still held in the buffer do not show. A test creates or reopens the file,
// writes, then flushes, stamps, closes or ends the run before it looks. SetUp turns write-through
// off in the shared platform_fake after the reset, so a later reset would need it set again.
class FileWrite : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    platform_fake.write_through = false;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qb-write-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/out.bin";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string dir_;
  std::string path_;
};

TEST_F(FileWrite, BytesArriveWhenTheFileIsFlushedOrClosed) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  std::string piece(2048, 'x');
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(file_write(handle, piece.data(), piece.size()), piece.size());
  // Three pieces of 2048 bytes make 6144, and all of them must be visible while the handle is
  // still open.
  EXPECT_TRUE(file_flush(handle));
  EXPECT_EQ(contents().size(), 3u * 2048u);
  ASSERT_EQ(file_write(handle, "tail", 4), 4u);
  file_close(handle);
  EXPECT_EQ(contents(), std::string(std::size_t{3} * 2048, 'x') + "tail");
}

TEST_F(FileWrite, StampIsSetAfterThePendingBytesAreWritten) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  ASSERT_EQ(file_write(handle, "data", 4), 4u);
  // 1997-02-16 16:00:00 local time.
  ASSERT_EQ(file_set_dos_time(handle, 0x2250, 0x8000), 0);
  // Bytes reaching the file after the stamp would move its modification time to the present. The
  // date 0x2250 is 17 * 512 + 2 * 32 + 16, that is 1980 + 17, month 2, day 16; the time 0x8000 is
  // 16 * 2048, hour 16.
  file_close(handle);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  struct tm fields {};
  localtime_r(&info.st_mtime, &fields);
  EXPECT_EQ(fields.tm_year + 1900, 1997);
  EXPECT_EQ(fields.tm_mon + 1, 2);
  EXPECT_EQ(fields.tm_mday, 16);
  EXPECT_EQ(fields.tm_hour, 16);
  EXPECT_EQ(contents(), "data");
}

// The stamp names a local-time moment the way mktime reads the same fields,
// in several zones (ambiguous autumn hours may come out as either moment).
TEST_F(FileWrite, StampsNameTheLocalMomentOfTheirFieldsInEveryZone) {
#ifdef _WIN32
  GTEST_SKIP() << "file times follow the system's zone on Windows, not TZ";
#endif
  const char *old_tz = std::getenv("TZ");
  // Copied because later setenv calls may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  // A fixed seed gives the same moments in every run, so a failure can be repeated from the zone
  // and index it prints.
  unsigned seed = 12345;
  auto next = [&seed](unsigned limit) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the remainder is taken.
    return (seed >> 8) % limit;
  };
  for (const char *tz : {"UTC0", "EST5EDT", "CET-1CEST,M3.5.0,M10.5.0/3", "Australia/Lord_Howe",
                         "America/St_Johns"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (int i = 0; i < 400; ++i) {
      struct tm fields {};
      // Years run from 1980, the first a DOS date can hold, to 2037, which stays below the end of
      // a signed 32-bit time_t in 2038.
      fields.tm_year = 80 + static_cast<int>(next(58));
      fields.tm_mon = static_cast<int>(next(12));
      // Days 1 to 28 exist in every month, so mktime never has to carry a date into the next
      // month.
      fields.tm_mday = 1 + static_cast<int>(next(28));
      fields.tm_hour = static_cast<int>(next(24));
      fields.tm_min = static_cast<int>(next(60));
      // DOS time counts seconds in steps of two; an odd second could not come back unchanged.
      fields.tm_sec = 2 * static_cast<int>(next(30));
      // A negative value leaves it to mktime to decide whether summer time applies.
      fields.tm_isdst = -1;
      // mktime rewrites its argument to a valid moment, so the requested fields are kept apart for
      // packing and comparing.
      struct tm asked = fields;
      time_t expected = mktime(&fields);
      auto date = static_cast<std::uint16_t>(asked.tm_mday + (asked.tm_mon + 1) * 32 +
                                             (asked.tm_year - 80) * 512);
      auto time =
          static_cast<std::uint16_t>(asked.tm_sec / 2 + asked.tm_min * 32 + asked.tm_hour * 2048);
      ASSERT_EQ(file_set_dos_time(handle, date, time), 0);
      struct stat info {};
      ASSERT_EQ(fstat(handle, &info), 0);
      struct tm back {};
      localtime_r(&info.st_mtime, &back);
      bool same_fields = back.tm_year == asked.tm_year && back.tm_mon == asked.tm_mon &&
                         back.tm_mday == asked.tm_mday && back.tm_hour == asked.tm_hour &&
                         back.tm_min == asked.tm_min && back.tm_sec == asked.tm_sec;
      if (same_fields && info.st_mtime != expected)
        continue; // an hour that occurs twice: either moment names it
      if (!same_fields) {
        // An hour that the clock skips: only its existing neighbours count.
        struct tm check {};
        localtime_r(&expected, &check);
        ASSERT_NE(check.tm_hour, asked.tm_hour) << tz << " " << i;
        continue;
      }
      EXPECT_EQ(info.st_mtime, expected) << tz << " " << i;
    }
  }
  file_close(handle);
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The zone belongs to the whole process; without this call later tests could still run under the
  // last zone of the loop.
  tzset();
}

TEST_F(FileWrite, AShortWriteIsReportedByTheFlushAndByLaterWrites) {
  // The three pieces come to 6144 bytes, so the limit of 5000 falls inside the third and 1144
  // bytes are refused.
  platform_fake.fail_write_after = 5000;
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  std::string piece(2048, 'y');
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(file_write(handle, piece.data(), piece.size()), piece.size()); // still buffered
  EXPECT_FALSE(file_flush(handle));
  // The failure sticks to the handle: later writes accept nothing, and a second flush reports the
  // error again instead of succeeding on an empty buffer.
  EXPECT_EQ(file_write(handle, piece.data(), piece.size()), 0u);
  EXPECT_FALSE(file_flush(handle));
  file_close(handle);
  EXPECT_EQ(contents().size(), 5000u); // what the disk took stays
}

TEST_F(FileWrite, ALargeWritePassesTheBufferAndKeepsTheOrder) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  std::string big(1 << 19, 'b');
  ASSERT_EQ(file_write(handle, "head", 4), 4u);
  // The four bytes of "head" are still pending when these 524288 arrive. They must go out first,
  // or the large block would land ahead of them.
  ASSERT_EQ(file_write(handle, big.data(), big.size()), big.size());
  file_close(handle);
  EXPECT_EQ(contents(), "head" + big);
}

// A file opened for replacing holds only its new contents, whether it is
// stamped, closed or the run stops: no old byte may be left behind the new
// ones, and the stamp stays what it was set to.
TEST_F(FileWrite, AReplacedFileHoldsOnlyTheNewBytes) {
  struct Case {
    const char *what;
    std::string old_contents;
    std::string fresh;
    bool stamp;
  };
  const Case cases[] = {
      {"shorter, closed", std::string(300000, 'o'), "new", false},
      {"shorter, stamped", std::string(300000, 'o'), std::string(5000, 'n'), true},
      {"longer", "old", std::string(200000, 'n'), true},
      {"empty", std::string(1000, 'o'), "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope closes this stream, so the old contents are on disk before the file is
      // reopened.
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << c.old_contents;
    }
    int handle = file_reopen_truncate(path_.c_str());
    ASSERT_GE(handle, 0);
    ASSERT_EQ(file_write(handle, c.fresh.data(), c.fresh.size()), c.fresh.size());
    if (c.stamp) {
      ASSERT_EQ(file_set_dos_time(handle, 0x2250, 0x8000), 0); // 1997-02-16 16:00:00
    }
    file_close(handle);
    EXPECT_EQ(contents(), c.fresh);
    if (c.stamp) {
      struct stat info {};
      ASSERT_EQ(stat(path_.c_str(), &info), 0);
      struct tm local {};
      localtime_r(&info.st_mtime, &local);
      EXPECT_EQ(local.tm_year, 97);
      EXPECT_EQ(local.tm_hour, 16);
    }
  }
}

TEST_F(FileWrite, AReplacedFileStoppedMidwayHoldsWhatWasWritten) {
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << std::string(100000, 'o');
  }
  int handle = file_reopen_truncate(path_.c_str());
  ASSERT_GE(handle, 0);
  ASSERT_EQ(file_write(handle, "partial", 7), 7u);
  // The handle is still open and was never flushed, so the old 100000 bytes must be cut and the
  // seven new ones written by this call.
  process_finish();
  EXPECT_EQ(contents(), "partial");
  file_close(handle);
}

TEST_F(FileWrite, ExitWritesWhatIsPending) {
  int handle = file_create_exclusive(path_.c_str());
  ASSERT_GE(handle, 0);
  ASSERT_EQ(file_write(handle, "partial", 7), 7u);
  process_finish();
  EXPECT_EQ(contents(), "partial");
  file_close(handle);
}

} // namespace
