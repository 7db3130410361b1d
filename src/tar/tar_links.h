// Hard links. A hard-link member names an earlier member; when that member's
// file was created in this run, the link is made as a copy of it. So the
// files created so far are remembered, by the name each was created under.
// An archive may have a hundred thousand members and the run keeps to a
// small, flat memory: each file is remembered in one 8-byte slot of an
// open-addressed table, 32 bits of a hash of the name it was created under
// and 32 bits of a hash of the member whose data it holds. Two created
// names whose hashes agree share a slot, and the later one wins: a link to
// the earlier then stays empty, as a link to a file not made in this run.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct CreatedFiles {
  // Slot: target hash in the high half (never 0), member hash in the low
  // half (0 while the name holds no member's data); 0 is an empty slot.
  std::vector<std::uint64_t> slots;
  std::size_t used = 0;
  // Members that a rename answer put under a name of the user's choosing.
  std::unordered_map<std::string, std::string> renamed;
};

// The file at target_name is being written anew: its earlier member is gone.
void created_file_replaced(CreatedFiles &created, const std::string &target_name);
// The member's file is complete at target_name; `renamed` when target_name
// is not the member's own DOS name.
void note_created_file(CreatedFiles &created, const std::string &member_name,
                       const std::string &target_name, bool renamed);
// True when a file created in this run still holds member_name's data; its
// name is then set.
bool find_created_file(const CreatedFiles &created, const std::string &member_name,
                       std::string *target_name);

// Copies the file `source` to `handle`, a piece at a time. Returns the bytes
// copied; -1 when a write stored fewer bytes than it was given. A source
// that cannot be opened gives 0.
long long copy_created_file(const std::string &source, int handle);
