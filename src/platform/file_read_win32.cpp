// Windows side of reading back a file made in this run.
#include <cstdint>
#include <string>

#include <windows.h>

#include "platform/files.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace {

// Files read at once: the source of one hard-link copy.
constexpr int max_read_files = 4;

struct FileReadState {
  HANDLE open[max_read_files] = {};
};

FileReadState file_reads;

HANDLE read_handle_of(int handle) {
  if (handle < 0 || handle >= max_read_files)
    return nullptr;
  return file_reads.open[handle];
}

} // namespace

// Only a plain disk file is read: no device, pipe or directory, and no
// link or junction, which the name itself would not show.
int file_open_read(const char *name) {
  break_poll();
  std::wstring wide = wide_name(name);
  if (!name_is_creatable(wide))
    return -1;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return -1;
  HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return -1;
  BY_HANDLE_FILE_INFORMATION info{};
  std::wstring last;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !opened_at_own_name(file, wide, &last)) {
    CloseHandle(file);
    return -1;
  }
  for (int i = 0; i < max_read_files; ++i) {
    if (file_reads.open[i] == nullptr) {
      file_reads.open[i] = file;
      return i;
    }
  }
  CloseHandle(file);
  return -1;
}

std::size_t file_read(int handle, void *data, std::size_t count) {
  break_poll();
  HANDLE file = read_handle_of(handle);
  if (file == nullptr)
    return 0;
  if (count > (1u << 30))
    count = 1u << 30;
  DWORD n = 0;
  if (!ReadFile(file, data, static_cast<DWORD>(count), &n, nullptr))
    return 0;
  return n;
}

bool file_read_data_span(int handle, std::uint64_t offset, std::uint64_t *start,
                         std::uint64_t *end) {
  HANDLE file = read_handle_of(handle);
  LARGE_INTEGER length{};
  if (file == nullptr || !GetFileSizeEx(file, &length))
    return false;
  auto size = static_cast<std::uint64_t>(length.QuadPart);
  std::uint64_t data = offset < size ? offset : size;
  std::uint64_t hole = size;
  if (data < size) {
    // The first allocated range from `data` on; a file system that keeps
    // no sparse files (or does not answer) has the rest all allocated.
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = static_cast<LONGLONG>(data);
    query.Length.QuadPart = static_cast<LONGLONG>(size - data);
    FILE_ALLOCATED_RANGE_BUFFER range{};
    DWORD returned = 0;
    if (DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range,
                        sizeof range, &returned, nullptr) ||
        GetLastError() == ERROR_MORE_DATA) {
      if (returned < sizeof range) {
        data = size;
      } else {
        auto first = static_cast<std::uint64_t>(range.FileOffset.QuadPart);
        auto past = first + static_cast<std::uint64_t>(range.Length.QuadPart);
        if (past > data && first < size) {
          data = first > data ? first : data;
          hole = past < size ? past : size;
        } // else not a range of the rest: all of it is read
      }
    }
  }
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(data);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN))
    return false;
  *start = data;
  *end = hole;
  return true;
}

void file_close_read(int handle) {
  HANDLE file = read_handle_of(handle);
  if (file == nullptr)
    return;
  CloseHandle(file);
  file_reads.open[handle] = nullptr;
}

void *file_read_system_handle(int handle) {
  return read_handle_of(handle);
}
