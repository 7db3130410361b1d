// The two tar streams: extraction and listing. Both walk the tar byte
// stream chunk by chunk and keep their place between chunks; every chunk
// starts at a multiple of 512 bytes of the stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/local_time.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "tar/tar_extended.h"
#include "tar/tar_header.h"
#include "tar/tar_links.h"
#include "tar/tar_sparse.h"

enum class MemberKind : std::uint8_t {
  File,
  Directory,
  HardLink,
  Metadata, // long name, long link name, pax header: never created or listed
};

// A sparse member: its map and how far its data has got.
struct SparseState {
  bool active = false;         // the member's data is written through the map
  bool extension_next = false; // old GNU extension blocks come before the data
  bool map_in_data = false;    // the map text opens the data and is being read
  std::uint64_t map_bytes = 0; // data bytes the map text takes, padding included
  SparseMap map;
  SparseMapText text;
  SparseWriter writer;
};

struct TarStreamState {
  std::int64_t member_pos = -1;  // data bytes consumed; -1 expecting a header
  std::uint32_t chunk_pos = 0;   // offset in the current chunk
  std::uint64_t member_size = 0; // data bytes the archive holds for the member
  std::uint64_t size_field = 0;  // size the last block's own field gave; one with none inherits it
  std::int32_t member_mtime = 0; // decoded mtime of the last block
  std::uint32_t member_chksum = 0; // decoded chksum of the last block
  DosStamp member_stamp;
  bool skip_member = false;  // nothing of the member is written
  std::string dos_name;      // mapped name of the current member
  TarHeader header;          // copy of the block being examined
  long headers_accepted = 0; // members begun in this run

  MemberKind kind = MemberKind::File;
  std::string member_name;         // whole name, from the header or a metadata member
  std::string link_name;           // what a hard link names
  std::uint64_t bytes_written = 0; // of the current member's file
  bool renamed = false;            // its file went under a name the user gave
  bool link_limit_met = false;     // a link copied: its source has all the names it may have
  MetadataState meta;
  SparseState sparse;
  CreatedFiles created; // files made so far, for hard links
};

// What a walk works on: its own state, and the parts of the run it shares
// with the rest of the run: the output file, the prompts' answers, the
// member pattern and the zone that member times are shown in.
struct TarWalkParts {
  TarStreamState &stream;
  FileCreateState &files;
  PromptState &prompts;
  const std::string &pattern;
  const ZoneState &zone;
};

// Each returns 0.
int tar_extract_chunk(const TarWalkParts &parts, const std::uint8_t *chunk, std::uint32_t length);
int tar_list_chunk(const TarWalkParts &parts, const std::uint8_t *chunk, std::uint32_t length);

// Called once after the last chunk of an extraction: when the data ended
// inside a member, reports the early end and stops the run.
void tar_extract_finish(const TarStreamState &stream);
