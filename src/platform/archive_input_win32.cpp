// The archive file on Windows: one file handle, read with the break key
// noticed while a pipe is waited for.
#include <string>

#include <windows.h>

#include "platform/internal.h"
#include "platform/process.h"

namespace {

struct ArchiveFile {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool pipe = false; // a pipe: a read may wait for its writer
  // Which file it is, so that no output file is written over it.
  bool identity_known = false;
  BY_HANDLE_FILE_INFORMATION identity{};
};

ArchiveFile archive;

} // namespace

bool archive_file_open(const char *path) {
  std::wstring name = wide_name(path);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  archive_file_close();
  archive.file = file;
  archive.pipe = GetFileType(file) == FILE_TYPE_PIPE;
  archive.identity_known = GetFileInformationByHandle(file, &archive.identity) != 0;
  return true;
}

void archive_file_close() {
  if (archive.file != INVALID_HANDLE_VALUE)
    CloseHandle(archive.file);
  archive = ArchiveFile{};
}

std::size_t archive_file_read(unsigned char *into, std::size_t room) {
  for (;;) {
    if (archive.pipe && !wait_pipe_readable(archive.file)) {
      break_poll();
      break_clear_pending();
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(archive.file, into, static_cast<DWORD>(room), &n, nullptr))
      return 0;
    return n;
  }
}

bool archive_file_seek(long long offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return !archive.pipe && SetFilePointerEx(archive.file, to, nullptr, FILE_BEGIN);
}

long long archive_file_size() {
  LARGE_INTEGER size;
  if (archive.pipe || !GetFileSizeEx(archive.file, &size))
    return -1;
  return static_cast<long long>(size.QuadPart);
}

bool archive_file_may_wait() {
  return archive.pipe;
}

bool input_is_file(void *handle) {
  if (!archive.identity_known)
    return false;
  BY_HANDLE_FILE_INFORMATION other{};
  if (!GetFileInformationByHandle(static_cast<HANDLE>(handle), &other))
    return false;
  return other.dwVolumeSerialNumber == archive.identity.dwVolumeSerialNumber &&
         other.nFileIndexHigh == archive.identity.nFileIndexHigh &&
         other.nFileIndexLow == archive.identity.nFileIndexLow;
}
