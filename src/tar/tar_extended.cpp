/*
 * Gathers the data of metadata members and turns it into the attributes of the member that
 * follows. For each one, metadata_begin, metadata_take for each piece and metadata_end run in that
 * order. The end step decodes the bytes, sending pax data through parse_pax_records and
 * apply_record, and rebuilds meta.pending from the long names and the last pax header.
 * metadata_member_begun then clears all three, so that nothing carries over to a later member.
 */
#include "tar/tar_extended.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "tar/tar_header.h"

namespace {

// A decimal number that is all digits and fits in 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: after 1844674407370955161 a digit 5 gives
    // exactly the 64-bit maximum and is taken, while a 6 is refused.
    if (value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Names end at a zero byte, as they do in a header field.
std::string name_text(std::string_view text) {
  // With no zero byte, find gives npos and substr keeps the whole text.
  std::size_t end = text.find('\0');
  return std::string(text.substr(0, end));
}

// The 0.1 map: offset and length pairs, all separated by commas.
void read_sparse_map_record(std::string_view value, PendingAttributes &pending) {
  SparseMap &map = pending.sparse_map;
  // Segments from earlier records are dropped, so the list starts afresh with this record.
  map.segments.clear();
  pending.has_sparse_map = true;
  if (value.empty())
    return; // no segments: the file is all hole
  std::size_t numbers = 0;
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t comma = value.find(',');
    auto number = decimal(value.substr(0, comma));
    if (!number) {
      pending.sparse_map_broken = true;
      return;
    }
    // An even count means an offset is due, an odd one its length: "0,512,4096,100" adds (0, 512)
    // and (4096, 100). A trailing comma leaves an empty piece, which decimal refuses.
    if (numbers++ % 2 == 0)
      offset = *number;
    else
      sparse_add(map, offset, *number);
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  // An odd count leaves a last offset without its length.
  if (numbers % 2 != 0)
    pending.sparse_map_broken = true;
}

void apply_record(std::string_view key, std::string_view value, PendingAttributes &pending) {
  // An empty path or linkpath leaves the header's own field in force.
  if (key == "path") {
    pending.name = name_text(value);
    pending.has_name = !pending.name.empty();
  } else if (key == "linkpath") {
    pending.link_name = name_text(value);
    pending.has_link_name = !pending.link_name.empty();
  } else if (key == "size") {
    // A value that is not a number leaves any earlier size as it was.
    if (auto size = decimal(value)) {
      pending.has_size = true;
      pending.size = *size;
    }
  } else if (key == "GNU.sparse.name") {
    pending.has_sparse_name = true;
    pending.sparse_name = name_text(value);
  } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
    if (auto size = decimal(value)) {
      pending.has_real_size = true;
      pending.real_size = *size;
    }
  } else if (key == "GNU.sparse.major") {
    if (value == "1")
      pending.sparse_map_in_data = true;
  } else if (key == "GNU.sparse.offset") {
    // Format 0.0: each offset record opens a segment, the next numbytes
    // record gives its length.
    auto offset = decimal(value);
    pending.has_sparse_map = true;
    if (!offset)
      pending.sparse_map_broken = true;
    else
      sparse_add(pending.sparse_map, *offset, 0);
  } else if (key == "GNU.sparse.numbytes") {
    auto length = decimal(value);
    pending.has_sparse_map = true;
    // A length needs a segment already opened by an offset record; without one, back() would have
    // nothing to refer to.
    if (!length || pending.sparse_map.segments.empty())
      pending.sparse_map_broken = true;
    else
      pending.sparse_map.segments.back().length = *length;
  } else if (key == "GNU.sparse.map") {
    read_sparse_map_record(value, pending);
  }
  // Other keys (times, owners, character sets) change nothing here.
}

} // namespace

bool is_metadata_typeflag(std::uint8_t typeflag) {
  return typeflag == typeflag_gnu_long_name || typeflag == typeflag_gnu_long_link ||
         typeflag == typeflag_pax_extended || typeflag == typeflag_solaris_extended ||
         typeflag == typeflag_pax_global;
}

