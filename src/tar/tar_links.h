// Hard links. A hard-link member names an earlier member; when that member's
// file was created in this run, the link is made as a copy of it. So the
// files created so far are remembered, by the name each was created under.
// An archive may have a hundred thousand members: each is remembered by two
// 64-bit hashes of its names and its size, not by the names themselves.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

struct CreatedFile {
  std::uint64_t member_hash = 0; // of the member whose data the file holds
  std::uint64_t size = 0;        // bytes written
};

struct CreatedFiles {
  // Hash of the name created under (after any rename) -> what it holds.
  std::unordered_map<std::uint64_t, CreatedFile> by_target;
  // Members that a rename answer put under a name of the user's choosing.
  std::unordered_map<std::string, std::string> renamed;
};

// The file at target_name is being written anew: its earlier member is gone.
void created_file_replaced(CreatedFiles &created, const std::string &target_name);
// The member's file is complete at target_name, holding `size` bytes;
// `renamed` when target_name is not the member's own DOS name.
void note_created_file(CreatedFiles &created, const std::string &member_name,
                       const std::string &target_name, bool renamed, std::uint64_t size);
// True when a file created in this run still holds member_name's data; its
// name and size are then set.
bool find_created_file(const CreatedFiles &created, const std::string &member_name,
                       std::string *target_name, std::uint64_t *size);

// Copies at most `size` bytes of the file `source` to `handle`, a piece at
// a time. Returns the bytes copied; -1 when a write stored fewer bytes than
// it was given. A source that cannot be opened gives 0.
long long copy_created_file(const std::string &source, std::uint64_t size, int handle);
