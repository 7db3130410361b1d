#include "tar/tar_links.h"

#include "platform/platform.h"
#include "tar/dos_name.h"

namespace {

// A hard link's copy is read from its source this much at a time.
constexpr std::size_t copy_piece = std::size_t{1} << 16;
std::uint8_t copy_buffer[copy_piece];

} // namespace

void created_file_replaced(CreatedFiles &created, const std::string &target_name) {
  created.by_target.erase(target_name);
}

void note_created_file(CreatedFiles &created, const std::string &member_name,
                       const std::string &target_name, std::uint64_t size) {
  std::string mapped;
  map_dos_name(member_name.c_str(), mapped);
  if (mapped == target_name)
    created.renamed.erase(member_name);
  else
    created.renamed[member_name] = target_name;
  created.by_target[target_name] = CreatedFile{member_name, size};
}

const CreatedFile *find_created_file(const CreatedFiles &created, const std::string &member_name,
                                     std::string *target_name) {
  auto renamed = created.renamed.find(member_name);
  if (renamed != created.renamed.end()) {
    *target_name = renamed->second;
  } else {
    map_dos_name(member_name.c_str(), *target_name);
  }
  auto file = created.by_target.find(*target_name);
  // The name may since hold another member's data.
  if (file == created.by_target.end() || file->second.member_name != member_name)
    return nullptr;
  return &file->second;
}

long long copy_created_file(const std::string &source, std::uint64_t size, int handle) {
  int from = file_open_read(source.c_str());
  if (from < 0)
    return 0;
  std::uint64_t copied = 0;
  while (copied < size) {
    std::uint64_t left = size - copied;
    std::size_t want = left < copy_piece ? static_cast<std::size_t>(left) : copy_piece;
    std::size_t got = file_read(from, copy_buffer, want);
    if (got == 0)
      break;
    if (file_write(handle, copy_buffer, got) != got) {
      file_close_read(from);
      return -1;
    }
    copied += got;
  }
  file_close_read(from);
  return static_cast<long long>(copied);
}
