// Windows side of reading back a file made in this run.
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
