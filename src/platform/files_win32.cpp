// Output files and directories on Windows. Names reach the system through
// the wide API (see names_win32.cpp); no link, junction or other reparse
// point on the way to a target is followed, and what stands at a name is
// replaced by a fresh file, never written.
#include "platform/files.h"

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/entropy.h"
#include "platform/fake.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace {

// Files open at once: the member being written, the output file of a
// decompress-only run, and room for tests.
constexpr int max_open_files = 16;

// Seconds from 1601-01-01 (where FILETIME counts from) to 1970-01-01.
constexpr long long filetime_epoch_offset = 11644473600LL;
constexpr long long filetime_ticks_per_second = 10000000LL;

struct FilesState {
  int last_error = FileErrorNone;
  HANDLE open[max_open_files] = {};
  // The volume of each open output file as it was when the file was made:
  // Wine tells none for a file renamed while open (a replaced file).
  std::uint64_t volume[max_open_files] = {};
};

FilesState files;

HANDLE handle_of(int handle) {
  if (handle < 0 || handle >= max_open_files)
    return nullptr;
  return files.open[handle];
}

// Keeps an open file in a free slot; its number is the program's handle.
int keep_handle(HANDLE file) {
  for (int i = 0; i < max_open_files; ++i) {
    if (files.open[i] == nullptr) {
      files.open[i] = file;
      files.volume[i] = 0;
      return i;
    }
  }
  CloseHandle(file);
  files.last_error = FileErrorOther;
  return -1;
}

bool is_separator(wchar_t c) {
  return c == L'/' || c == L'\\';
}

// Walks the directories that lead to the last component of a relative
// name (every name an archive gives), one component at a time: each must be
// a directory of its own, not a link or junction to one elsewhere (with
// links_allowed, for a user's name, any directory will do). Sets
// last_error and returns false when the walk stops: not found for a missing
// directory (so that it can be made), other for one that may not be
// entered. A name from the root (typed, or given on the command line) has
// its directories resolved as the system does.
bool walk_to_last_component(const std::wstring &name, bool links_allowed = false) {
  if (!name.empty() && is_separator(name[0]))
    return true;
  // Separators at the end name no further component ("dir/" is dir).
  std::size_t end = name.size();
  while (end > 0 && is_separator(name[end - 1]))
    --end;
  for (std::size_t at = 0; at < end; ++at) {
    if (!is_separator(name[at]) || at == 0 || is_separator(name[at - 1]))
      continue;
    std::wstring prefix = name.substr(0, at);
    DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      files.last_error = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                             ? FileErrorNotFound
                             : FileErrorOther;
      return false;
    }
    if ((!links_allowed && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      files.last_error = FileErrorOther;
      return false;
    }
  }
  return true;
}

// The path of an open file or directory as the file system names it, from
// its volume's root.
bool path_of(HANDLE handle, std::wstring *path) {
  alignas(
      FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + 2 * MAX_PATH * sizeof(wchar_t)];
  auto *info = reinterpret_cast<FILE_NAME_INFO *>(buffer);
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, sizeof buffer))
    return false;
  path->assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
  return true;
}

// The wide name of a target, or false (with last_error set) for an
// archive's name that may not be handed to the file system or whose way
// leads through a link. A user's name goes to the system as it stands, as
// any program would hand it on: device names, drive letters and links
// included; only a file where a directory of its way should be fails as
// it does on POSIX systems (not as a missing directory).
bool target_name(const char *name, std::wstring &wide, NameSource source = NameSource::Archive) {
  wide = wide_name(name);
  if (source == NameSource::User)
    return walk_to_last_component(wide, true);
  if (!name_is_creatable(wide)) {
    files.last_error = FileErrorOther;
    return false;
  }
  return walk_to_last_component(wide);
}

