#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tar/tar_links.h"

namespace {

FileIdentity identity(std::uint64_t device, std::uint64_t file, std::uint64_t birth = 5,
                      std::uint32_t generation = 6) {
  FileIdentity id;
  id.device = device;
  id.file = file;
  id.birth = birth;
  id.generation = generation;
  return id;
}

// What the table answers for a link to `member`: the name to open, or ""
// when no made file holds it; `made` then tells the file it must be.
std::string lookup(const CreatedFiles &created, const std::string &member,
                   CreatedFile *made = nullptr) {
  std::string name;
  CreatedFile record;
  if (!find_created_file(created, member, &name, &record))
    return "";
  if (made != nullptr)
    *made = record;
  return name;
}

TEST(CreatedFiles, EachMadeFileIsFoundByItsMemberWithItsIdentity) {
  CreatedFiles created;
  EXPECT_EQ(lookup(created, "a"), "");
  note_created_file(created, "verylongname1", "verylong", false, identity(7, 100));
  note_created_file(created, "b.txt", "renamed.txt", true, identity(8, 200));
  CreatedFile id;
  EXPECT_EQ(lookup(created, "verylongname1", &id), "verylong");
  EXPECT_TRUE(is_created_file(id, identity(7, 100)));
  // Any other file: another number, device, or a new file given the number.
  for (const FileIdentity &other :
       {identity(7, 101), identity(8, 100), identity(7, 100, 4, 6), identity(7, 100, 5, 7)})
    EXPECT_FALSE(is_created_file(id, other)) << other.device << " " << other.file;
  EXPECT_EQ(lookup(created, "b.txt", &id), "renamed.txt");
  EXPECT_TRUE(is_created_file(id, identity(8, 200)));
  // Another member that maps to the same DOS name holds no data of its own.
  EXPECT_EQ(lookup(created, "verylongname2"), "");

  // The name written anew: the first member's data is gone, and the next
  // member's file there is found under its member only.
  created_file_replaced(created, "verylong");
  EXPECT_EQ(lookup(created, "verylongname1"), "");
  note_created_file(created, "verylongname2", "verylong", false, identity(7, 101));
  EXPECT_EQ(lookup(created, "verylongname1"), "");
  EXPECT_EQ(lookup(created, "verylongname2", &id), "verylong");
  EXPECT_TRUE(is_created_file(id, identity(7, 101)));
}

TEST(CreatedFiles, NamesNeverShareARecord) {
  constexpr std::uint64_t count = 200000;
  CreatedFiles created;
  // These two agree in 32 bits of public_hash below (found by a search).
  note_created_file(created, "secret.txt", "secret.txt", false, identity(9, 1));
  note_created_file(created, "rzpc8taa", "rzpc8taa", false, identity(9, 2));
  for (std::uint64_t i = 0; i < count; ++i)
    note_created_file(created, "m" + std::to_string(i), "m" + std::to_string(i), false,
                      identity(i % 3, i));
  CreatedFile id;
  EXPECT_EQ(lookup(created, "secret.txt", &id), "secret.txt");
  EXPECT_TRUE(is_created_file(id, identity(9, 1)));
  EXPECT_EQ(lookup(created, "rzpc8taa", &id), "rzpc8taa");
  EXPECT_TRUE(is_created_file(id, identity(9, 2)));
  for (std::uint64_t i = 0; i < count; ++i) {
    ASSERT_EQ(lookup(created, "m" + std::to_string(i), &id), "m" + std::to_string(i));
    ASSERT_TRUE(is_created_file(id, identity(i % 3, i))) << i;
  }
  EXPECT_EQ(lookup(created, "m" + std::to_string(count)), "");
}

// A hash of names that anyone can compute: 64-bit FNV-1a with a finalising
// mix. An index that took its places from it could be filled by an archive
// with names that all want the same few places.
std::uint64_t public_hash(const std::string &name) {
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

// The longest stretch of taken places in the index, which is what a search
// may have to walk.
std::size_t longest_stretch(const CreatedFiles &created) {
  std::size_t longest = 0;
  std::size_t run = 0;
  // Twice round, for a stretch that wraps past the end.
  for (std::size_t i = 0; i < 2 * created.index.size(); ++i) {
    run = created.index[i % created.index.size()] != 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, created.index.size());
}

TEST(CreatedFiles, NamesChosenToCollideDoNotPileUp) {
  // 2,500 names of 8 characters whose public hashes agree in their low 12
  // bits, as many as an index of 4,096 places holds.
  constexpr std::size_t count = 2500;
  std::vector<std::string> names;
  for (std::uint64_t n = 0; names.size() < count; ++n) {
    std::string name(8, 'a');
    std::uint64_t v = n;
    for (std::size_t i = 0; i < 8; ++i, v /= 26)
      name[7 - i] = static_cast<char>('a' + v % 26);
    if ((public_hash(name) & 0xfff) == 0)
      names.push_back(name);
  }
  CreatedFiles created;
  for (std::size_t i = 0; i < count; ++i)
    note_created_file(created, names[i], names[i], false, identity(1, i));
  ASSERT_EQ(created.index.size(), 4096u);
  // Spread at random the longest stretch is a few dozen places; piled up,
  // it would be all of them.
  EXPECT_LT(longest_stretch(created), 400u);
  CreatedFile id;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(lookup(created, names[i], &id), names[i]);
    ASSERT_TRUE(is_created_file(id, identity(1, i))) << names[i];
  }
  // Every other one written anew by another member: only the new member
  // finds it, with the new file.
  for (std::size_t i = 0; i < count; i += 2) {
    created_file_replaced(created, names[i]);
    note_created_file(created, names[i] + "/../" + names[i], names[i], true, identity(2, i));
  }
  for (std::size_t i = 0; i < count; ++i) {
    bool replaced = i % 2 == 0;
    ASSERT_EQ(lookup(created, names[i], &id), replaced ? "" : names[i]);
    if (replaced) {
      ASSERT_EQ(lookup(created, names[i] + "/../" + names[i], &id), names[i]);
      ASSERT_TRUE(is_created_file(id, identity(2, i)));
    }
  }
  EXPECT_EQ(created.files.size(), count);
}

} // namespace
