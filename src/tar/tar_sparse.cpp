/*
 * Turns the map of a sparse file into segments and lays the archive's packed data out by them. Map
 * entries, binary or text, go through sparse_add into one SparseMap, whose broken flag stays set
 * once raised. sparse_map_sound has to pass before sparse_write runs, as the writer checks neither
 * order nor bounds; sparse_write_end comes last.
 */
#include "tar/tar_sparse.h"

#include <limits>

#include "platform/platform.h"
#include "tar/tar_header.h"

void sparse_add(SparseMap &map, std::uint64_t offset, std::uint64_t length) {
  if (map.segments.size() >= max_sparse_segments) {
    map.broken = true;
    return;
  }
  map.segments.push_back(SparseSegment{offset, length});
}

void sparse_read_gnu_entries(SparseMap &map, const std::uint8_t *block, std::uint32_t offset,
                             std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t at = offset + i * gnu_sparse_entry_width;
    if (block[at] == 0)
      return;
    auto segment_offset = parse_number_field(block, at, gnu_sparse_number_width);
    auto segment_length =
        parse_number_field(block, at + gnu_sparse_number_width, gnu_sparse_number_width);
    if (!segment_offset || !segment_length) {
      map.broken = true;
      return;
    }
    sparse_add(map, *segment_offset, *segment_length);
  }
}

bool sparse_map_sound(const SparseMap &map, std::uint64_t stored) {
  if (map.broken)
    return false;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  for (const SparseSegment &segment : map.segments) {
    // The offset is compared with real_size first, so that the subtraction cannot wrap. With a
    // real size of 100, a segment at 90 may have length 10 but not 11.
    if (segment.offset < end || segment.offset > map.real_size ||
        segment.length > map.real_size - segment.offset)
      return false;
    end = segment.offset + segment.length;
    total += segment.length; // no overflow: the segments lie apart below real_size
  }
  return total == stored;
}

// All state between bytes is in `text`, so a number may be split over two calls: "12", then "3"
// and a line feed, gives 123.
std::size_t sparse_map_text_take(SparseMapText &text, SparseMap &map, const std::uint8_t *data,
                                 std::size_t n) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::size_t used = 0;
  while (used < n && !text.done) {
    std::uint8_t c = data[used++];
    ++text.text_bytes;
    if (c >= '0' && c <= '9') {
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as the product could wrap: at 1844674407370955161 a further
      // digit 5 still fits, 6 does not.
      if (text.value > (max - digit) / 10) {
        map.broken = true;
        text.done = true;
        break;
      }
      text.value = text.value * 10 + digit;
      text.has_digit = true;
      continue;
    }
    if (c != '\n' || !text.has_digit) {
      map.broken = true;
      text.done = true;
      break;
    }
    std::uint64_t value = text.value;
    text.value = 0;
    text.has_digit = false;
    if (!text.have_count) {
      text.have_count = true;
      text.count = value;
    } else if (text.numbers_read++ % 2 == 0) {
      text.pending_offset = value;
    } else {
      sparse_add(map, text.pending_offset, value);
      if (map.broken)
        text.done = true;
    }
    // A count of 2 is complete after four numbers; a count of 0 is complete at its own line feed.
    if (text.have_count && text.numbers_read / 2 == text.count)
      text.done = true;
  }
  return used;
}

bool sparse_write(SparseWriter &writer, const SparseMap &map, int handle, const std::uint8_t *data,
                  std::size_t n) {
  while (n > 0 && writer.segment < map.segments.size()) {
    const SparseSegment &segment = map.segments[writer.segment];
    // A full segment is left only when more bytes come; one of length zero is passed here without
    // a skip or write.
    if (writer.segment_done == segment.length) {
      ++writer.segment;
      writer.segment_done = 0;
      continue;
    }
    // True only at a segment's start: when a later call resumes inside it, real_pos is already
    // past its offset.
    if (writer.real_pos < segment.offset) {
      // A hole: passed over, so that it takes no room on disk.
      if (!file_skip(handle, segment.offset - writer.real_pos))
        return false;
      writer.real_pos = segment.offset;
    }
    std::uint64_t left = segment.length - writer.segment_done;
    std::size_t take = left < n ? static_cast<std::size_t>(left) : n;
    if (file_write(handle, data, take) != take)
      return false;
    data += take;
    n -= take;
    writer.segment_done += take;
    writer.real_pos += take;
  }
  return true;
}

// A file that ends in data already has its length. One with no segments gets all of it here.
bool sparse_write_end(SparseWriter &writer, const SparseMap &map, int handle) {
  if (writer.real_pos >= map.real_size)
    return true;
  writer.real_pos = map.real_size;
  return file_set_length(handle, map.real_size);
}