void set_error_from_system(bool exclusive_create, bool make_dir, const std::wstring &name) {
  DWORD error = GetLastError();
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    files.last_error = FileErrorNotFound;
    break;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    files.last_error =
        make_dir ? FileErrorAccessDenied : (exclusive_create ? FileErrorExists : FileErrorOther);
    break;
  case ERROR_ACCESS_DENIED:
    // A directory of that name makes an exclusive create fail this way.
    if (exclusive_create && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES)
      files.last_error = FileErrorExists;
    else
      files.last_error = FileErrorOther;
    break;
  default:
    files.last_error = FileErrorOther;
    break;
  }
}

// The moment that a DOS date and time name as Windows local time. Fields
// out of range (day 0, month 13, hour 31) carry over into the next field.
bool dos_stamp_to_filetime(std::uint16_t date_word, std::uint16_t time_word, FILETIME *utc) {
  long long year = 1980 + (date_word >> 9);
  long long month0 = ((date_word >> 5) & 15) - 1;
  long long carry = month0 >= 0 ? month0 / 12 : (month0 - 11) / 12;
  year += carry;
  month0 -= carry * 12;
  long long seconds =
      (days_from_civil(year, static_cast<int>(month0) + 1, 1) + (date_word & 31) - 1) * 86400 +
      (time_word >> 11) * 3600LL + ((time_word >> 5) & 63) * 60LL + (time_word & 31) * 2LL;
  unsigned long long ticks = static_cast<unsigned long long>((seconds + filetime_epoch_offset) *
                                                             filetime_ticks_per_second);
  FILETIME local_moment;
  local_moment.dwLowDateTime = static_cast<DWORD>(ticks);
  local_moment.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME local_fields;
  SYSTEMTIME utc_fields;
  return FileTimeToSystemTime(&local_moment, &local_fields) &&
         TzSpecificLocalTimeToSystemTime(nullptr, &local_fields, &utc_fields) &&
         SystemTimeToFileTime(&utc_fields, utc);
}

} // namespace

bool opened_at_own_name(void *handle, const std::wstring &name, std::wstring *last) {
  std::size_t cut = name.size();
  while (cut > 0 && !is_separator(name[cut - 1]))
    --cut;
  std::wstring wanted = name.substr(cut);
  // Windows drops trailing dots and blanks of the last component.
  while (!wanted.empty() && (wanted.back() == L'.' || wanted.back() == L' '))
    wanted.pop_back();
  std::wstring parent = cut == 0 ? L"." : name.substr(0, cut);
  HANDLE directory = CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE)
    return false;
  std::wstring directory_path;
  std::wstring file_path;
  bool named =
      path_of(directory, &directory_path) && path_of(static_cast<HANDLE>(handle), &file_path);
  CloseHandle(directory);
  if (!named)
    return false;
  if (directory_path.empty() || !is_separator(directory_path.back()))
    directory_path.push_back(L'\\');
  if (file_path.size() != directory_path.size() + wanted.size() ||
      CompareStringOrdinal(file_path.data(), static_cast<int>(directory_path.size()),
                           directory_path.data(), static_cast<int>(directory_path.size()),
                           TRUE) != CSTR_EQUAL ||
      CompareStringOrdinal(file_path.data() + directory_path.size(),
                           static_cast<int>(wanted.size()), wanted.data(),
                           static_cast<int>(wanted.size()), TRUE) != CSTR_EQUAL)
    return false;
  *last = file_path.substr(directory_path.size());
  return true;
}

int file_create_exclusive(const char *name, NameSource source) {
  break_poll();
  std::wstring wide;
  if (!target_name(name, wide, source))
    return -1;
  // A device (NUL, CON) counts as existing, as it does on POSIX systems:
  // the user is asked, and then it is written into.
  if (source == NameSource::User) {
    HANDLE probe = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      bool device = GetFileType(probe) != FILE_TYPE_DISK;
      CloseHandle(probe);
      if (device) {
        files.last_error = FileErrorExists;
        return -1;
      }
    }
  }
  DWORD follow = source == NameSource::User ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | follow, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    set_error_from_system(true, false, wide);
    return -1;
  }
  return keep_handle(file);
}

