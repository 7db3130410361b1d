// Windows side of reading back a file made in this run.
#include "platform/files.h"

#include <string>

#include <windows.h>

#include "platform/internal.h"
#include "platform/process.h"

namespace {

// Files open for reading at once: the source of one hard-link copy.
constexpr int max_read_files = 4;
// Handles of this table are numbered from here, apart from those of the
// output files.
constexpr int read_handle_base = 1000;

HANDLE read_files[max_read_files] = {};

HANDLE read_handle_of(int handle) {
  int slot = handle - read_handle_base;
  if (slot < 0 || slot >= max_read_files)
    return nullptr;
  return read_files[slot];
}

} // namespace

int file_open_read(const char *name) {
  break_poll();
  std::wstring wide = wide_name(name);
  // Shared for writing: the file being read may be the one a link replaces.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return -1;
  BY_HANDLE_FILE_INFORMATION info {};
  bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  if (plain) {
    for (int slot = 0; slot < max_read_files; ++slot) {
      if (read_files[slot] == nullptr) {
        read_files[slot] = file;
        return read_handle_base + slot;
      }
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
  constexpr std::size_t max_piece = 1u << 30; // one ReadFile call takes a DWORD count
  DWORD want = static_cast<DWORD>(count < max_piece ? count : max_piece);
  DWORD got = 0;
  if (!ReadFile(file, data, want, &got, nullptr))
    return 0;
  return got;
}

void file_close_read(int handle) {
  HANDLE file = read_handle_of(handle);
  if (file == nullptr)
    return;
  CloseHandle(file);
  read_files[handle - read_handle_base] = nullptr;
}
