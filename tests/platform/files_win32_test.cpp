// Output files on Windows: stamps in Windows local time, and what is never
// written over.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <windows.h>

#include "platform/platform.h"
#include "portable.h"

namespace {

namespace fs = std::filesystem;

// Checks the file calls against a real Windows file system: stamps, error codes, refused names,
// and replacement of files that are read-only, hidden, linked or being read. SetUp makes a
// temporary directory the current one, so the tests can use short relative names, and TearDown
// goes back before deleting it. Files are prepared with standard streams or Win32 calls, passed
// through the platform functions, and then inspected from outside them. A failed call returns -1,
// and file_last_error is read straight after it, before another call can change the answer.
class FilesWin32 : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    old_dir_ = fs::current_path();
    char pattern[] = "/tmp/qb-win32-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Windows does not delete a directory that is a process's current one, so it is left before
    // the removal.
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }
  static std::string slurp(const char *name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path old_dir_;
  std::string dir_;
};

TEST_F(FilesWin32, StampIsTheDosTimeAsWindowsLocalTime) {
  // Each row pairs packed values with the expected local fields. For 0xBF7D, 23 * 2048 + 59 * 32 +
  // 29 gives 23:59 and 29 two-second units, so 58 seconds. Winter and summer dates both occur,
  // which matters in zones with summer time.
  struct Case {
    std::uint16_t date, time;
    WORD year, month, day, hour, minute, second;
  } cases[] = {
      {0x2250, 0x8000, 1997, 2, 16, 16, 0, 0},
      {0x0021, 0x0000, 1980, 1, 1, 0, 0, 0},
      {0x6F5F, 0xBF7D, 2035, 10, 31, 23, 59, 58},
      {0x2CE6, 0x6262, 2002, 7, 6, 12, 19, 4},
      {0x2C00 | (13 << 5) | 1, 0x0000, 2003, 1, 1, 0, 0, 0}, // month 13 carries into the year
  };
  for (const auto &c : cases) {
    int handle = file_create_exclusive("stamp.txt");
    ASSERT_GE(handle, 0);
    ASSERT_EQ(file_write(handle, "x", 1), 1u);
    ASSERT_EQ(file_set_dos_time(handle, c.date, c.time), 0);
    file_close(handle);
    HANDLE file = CreateFileW(L"stamp.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME written;
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
    DWORD attributes = GetFileAttributesW(L"stamp.txt");
    CloseHandle(file);
    SYSTEMTIME utc, local;
    ASSERT_TRUE(FileTimeToSystemTime(&written, &utc));
    // With a null zone this uses the system's current one and applies the summer-time rule of the
    // date being converted, not that of today.
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    EXPECT_EQ(local.wYear, c.year) << c.date;
    EXPECT_EQ(local.wMonth, c.month) << c.date;
    EXPECT_EQ(local.wDay, c.day) << c.date;
    EXPECT_EQ(local.wHour, c.hour) << c.date;
    EXPECT_EQ(local.wMinute, c.minute) << c.date;
    EXPECT_EQ(local.wSecond, c.second) << c.date;
    EXPECT_EQ(
        attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
    // The next row creates the same name exclusively, which would fail if the file were still
    // there.
    std::remove("stamp.txt");
  }
}

TEST_F(FilesWin32, RefusedNamesFailWithoutTouchingTheSystem) {
  // No directory "sub" exists, yet its row expects FileErrorOther and not FileErrorNotFound: the
  // name is turned down before its path is looked up.
  for (const char *name : {"con", "NUL.txt", "com1", "a:b", "q?", "sub/lpt1.x"}) {
    EXPECT_EQ(file_create_exclusive(name), -1) << name;
    EXPECT_EQ(file_last_error(), FileErrorOther) << name;
    EXPECT_EQ(file_reopen_truncate(name), -1) << name;
    EXPECT_EQ(dir_make(name), -1) << name;
    EXPECT_EQ(file_last_error(), FileErrorOther) << name;
  }
}

TEST_F(FilesWin32, ErrorsAreTheOnesTheProgramTests) {
  ASSERT_EQ(dir_make("d"), 0);
  // Making a directory twice gives the access-denied code, while creating a file over that
  // directory gives the exists code. The two calls must not be made to agree.
  EXPECT_EQ(dir_make("d"), -1);
  EXPECT_EQ(file_last_error(), FileErrorAccessDenied);
  EXPECT_EQ(file_create_exclusive("d"), -1); // a directory counts as existing
  EXPECT_EQ(file_last_error(), FileErrorExists);
  EXPECT_EQ(file_create_exclusive("missing/x"), -1);
  EXPECT_EQ(file_last_error(), FileErrorNotFound);
  EXPECT_EQ(dir_make("missing/x"), -1);
  EXPECT_EQ(file_last_error(), FileErrorNotFound);
  int handle = file_create_exclusive("d\\inside.txt"); // either separator
  ASSERT_GE(handle, 0);
  file_close(handle);
  EXPECT_EQ(file_create_exclusive("d/INSIDE.TXT"), -1); // names differ in case only
  EXPECT_EQ(file_last_error(), FileErrorExists);
}

TEST_F(FilesWin32, AReplacedFileIsCutToItsNewBytes) {
  std::ofstream("old.txt", std::ios::binary) << std::string(10000, 'o');
  int handle = file_reopen_truncate("OLD.TXT");
  ASSERT_GE(handle, 0);
  ASSERT_EQ(file_write(handle, "new", 3), 3u);
  file_close(handle);
  EXPECT_EQ(slurp("old.txt"), "new");
}

TEST_F(FilesWin32, WhatStandsAtANameIsReplacedNeverWritten) {
  // A read-only file stays as it is.
  std::ofstream("ro.txt", std::ios::binary) << "keep";
  ASSERT_TRUE(SetFileAttributesW(L"ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(file_reopen_truncate("ro.txt"), -1);
  EXPECT_EQ(file_last_error(), FileErrorOther);
  SetFileAttributesW(L"ro.txt", FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(slurp("ro.txt"), "keep");
  // A second name of a file loses only that name.
  std::ofstream("one.txt", std::ios::binary) << "shared";
  // Some file systems have no hard links; this part is then passed over without failing the test.
  if (CreateHardLinkW(L"two.txt", L"one.txt", nullptr)) {
    int handle = file_reopen_truncate("two.txt");
    ASSERT_GE(handle, 0);
    ASSERT_EQ(file_write(handle, "new", 3), 3u);
    file_close(handle);
    // Truncating in place would change the data behind both names. The old text here shows that
    // "two.txt" now refers to a different file.
    EXPECT_EQ(slurp("one.txt"), "shared");
    EXPECT_EQ(slurp("two.txt"), "new");
  }
  // A hidden file stays hidden.
  std::ofstream("hid.txt", std::ios::binary) << "old";
  ASSERT_TRUE(SetFileAttributesW(L"hid.txt", FILE_ATTRIBUTE_HIDDEN));
  int handle = file_reopen_truncate("hid.txt");
  ASSERT_GE(handle, 0);
  file_close(handle);
  // The attribute has to be carried over to the replacement, even when nothing is written into it.
  EXPECT_NE(GetFileAttributesW(L"hid.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(slurp("hid.txt"), "");
  // A directory, and the archive being read, are refused.
  ASSERT_EQ(dir_make("d"), 0);
  EXPECT_EQ(file_reopen_truncate("d"), -1);
  std::ofstream("a.tgz", std::ios::binary) << "archive";
  ASSERT_TRUE(in_open("a.tgz"));
  // The name differs in case from the one opened, so a plain comparison of the two strings would
  // miss that this is the archive.
  EXPECT_EQ(file_reopen_truncate("A.TGZ"), -1);
  EXPECT_EQ(file_last_error(), FileErrorOther);
  platform_reset_for_test(); // closes the archive
  EXPECT_EQ(slurp("a.tgz"), "archive");
  EXPECT_EQ(file_reopen_truncate("missing.txt"), -1);
  EXPECT_EQ(file_last_error(), FileErrorNotFound);
}

TEST_F(FilesWin32, AReplacementLeavesNoPassingName) {
  std::ofstream("old.txt", std::ios::binary) << "old";
  // Repeating the replacement also shows that one round leaves nothing behind that blocks the
  // next.
  for (int i = 0; i < 20; ++i) {
    int handle = file_reopen_truncate("old.txt");
    ASSERT_GE(handle, 0);
    ASSERT_EQ(file_write(handle, "new", 3), 3u);
    file_close(handle);
  }
  std::string listing;
  for (const auto &entry : fs::directory_iterator("."))
    listing += entry.path().filename().string() + " ";
  // Any temporary name left by a round would add an entry to the listing, so the match must be
  // exact.
  EXPECT_EQ(listing, "old.txt ");
  EXPECT_EQ(slurp("old.txt"), "new");
}

// The output name a user gives is handed to the system as it stands: a
// device is asked about like an existing file, then written into.
TEST_F(FilesWin32, AUsersDeviceNameIsWrittenInto) {
  // NameSource::User is what lets the device through; calls without that argument treat the name
  // as an archive's. Exclusive creation still fails, but with the exists code, so a caller can go
  // on to reopen it.
  EXPECT_EQ(file_create_exclusive("NUL", NameSource::User), -1);
  EXPECT_EQ(file_last_error(), FileErrorExists);
  int handle = file_reopen_truncate("NUL", NameSource::User);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(file_write(handle, "gone", 4), 4u);
  EXPECT_TRUE(file_flush(handle));
  file_close(handle);
  // An archive's name of a device stays refused.
  EXPECT_EQ(file_reopen_truncate("NUL"), -1);
  // The directory must still be empty: the bytes went to the device and no file called NUL was
  // made.
  EXPECT_TRUE(fs::is_empty("."));
  // A user's ordinary file is replaced as an archive's is.
  std::ofstream("out.txt", std::ios::binary) << std::string(1000, 'o');
  handle = file_reopen_truncate("out.txt", NameSource::User);
  ASSERT_GE(handle, 0);
  ASSERT_EQ(file_write(handle, "new", 3), 3u);
  file_close(handle);
  EXPECT_EQ(slurp("out.txt"), "new");
}

} // namespace