// What stands at the name is never written: a fresh file is made under a
// passing name beside it and renamed over it before a byte is written, so
// that the name holds the old file or a prefix of the new contents. A link to a file goes
// itself, whatever it points to; a file with a second name loses this one
// only. A file with one name goes only where it could have been written
// (not read-only, also for an administrator, or under Wine for root); the
// new file keeps its hidden and system marks and the old spelling of its
// name. A directory (or a link or junction to one), a device or pipe (Wine
// shows POSIX ones), a file that a link stands for, and the archive being
// read are refused.
namespace {

bool identity_of_handle(HANDLE file, FileIdentity *identity);

// A passing name beside the file to replace that nobody can foresee: 64
// bits of the system's entropy, so that one who may write the folder
// cannot take it first and so keep the file from being replaced.
std::wstring passing_name(const std::wstring &folder) {
  unsigned long long bits = 0;
  random_bytes(&bits, sizeof bits);
  wchar_t text[40];
  swprintf(text, sizeof text / sizeof text[0], L".quellbox-%016llx.tmp", bits);
  return folder + text;
}

// Replaces the file at `wide`. With `expected` (a user's file, found by
// opening the name), only that very file: an entry that is another by now
// is refused rather than replaced.
int replace_at(const std::wstring &wide, const FileIdentity *expected = nullptr) {
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    set_error_from_system(false, false, wide);
    return -1;
  }
  DWORD new_attributes = FILE_ATTRIBUTE_NORMAL;
  bool removed;
  bool keep_security = false;
  std::wstring replacement = wide; // the name as the file system spells it
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A directory, or a link or junction to one: "x/" would then name its
    // contents.
    removed = false;
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link to a file goes itself: the rename replaces it. A user's file
    // that became a link since it was opened is not the file meant.
    removed = expected == nullptr;
  } else {
    // Looked at without being opened for reading or writing. It must be
    // the entry at the name itself: Wine opens what a POSIX link points to
    // (and would remove that), so a file whose own name is another is left
    // alone.
    HANDLE probe = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    std::wstring last;
    bool known =
        probe != INVALID_HANDLE_VALUE && GetFileType(probe) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(probe, &info) && !input_is_file(probe) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
        opened_at_own_name(probe, wide, &last);
    FileIdentity there;
    if (known && expected != nullptr)
      known = identity_of_handle(probe, &there) && there == *expected;
    if (probe != INVALID_HANDLE_VALUE)
      CloseHandle(probe);
    if (known) {
      // The fresh file keeps the old one's spelling, as a file written
      // over would.
      std::size_t cut = wide.size();
      while (cut > 0 && !is_separator(wide[cut - 1]))
        --cut;
      replacement = wide.substr(0, cut) + last;
    }
    bool replaceable = known;
    if (known && info.nNumberOfLinks <= 1) {
      HANDLE writable =
          (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0
              ? INVALID_HANDLE_VALUE
              : CreateFileW(replacement.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      replaceable = writable != INVALID_HANDLE_VALUE;
      if (replaceable)
        CloseHandle(writable);
      DWORD marks = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
      if (marks != 0)
        new_attributes = marks;
      keep_security = true;
    }
    removed = replaceable;
  }
  if (!removed) {
    files.last_error = FileErrorOther;
    return -1;
  }
  // The fresh file is made with the old one's access list, so that it is
  // never open to more users than the old file was.
  std::vector<unsigned char> descriptor;
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  if (keep_security) {
    DWORD needed = 0;
    GetFileSecurityW(replacement.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed > 0) {
      descriptor.resize(needed);
      if (GetFileSecurityW(replacement.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                           needed, &needed))
        security.lpSecurityDescriptor = descriptor.data();
    }
  }
  std::size_t cut = replacement.size();
  while (cut > 0 && !is_separator(replacement[cut - 1]))
    --cut;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring passing;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    passing = passing_name(replacement.substr(0, cut));
    // Shared for deleting, so that it can be renamed while open; readers
    // may open it as they could the old file.
    file = CreateFileW(passing.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       security.lpSecurityDescriptor != nullptr ? &security : nullptr, CREATE_NEW,
                       new_attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      set_error_from_system(false, false, replacement);
      return -1;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    files.last_error = FileErrorOther;
    return -1;
  }
  FileIdentity made;
  bool made_known = identity_of_handle(file, &made);
  // Renamed while open, before a byte is written.
  if (!MoveFileExW(passing.c_str(), replacement.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    CloseHandle(file);
    DeleteFileW(passing.c_str());
    files.last_error = FileErrorOther;
    return -1;
  }
  int handle = keep_handle(file);
  if (handle >= 0 && made_known)
    files.volume[handle] = made.device;
  return handle;
}

// The size and last write time of an open file, which two handles of one
// file show alike.
bool size_and_time(HANDLE file, long long *size, long long *written) {
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return false;
  *size = standard.EndOfFile.QuadPart;
  *written = basic.LastWriteTime.QuadPart;
  return true;
}

// The standard output or error handle whose file (on disk) is the one
// open on `probe`, or nullptr. Wine tells no volume for a handle that the
// process inherited from a POSIX descriptor: then the file's number must
// agree, and its size and last write time too.
HANDLE standard_stream_holding(HANDLE probe) {
  FileIdentity named;
  if (!identity_of_handle(probe, &named))
    return nullptr;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE stream = GetStdHandle(which);
    FileIdentity held;
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE ||
        GetFileType(stream) != FILE_TYPE_DISK || !identity_of_handle(stream, &held) ||
        held.file != named.file)
      continue;
    if (held.device == named.device)
      return stream;
    long long held_size = 0, held_written = 0, named_size = 0, named_written = 0;
    if ((held.device == 0 || named.device == 0) &&
        size_and_time(stream, &held_size, &held_written) &&
        size_and_time(probe, &named_size, &named_written) && held_size == named_size &&
        held_written == named_written)
      return stream;
  }
  return nullptr;
}

