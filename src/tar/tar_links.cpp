#include "tar/tar_links.h"

#include <functional>

#include "platform/platform.h"
#include "tar/dos_name.h"

namespace {

// A hard link's copy is read from its source this much at a time.
constexpr std::size_t copy_piece = std::size_t{1} << 16;
std::uint8_t copy_buffer[copy_piece];

std::uint64_t name_hash(const std::string &name) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "64-bit hashes");
  return std::hash<std::string>{}(name);
}

} // namespace

void created_file_replaced(CreatedFiles &created, const std::string &target_name) {
  created.by_target.erase(name_hash(target_name));
}

void note_created_file(CreatedFiles &created, const std::string &member_name,
                       const std::string &target_name, bool renamed, std::uint64_t size) {
  if (renamed)
    created.renamed[member_name] = target_name;
  else if (!created.renamed.empty())
    created.renamed.erase(member_name);
  created.by_target[name_hash(target_name)] = CreatedFile{name_hash(member_name), size};
}

bool find_created_file(const CreatedFiles &created, const std::string &member_name,
                       std::string *target_name, std::uint64_t *size) {
  auto renamed = created.renamed.find(member_name);
  if (renamed != created.renamed.end())
    *target_name = renamed->second;
  else
    map_dos_name(member_name.c_str(), *target_name);
  auto file = created.by_target.find(name_hash(*target_name));
  // The name may since hold another member's data.
  if (file == created.by_target.end() || file->second.member_hash != name_hash(member_name))
    return false;
  *size = file->second.size;
  return true;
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
