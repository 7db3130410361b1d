/*
 * Remembers which file on disk a tar member was written to, so that a later hard link can find
 * that file, check its identity and copy its data. The index is an open-addressed hash table over
 * `files`: a slot holds a record's position plus one, and 0 means free. Records are found by a
 * keyed hash of the target name and carry a hash of the member that last wrote it. Copies noted
 * for links are kept apart, in a map by member name.
 */
#include "tar/tar_links.h"

#include "platform/platform.h"
#include "tar/dos_name.h"

namespace {

// A hard link's copy is read from its source this much at a time.
constexpr std::size_t copy_piece = std::size_t{1} << 16;
std::uint8_t copy_buffer[copy_piece];

// Must be a power of two, as find_slot masks the hash with the size less one; doubling keeps it
// so.
constexpr std::size_t first_slots = 1024;
// The index grows to twice its size once it is three quarters full.
constexpr std::size_t fill_num = 3;
constexpr std::size_t fill_den = 4;

std::uint64_t name_hash(const CreatedFiles &created, const std::string &name) {
  return siphash(created.key, name.data(), name.size());
}

std::uint64_t target_key(const CreatedFiles &created, const std::string &target_name) {
  std::uint64_t key = name_hash(created, target_name);
  return key == 0 ? 1 : key;
}

// Never 0, because created_file_replaced uses 0 to mark a record whose data belongs to no noted
// member.
std::uint32_t member_key(const CreatedFiles &created, const std::string &member_name) {
  auto key = static_cast<std::uint32_t>(name_hash(created, member_name) >> 32);
  return key == 0 ? 1 : key;
}

// The index slot that leads to the record of `target`, or the free slot
// where it would go; nullptr for an index not yet made.
template <typename Files>
auto find_slot(Files &created, std::uint64_t target) -> decltype(&created.index[0]) {
  if (created.index.empty())
    return nullptr;
  std::size_t mask = created.index.size() - 1;
  // Linear probing ends because the fill limit keeps free slots. Slots are never emptied one by
  // one, which would cut a probe chain short.
  for (std::size_t i = static_cast<std::size_t>(target) & mask;; i = (i + 1) & mask) {
    std::uint32_t place = created.index[i];
    if (place == 0 || created.files[place - 1].target_key == target)
      return &created.index[i];
  }
}

// The hash key is drawn once, before any hash is stored; a new key later would make every stored
// hash useless. Slots are refilled from the stored hashes, so the names are not needed.
void grow(CreatedFiles &created) {
  if (created.index.empty()) {
    std::uint64_t key[2];
    random_bytes(key, sizeof key);
    created.key = SipKey{key[0], key[1]};
  }
  created.index.assign(created.index.empty() ? first_slots : created.index.size() * 2, 0);
  for (std::size_t i = 0; i < created.files.size(); ++i)
    *find_slot(created, created.files[i].target_key) = static_cast<std::uint32_t>(i + 1);
}

// Folds device, birth and generation into 32 bits; the file number stays out, as the record keeps
// it whole.
std::uint32_t identity_mark(const FileIdentity &identity) {
  std::uint64_t h = identity.device * 0x9e3779b97f4a7c15ull;
  h ^= h >> 29;
  h = (h ^ identity.birth) * 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  h = (h ^ identity.generation) * 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<std::uint32_t>(h);
}

} // namespace

void created_file_replaced(CreatedFiles &created, const std::string &target_name) {
  if (created.index.empty())
    return;
  std::uint32_t *slot = find_slot(created, target_key(created, target_name));
  if (slot != nullptr && *slot != 0)
    created.files[*slot - 1].member_key = 0;
}

void note_created_file(CreatedFiles &created, const std::string &member_name,
                       const std::string &target_name, bool renamed, const FileIdentity &identity) {
  if (renamed)
    created.renamed[member_name] = target_name;
  else if (!created.renamed.empty())
    created.renamed.erase(member_name);
  // A member of that name made anew: an older one's copy is not its data.
  if (!created.link_copies.empty())
    created.link_copies.erase(member_name);
  // With 1024 slots, 768 records fit: noting a file after that gives 769 * 4 > 1024 * 3 and
  // doubles the index. An empty index grows here too, so this must come before target_key, which
  // needs the key drawn there.
  if ((created.files.size() + 1) * fill_den > created.index.size() * fill_num)
    grow(created);
  std::uint64_t target = target_key(created, target_name);
  std::uint32_t *slot = find_slot(created, target);
  if (*slot == 0) {
    created.files.emplace_back();
    *slot = static_cast<std::uint32_t>(created.files.size());
  }
  // A target written twice keeps one record, owned by the later member. "a+b" and "a,b" both map
  // to "a_b", so after the second, find_created_file fails for the first.
  CreatedFile &file = created.files[*slot - 1];
  file.target_key = target;
  file.member_key = member_key(created, member_name);
  file.file = identity.file;
  file.mark = identity_mark(identity);
}

// `target_name` is set even when the result is false; `made` only when it is true.
bool find_created_file(const CreatedFiles &created, const std::string &member_name,
                       std::string *target_name, CreatedFile *made) {
  auto renamed = created.renamed.find(member_name);
  if (renamed != created.renamed.end())
    *target_name = renamed->second;
  else
    map_dos_name(member_name.c_str(), *target_name);
  if (created.index.empty())
    return false;
  const std::uint32_t *slot = find_slot(created, target_key(created, *target_name));
  // The name may since hold another member's data, or none.
  if (*slot == 0)
    return false;
  const CreatedFile &file = created.files[*slot - 1];
  if (file.member_key != member_key(created, member_name))
    return false;
  *made = file;
  return true;
}

void note_link_copy(CreatedFiles &created, const std::string &member_name,
                    const std::string &target_name, const FileIdentity &identity) {
  CreatedFile made;
  made.file = identity.file;
  made.mark = identity_mark(identity);
  created.link_copies[member_name] = CreatedFiles::LinkCopy{target_name, made};
}

bool find_link_copy(const CreatedFiles &created, const std::string &member_name,
                    std::string *target_name, CreatedFile *made) {
  auto copy = created.link_copies.find(member_name);
  if (copy == created.link_copies.end())
    return false;
  *target_name = copy->second.target_name;
  *made = copy->second.made;
  return true;
}

bool is_created_file(const CreatedFile &made, const FileIdentity &identity) {
  return made.file == identity.file && made.mark == identity_mark(identity);
}

long long copy_created_file(int source, int handle) {
  std::uint64_t at = 0; // in both files
  bool hole_last = false;
  for (;;) {
    std::uint64_t start = at;
    std::uint64_t end = ~std::uint64_t{0};
    bool told = file_read_data_span(source, at, &start, &end);
    // A gap before the data is skipped, not written, so the copy keeps the hole. This precedes the
    // end test so that a hole at the end still counts in `at`.
    if (start > at) {
      if (!file_skip(handle, start - at))
        return -1;
      at = start;
      hole_last = true;
    }
    bool file_ended = start == end;
    while (!file_ended && at < end) {
      std::uint64_t left = end - at;
      std::size_t got = file_read(source, copy_buffer,
                                  left < copy_piece ? static_cast<std::size_t>(left) : copy_piece);
      if (got == 0) {
        file_ended = true;
        break;
      }
      if (file_write(handle, copy_buffer, got) != got)
        return -1;
      at += got;
      hole_last = false;
    }
    // When no span was told, the single pass above has read up to the source's end.
    if (file_ended || !told)
      break;
  }
  // A hole at the end is the copy's length.
  if (hole_last && !file_set_length(handle, at))
    return -1;
  return static_cast<long long>(at);
}