// The file that a standard stream holds is written through a duplicate of
// that stream's handle, as it stands: at its position, nothing cut or
// replaced, so that what the file held before and the messages of the run
// stay in it, in the order they were written.
int share_standard_stream(HANDLE stream) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), stream, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    files.last_error = FileErrorOther;
    return -1;
  }
  int handle = keep_handle(copy);
  if (handle >= 0)
    write_buffer_mark_console(handle);
  return handle;
}

// A user's name is opened as the system resolves it: a device or pipe (NUL,
// CON, a named pipe) is written into; a file, also one that a link stands
// for, is replaced as above in its own folder (if the entry there is still
// the file opened); the link stays. The file of standard output or error
// is written through that stream instead.
int reopen_user_name(const std::wstring &wide) {
  HANDLE probe = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    set_error_from_system(false, false, wide);
    return -1;
  }
  bool refused = input_is_file(probe);
  if (GetFileType(probe) != FILE_TYPE_DISK) {
    CloseHandle(probe);
    HANDLE device =
        refused ? INVALID_HANDLE_VALUE
                : CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      files.last_error = FileErrorOther;
      return -1;
    }
    return keep_handle(device);
  }
  std::wstring final_path;
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity opened;
  bool identified = identity_of_handle(probe, &opened);
  if (!refused && GetFileInformationByHandle(probe, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    HANDLE stream = standard_stream_holding(probe);
    if (stream != nullptr) {
      CloseHandle(probe);
      return share_standard_stream(stream);
    }
    wchar_t buffer[4 * MAX_PATH];
    DWORD length = GetFinalPathNameByHandleW(probe, buffer, sizeof buffer / sizeof buffer[0],
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length > 0 && length < sizeof buffer / sizeof buffer[0])
      final_path.assign(buffer, length);
  }
  CloseHandle(probe);
  if (final_path.empty()) {
    files.last_error = FileErrorOther;
    return -1;
  }
  // A file whose number is too wide to tell (ReFS) is replaced unchecked.
  return replace_at(final_path, identified ? &opened : nullptr);
}

} // namespace

