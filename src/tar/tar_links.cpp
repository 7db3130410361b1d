#include "tar/tar_links.h"

#include "platform/platform.h"
#include "tar/dos_name.h"

namespace {

// A hard link's copy is read from its source this much at a time.
constexpr std::size_t copy_piece = std::size_t{1} << 16;
std::uint8_t copy_buffer[copy_piece];

constexpr std::size_t first_slots = 1024;
// The table grows to twice its size once it is three quarters full.
constexpr std::size_t fill_num = 3;
constexpr std::size_t fill_den = 4;

// 64-bit FNV-1a, then a finalising mix so that every bit of the result
// depends on every byte of the name; the same on every host.
std::uint64_t name_hash(const std::string &name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

std::uint32_t target_key(const std::string &target_name) {
  auto key = static_cast<std::uint32_t>(name_hash(target_name) >> 32);
  return key == 0 ? 1 : key;
}

std::uint32_t member_key(const std::string &member_name) {
  auto key = static_cast<std::uint32_t>(name_hash(member_name));
  return key == 0 ? 1 : key;
}

// The slot that holds `target`, or the empty slot where it would go;
// nullptr for a table not yet made.
template <typename Slots> auto find_slot(Slots &slots, std::uint32_t target) -> decltype(&slots[0]) {
  if (slots.empty())
    return nullptr;
  std::size_t mask = slots.size() - 1;
  for (std::size_t i = target & mask;; i = (i + 1) & mask) {
    if (slots[i] == 0 || static_cast<std::uint32_t>(slots[i] >> 32) == target)
      return &slots[i];
  }
}

void grow(CreatedFiles &created) {
  std::vector<std::uint64_t> old;
  old.swap(created.slots);
  created.slots.assign(old.empty() ? first_slots : old.size() * 2, 0);
  for (std::uint64_t slot : old) {
    if (slot != 0)
      *find_slot(created.slots, static_cast<std::uint32_t>(slot >> 32)) = slot;
  }
}

} // namespace

void created_file_replaced(CreatedFiles &created, const std::string &target_name) {
  std::uint32_t target = target_key(target_name);
  std::uint64_t *slot = find_slot(created.slots, target);
  if (slot != nullptr && *slot != 0)
    *slot = std::uint64_t{target} << 32;
}

void note_created_file(CreatedFiles &created, const std::string &member_name,
                       const std::string &target_name, bool renamed) {
  if (renamed)
    created.renamed[member_name] = target_name;
  else if (!created.renamed.empty())
    created.renamed.erase(member_name);
  if ((created.used + 1) * fill_den > created.slots.size() * fill_num)
    grow(created);
  std::uint32_t target = target_key(target_name);
  std::uint64_t *slot = find_slot(created.slots, target);
  if (*slot == 0)
    ++created.used;
  *slot = (std::uint64_t{target} << 32) | member_key(member_name);
}

bool find_created_file(const CreatedFiles &created, const std::string &member_name,
                       std::string *target_name) {
  auto renamed = created.renamed.find(member_name);
  if (renamed != created.renamed.end())
    *target_name = renamed->second;
  else
    map_dos_name(member_name.c_str(), *target_name);
  const std::uint64_t *slot = find_slot(created.slots, target_key(*target_name));
  // The name may since hold another member's data, or none.
  return slot != nullptr && *slot != 0 &&
         static_cast<std::uint32_t>(*slot) == member_key(member_name);
}

long long copy_created_file(const std::string &source, int handle) {
  int from = file_open_read(source.c_str());
  if (from < 0)
    return 0;
  long long copied = 0;
  for (;;) {
    std::size_t got = file_read(from, copy_buffer, copy_piece);
    if (got == 0)
      break;
    if (file_write(handle, copy_buffer, got) != got) {
      file_close_read(from);
      return -1;
    }
    copied += static_cast<long long>(got);
  }
  file_close_read(from);
  return copied;
}