void metadata_begin(MetadataState &meta, std::uint8_t typeflag) {
  // Noted here rather than at the end, so it holds even for a header whose data is too long or
  // passed over.
  if (typeflag == typeflag_pax_extended || typeflag == typeflag_solaris_extended ||
      typeflag == typeflag_pax_global)
    meta.pax_seen = true;
  meta.typeflag = typeflag;
  meta.data.clear();
  meta.too_long = false;
}

void metadata_take(MetadataState &meta, const std::uint8_t *data, std::size_t n) {
  // Global headers are passed over unread.
  if (meta.too_long || meta.typeflag == typeflag_pax_global)
    return;
  // The gathered data never exceeds the limit, so the subtraction cannot wrap, as adding n to the
  // size might.
  if (n > max_metadata_bytes - meta.data.size()) {
    meta.too_long = true;
    meta.data.clear();
    return;
  }
  meta.data.append(reinterpret_cast<const char *>(data), n);
}

void metadata_end(MetadataState &meta) {
  // Data that ran too long changes nothing: meta.pending keeps what earlier metadata members gave
  // it.
  if (!meta.too_long) {
    PendingAttributes &long_names = meta.long_names;
    switch (meta.typeflag) {
    // An empty long name, like an empty pax path, leaves the header's own.
    case typeflag_gnu_long_name:
      long_names.name = name_text(meta.data);
      long_names.has_name = !long_names.name.empty();
      break;
    case typeflag_gnu_long_link:
      long_names.link_name = name_text(meta.data);
      long_names.has_link_name = !long_names.link_name.empty();
      break;
    case typeflag_pax_extended:
    case typeflag_solaris_extended:
      // Starting from empty attributes keeps records of an earlier pax header from showing
      // through.
      meta.pax = PendingAttributes{};
      parse_pax_records(meta.data.data(), meta.data.size(), meta.pax);
      break;
    default:
      break;
    }
    PendingAttributes &pending = meta.pending;
    // Rebuilt from both sources each time, so a pax name wins over a GNU long name whichever came
    // first.
    pending = meta.pax;
    if (!pending.has_name && long_names.has_name) {
      pending.has_name = true;
      pending.name = long_names.name;
    }
    if (!pending.has_link_name && long_names.has_link_name) {
      pending.has_link_name = true;
      pending.link_name = long_names.link_name;
    }
  }
  meta.data.clear();
  meta.too_long = false;
}

// Leaves pax_seen alone, as it speaks for the whole run.
void metadata_member_begun(MetadataState &meta) {
  meta.pending = PendingAttributes{};
  meta.long_names = PendingAttributes{};
  meta.pax = PendingAttributes{};
}

void parse_pax_records(const char *data, std::size_t length, PendingAttributes &pending) {
  std::size_t pos = 0;
  while (pos < length) {
    // The length: decimal digits, then one blank.
    std::size_t at = pos;
    std::size_t record = 0;
    // Nineteen digits fit in 64 bits without wrapping; a twentieth is not the blank expected next,
    // so it ends the reading.
    while (at < length && data[at] >= '0' && data[at] <= '9' && at - pos < 19) {
      record = record * 10 + static_cast<std::size_t>(data[at] - '0');
      ++at;
    }
    if (at == pos || at >= length || data[at] != ' ')
      return;
    ++at; // the blank
    // The record must hold at least one byte after the blank, which keeps text.back() valid below,
    // and must end within the data. For "12 path=abc\n" the prefix takes 3 bytes and leaves 9 for
    // the text.
    if (record <= at - pos || record > length - pos)
      return;
    std::size_t end = pos + record; // one past the record's line feed
    std::string_view text(data + at, end - at);
    // Moved on before the form is checked, so that each continue below goes to the next record.
    pos = end;
    if (text.back() != '\n')
      continue;
    text.remove_suffix(1);
    // The first "=" divides key from value, so a value may itself contain "=".
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0)
      continue;
    apply_record(text.substr(0, equals), text.substr(equals + 1), pending);
  }
}