int file_reopen_truncate(const char *name, NameSource source) {
  break_poll();
  std::wstring wide;
  if (!target_name(name, wide, source))
    return -1;
  return source == NameSource::User ? reopen_user_name(wide) : replace_at(wide);
}

std::size_t file_store(int handle, const unsigned char *bytes, std::size_t count) {
  HANDLE file = handle_of(handle);
  std::size_t done = 0;
  while (file != nullptr && done < count) {
    std::size_t piece = count - done;
    if (piece > (1u << 30))
      piece = 1u << 30;
    DWORD n = 0;
    if (!WriteFile(file, bytes + done, static_cast<DWORD>(piece), &n, nullptr) || n == 0)
      break;
    done += n;
  }
  return done;
}

bool file_handle_is_open(int handle) {
  return handle_of(handle) != nullptr;
}

int file_set_dos_time(int handle, std::uint16_t date_word, std::uint16_t time_word) {
  break_poll();
  // A write after the stamp would move the time again.
  write_buffer_settle(handle, false);
  HANDLE file = handle_of(handle);
  FILETIME moment;
  if (file == nullptr || !dos_stamp_to_filetime(date_word, time_word, &moment))
    return -1;
  return SetFileTime(file, nullptr, nullptr, &moment) ? 0 : -1;
}

void file_close(int handle) {
  break_poll();
  HANDLE file = handle_of(handle);
  if (file == nullptr)
    return;
  write_buffer_settle(handle, true);
  CloseHandle(file);
  files.open[handle] = nullptr;
}

int dir_make(const char *name, NameSource source) {
  break_poll();
  std::wstring wide;
  if (!target_name(name, wide, source))
    return -1;
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    set_error_from_system(false, true, wide);
    return -1;
  }
  return 0;
}

// Windows walks a name in one call, and the walk of each archive name's
// directories looks at every component anyway: nothing is kept between
// the calls, and the missing directories are made from the deepest that
// exists.
std::size_t dir_walk_begin(const char *name, NameSource source) {
  std::string path = name;
  std::wstring wide = wide_name(name);
  if (path.empty() || is_separator(wide[0]) ||
      (source == NameSource::Archive && !name_is_creatable(wide)))
    return dir_walk_none;
  // No byte becomes a separator in the wide name: the n-th separator of
  // one is the n-th of the other.
  std::size_t reached = dir_walk_none;
  std::size_t wide_at = 0;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '/' && path[at] != '\\')
      continue;
    while (wide_at < wide.size() && !is_separator(wide[wide_at]))
      ++wide_at;
    if (path[at - 1] != '/' && path[at - 1] != '\\') {
      DWORD attributes = GetFileAttributesW(wide.substr(0, wide_at).c_str());
      bool directory =
          attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (source == NameSource::User || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
      if (!directory)
        break;
    }
    reached = at;
    ++wide_at;
  }
  return reached;
}

void dir_walk_end() {}

int file_last_error() {
  return files.last_error;
}

#ifdef QUELLBOX_TEST_FAKE
void files_reset_for_test() {
  files.last_error = FileErrorNone;
  write_buffer_reset_for_test();
}
#endif

namespace {

// A file's identity as the file system gives it: the volume's serial number
// and the file's number there. A 128-bit number (ReFS) that needs more than
// 64 bits gives none: no link is then made from or onto that file.
bool identity_of_handle(HANDLE file, FileIdentity *identity) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE)
    return false;
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    if (high != 0)
      return false;
    identity->device = id.VolumeSerialNumber;
    identity->file = low;
    return true;
  }
  // Systems before Windows 8 know only the 64-bit number.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info))
    return false;
  identity->device = info.dwVolumeSerialNumber;
  identity->file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// The identity of the entry at a name itself: not of what a link or
// junction there points to, nor of what Wine opens for a POSIX link.
bool entry_identity(const std::wstring &wide, FileIdentity *identity) {
  HANDLE probe = CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE)
    return false;
  std::wstring last;
  bool known = opened_at_own_name(probe, wide, &last) && identity_of_handle(probe, identity);
  CloseHandle(probe);
  return known;
}

} // namespace

