// Hard links. A hard-link member names an earlier member; when that member's
// file was made in this run and still holds its data, the link becomes
// another name of that very file (a copy where the file system makes no
// hard links). So the files made so far are remembered, by the name each
// was made under, together with the file's identity: a link is made only
// from the file that this run made, never from whatever else stands at that
// name by then (a file the user had, or one swapped in since). A file has
// at most as many names as its file system allows; the link past that is a
// copy, which keeps the holes of a sparse file, and the links after it are
// made to the copy, so that many links to a big member take its room once
// per limit's worth of names.
// An archive may have a million members and the run keeps to a small, flat
// memory: each file takes one 24-byte record, found through an
// open-addressed index of 4-byte places. A record keeps 64 bits of a hash
// of the name, SipHash under a key drawn from the system's random source
// when the run makes its first file. Without the key no archive can choose
// names that share places of the index (which would make every later file
// walk the whole pile), nor two names that share a record; by chance they
// meet too rarely to matter, and a record whose identity is not that of the
// file at the name leaves the link empty. Of the identity it keeps the
// file's number whole and 32 bits of a hash of the rest (device, birth
// time, generation), which tell the made file from a later one that got its
// number.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/siphash.h"
#include "platform/files.h"

struct CreatedFile {
  std::uint64_t target_key = 0; // hash of the name it was made under, never 0
  std::uint64_t file = 0;       // the file's number
  std::uint32_t mark = 0;       // hash of the rest of its identity
  std::uint32_t member_key = 0; // hash of the member whose data it holds; 0 none
};

struct CreatedFiles {
  std::vector<CreatedFile> files;
  // 1 + the place of a record in `files`; 0 is a free slot.
  std::vector<std::uint32_t> index;
  SipKey key; // of the name hashes; drawn when the index is first made
  // Members that a rename answer put under a name of the user's choosing.
  std::unordered_map<std::string, std::string> renamed;
  // Members whose file came to have all the names its file system allows:
  // the copy that the next link to the member got, which the links after
  // it are made from (a few at most: one per limit's worth of links).
  struct LinkCopy {
    std::string target_name;
    CreatedFile made;
  };
  std::unordered_map<std::string, LinkCopy> link_copies;
};

// The file at target_name is being written anew: its earlier member is gone.
void created_file_replaced(CreatedFiles &created, const std::string &target_name);
// The member's file, `identity` (of the open file), is complete at
// target_name; `renamed` when target_name is not the member's own DOS name.
void note_created_file(CreatedFiles &created, const std::string &member_name,
                       const std::string &target_name, bool renamed, const FileIdentity &identity);
// True when a file made in this run is to hold member_name's data still;
// its name and record are then set. Whether the name still stands for that
// file is for the caller to check, on the file it opens (is_created_file).
bool find_created_file(const CreatedFiles &created, const std::string &member_name,
                       std::string *target_name, CreatedFile *made);
// A link to member_name was made as a copy, the file `identity` at
// target_name, because member_name's file has as many names as its file
// system allows: later links to member_name are made from the copy.
void note_link_copy(CreatedFiles &created, const std::string &member_name,
                    const std::string &target_name, const FileIdentity &identity);
// The copy of note_link_copy for member_name, if there is one; as
// find_created_file, the caller checks that the name stands for it still.
bool find_link_copy(const CreatedFiles &created, const std::string &member_name,
                    std::string *target_name, CreatedFile *made);
// Whether the open file of `identity` is the file that `made` records.
bool is_created_file(const CreatedFile &made, const FileIdentity &identity);

// Copies the file open on `source` (a handle of file_open_read, at its
// start) to `handle`, a piece at a time; its holes are passed over, not
// written, so that the copy takes no more room than the file. Returns the
// length of the copy; -1 when a write stored fewer bytes than it was given
// or a hole could not be passed over.
long long copy_created_file(int source, int handle);
