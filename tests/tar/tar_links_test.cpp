#include <gtest/gtest.h>

#include <string>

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
  // These two agree in 32 bits of the name hash (found by a search).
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

} // namespace