bool file_identity(int handle, FileIdentity *identity) {
  if (!identity_of_handle(handle_of(handle), identity))
    return false;
  if (identity->device == 0)
    identity->device = files.volume[handle];
  return true;
}

bool file_read_identity(int handle, FileIdentity *identity) {
  return identity_of_handle(static_cast<HANDLE>(file_read_system_handle(handle)), identity);
}

bool file_name_identity(const char *name, FileIdentity *identity) {
  std::wstring wide;
  return target_name(name, wide) && entry_identity(wide, identity);
}

// CreateHardLinkW takes the source by its name and makes no link over a
// file. The source stays open all the while, without leave to delete it,
// so its name cannot go to another file; and for the same reason no other
// name of it can be renamed or removed, so the link is made at once under
// its own name, after the empty file there is removed (the name then holds
// nothing for a moment, as when a file is replaced). Should the link fail,
// or stand for anything but the source, an empty file is made there again.
bool file_link_in_place(const char *source_name, int source, int handle, const char *link_name) {
  break_poll();
  files.last_error = FileErrorOther;
  if (fake_switch(&PlatformFake::no_hard_links))
    return false;
  HANDLE from = static_cast<HANDLE>(file_read_system_handle(source));
  if constexpr (fake_built) {
    BY_HANDLE_FILE_INFORMATION names{};
    if (platform_fake.link_limit != 0 && from != nullptr &&
        GetFileInformationByHandle(from, &names) &&
        names.nNumberOfLinks >= platform_fake.link_limit) {
      files.last_error = FileErrorTooManyLinks;
      return false;
    }
  }
  FileIdentity from_id;
  FileIdentity made_id;
  FileIdentity there;
  std::wstring wide;
  if (from == nullptr || !identity_of_handle(from, &from_id) || !file_identity(handle, &made_id) ||
      !target_name(link_name, wide) || !entry_identity(wide, &there))
    return false;
  if (!(there == made_id))
    return false;
  file_close(handle);
  if (!DeleteFileW(wide.c_str())) {
    files.open[handle] = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (files.open[handle] == INVALID_HANDLE_VALUE)
      files.open[handle] = nullptr;
    return false;
  }
  std::wstring source_wide = wide_name(source_name);
  if (CreateHardLinkW(wide.c_str(), source_wide.c_str(), nullptr)) {
    if (entry_identity(wide, &there) && there == from_id)
      return true;
    DeleteFileW(wide.c_str());
  } else if (GetLastError() == ERROR_TOO_MANY_LINKS) {
    files.last_error = FileErrorTooManyLinks;
  }
  // No hard links here (FAT, another volume, too many links): the empty
  // file again, for the copy.
  HANDLE again = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  files.open[handle] = again == INVALID_HANDLE_VALUE ? nullptr : again;
  return false;
}

namespace {

constexpr std::uint64_t max_file_offset = 0x7FFFFFFFFFFFFFFFULL;

} // namespace

bool file_skip(int handle, std::uint64_t count) {
  HANDLE file = handle_of(handle);
  if (file == nullptr || !file_flush(handle))
    return false;
  if (count == 0)
    return true;
  LARGE_INTEGER zero{};
  LARGE_INTEGER at{};
  if (!SetFilePointerEx(file, zero, &at, FILE_CURRENT) ||
      count > max_file_offset - static_cast<std::uint64_t>(at.QuadPart))
    return false;
  // Without the mark NTFS would allocate the range passed over and fill it
  // with zero bytes; a file system without sparse files refuses the mark
  // and does just that, which leaves the contents right all the same.
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(count);
  return SetFilePointerEx(file, distance, nullptr, FILE_CURRENT) != 0;
}

bool file_set_length(int handle, std::uint64_t length) {
  HANDLE file = handle_of(handle);
  if (file == nullptr || !file_flush(handle) || length > max_file_offset)
    return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}
