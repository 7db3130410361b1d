// GNU sparse files. The archive holds only the data segments of such a
// file, one after another; a map gives each segment's place in the real
// file and the real size. The rest of the real file is holes, which read as
// zero bytes. The map comes in the old GNU header and its extension blocks,
// in pax records (formats 0.0 and 0.1), or as text at the start of the
// member's data (format 1.0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A map of more segments than this is not taken (16 bytes each in memory).
constexpr std::size_t max_sparse_segments = std::size_t{1} << 20;

// Old GNU header: four map entries, the extension flag and the real size.
constexpr std::uint32_t gnu_sparse_entries_offset = 386;
constexpr std::uint32_t gnu_sparse_header_entries = 4;
constexpr std::uint32_t gnu_is_extended_offset = 482;
constexpr std::uint32_t gnu_real_size_offset = 483;
// An extension block: 21 entries, then its own extension flag.
constexpr std::uint32_t gnu_sparse_block_entries = 21;
constexpr std::uint32_t gnu_block_is_extended_offset = 504;
// An entry: the segment's offset and its length, 12-byte number fields.
constexpr std::uint32_t gnu_sparse_number_width = 12;
constexpr std::uint32_t gnu_sparse_entry_width = 2 * gnu_sparse_number_width;

struct SparseSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct SparseMap {
  std::vector<SparseSegment> segments;
  std::uint64_t real_size = 0;
  bool broken = false; // an entry could not be read, or there were too many
};

// Adds a segment, or marks the map broken when it holds too many already.
void sparse_add(SparseMap &map, std::uint64_t offset, std::uint64_t length);

// Reads up to `count` map entries of an old GNU header or extension block,
// starting at `offset`; an entry whose offset field begins with a zero byte
// ends them.
void sparse_read_gnu_entries(SparseMap &map, const std::uint8_t *block, std::uint32_t offset,
                             std::uint32_t count);

// True when the map can be followed: segments in ascending order, none
// overlapping another or reaching past the real size, their lengths adding
// up to the `stored` bytes the archive holds for the member.
bool sparse_map_sound(const SparseMap &map, std::uint64_t stored);

// The format 1.0 map, read as it arrives: decimal numbers each ended by a
// line feed, first the number of segments, then offset and length of each.
struct SparseMapText {
  std::uint64_t value = 0;
  bool has_digit = false;
  bool have_count = false;
  std::uint64_t count = 0;
  std::uint64_t numbers_read = 0; // after the count
  std::uint64_t pending_offset = 0;
  std::uint64_t text_bytes = 0; // bytes of the map read so far
  bool done = false;
};

// Takes up to n bytes of map text; returns how many it used (fewer than n
// only when the map is complete, or broken, which also ends it).
std::size_t sparse_map_text_take(SparseMapText &text, SparseMap &map, const std::uint8_t *data,
                                 std::size_t n);

// Where the writing of a sparse member's real file stands.
struct SparseWriter {
  std::size_t segment = 0;        // the segment the next stored byte belongs to
  std::uint64_t segment_done = 0; // bytes of it written
  std::uint64_t real_pos = 0;     // bytes of the real file written
};

// Writes stored bytes of the member to `handle`, a new file written from its
// start, passing over the hole in front of each segment (holes take no room
// on disk where the file system keeps them). False when a write stored
// fewer bytes or a hole could not be passed over.
bool sparse_write(SparseWriter &writer, const SparseMap &map, int handle, const std::uint8_t *data,
                  std::size_t n);
// Sets the file's length to the real size: the hole after the last segment.
bool sparse_write_end(SparseWriter &writer, const SparseMap &map, int handle);
