/*
 * Decodes raw deflate blocks from any bit of the input, even when the 32 KiB before it are not
 * known: that history is then filled with 16-bit placeholders, which matches copy about like
 * ordinary symbols. marker_inflate walks the blocks, builds two-level code tables for the
 * compressed ones and lets run_symbols fill the current piece. When a piece reaches its limit,
 * roll_piece hands it to the channel and starts another with the last 32768 symbols as history,
 * switching from wide to plain bytes when it can. resolve_markers later turns wide symbols into
 * bytes through a table made by fill_marker_table.
 */
#include "parallel/marker_inflate.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/byte_order.h"
#include "inflate/block_decoder.h"
#include "platform/heap.h"

namespace {

// n bits (up to 56) at bit `pos` of `data`.
inline std::uint32_t bits_at(const std::uint8_t *data, std::uint64_t pos, unsigned n) {
  // Loads eight bytes from the one holding bit `pos`, so the input must stay readable somewhat
  // past its size. Bit 21, for example, is bit 5 of byte 2.
  return static_cast<std::uint32_t>((load_le64(data + (pos >> 3)) >> (pos & 7)) &
                                    ((std::uint64_t{1} << n) - 1));
}

// A table entry: the bits to drop (bits 0-4; for a link the root's index
// bits), the kind (bits 5-7), the extra bits of a length or distance, or a
// link's sub-table index bits (bits 8-11), and the literal, base or
// sub-table offset (bits 16-31).
enum EntryKind : std::uint32_t {
  kind_literal = 0,
  kind_base = 1, // a length or a distance, with extra bits
  kind_end = 2,
  kind_link = 3,
  kind_invalid = 4,
};

// A length of 11 or 12 (one extra bit) under a 7-bit code is make_entry(7, kind_base, 1, 11).
constexpr std::uint32_t make_entry(std::uint32_t bits, std::uint32_t kind, std::uint32_t extra,
                                   std::uint32_t value) {
  return bits | kind << 5 | extra << 8 | value << 16;
}
constexpr std::uint32_t entry_bits(std::uint32_t e) {
  return e & 31u;
}
constexpr std::uint32_t entry_kind(std::uint32_t e) {
  return (e >> 5) & 7u;
}
constexpr std::uint32_t entry_extra(std::uint32_t e) {
  return (e >> 8) & 15u;
}
constexpr std::uint32_t entry_value(std::uint32_t e) {
  return e >> 16;
}
// Decoding stops at this entry before any of its bits are dropped, so its bit count of 1 is not
// used to advance.
constexpr std::uint32_t invalid_entry = make_entry(1, kind_invalid, 0, 0);

constexpr unsigned lit_root_bits = 10;
constexpr unsigned dist_root_bits = 8;
constexpr unsigned max_code_bits = 15;
// Each prefix of long codes has a sub-table of at most 2^(15 - root).
constexpr unsigned lit_table_size = (1u << lit_root_bits) + 288 * (1u << (15 - lit_root_bits));
// build_table does not check its writes against these sizes. A long code lies under one root
// prefix, so there are at most as many sub-tables as symbols: 256 + 32 * 128 = 4352 entries here
// and 1024 + 288 * 32 = 10240 for literals, both small enough for the 16-bit offset of a link.
constexpr unsigned dist_table_size = (1u << dist_root_bits) + 32 * (1u << (15 - dist_root_bits));

// The entry of a literal/length symbol with its bit count left at 0, for build_table to add the
// code's length.
std::uint32_t literal_symbol(unsigned s) {
  if (s < 256)
    return make_entry(0, kind_literal, 0, s);
  if (s == 256)
    return make_entry(0, kind_end, 0, 0);
  if (s <= 285)
    return make_entry(0, kind_base, length_extra[s - 257], length_base[s - 257]);
  return invalid_entry; // 286, 287: a fixed code without a meaning
}

std::uint32_t distance_symbol(unsigned s) {
  if (s < 30)
    return make_entry(0, kind_base, distance_extra[s], distance_base[s]);
  return invalid_entry;
}

// Deflate sends a code's first bit first, and the bit buffer holds the earliest bit lowest, so a
// table index is the code reversed: 110 (6) becomes 011 (3).
unsigned reverse_bits(unsigned code, unsigned length) {
  unsigned r = 0;
  for (unsigned i = 0; i < length; ++i, code >>= 1)
    r = (r << 1) | (code & 1u);
  return r;
}

// Builds a two-level table for the code of `lengths`, which has passed
// code_space (complete, or one code alone). Patterns of no code decode as
// invalid.
void build_table(const std::uint8_t *lengths, unsigned n, unsigned root_bits,
                 std::uint32_t (*symbol)(unsigned), std::uint32_t *table) {
  unsigned count[max_code_bits + 1] = {};
  for (unsigned s = 0; s < n; ++s)
    ++count[lengths[s]];
  // Symbols without a code were counted under length 0; left in, they would push up the first code
  // of every length.
  count[0] = 0;
  unsigned next[max_code_bits + 2] = {};
  unsigned code = 0;
  // The first code of each length, by deflate's canonical rule. Lengths 2, 1, 3, 3 give 0 for
  // length 1, (0 + 1) << 1 = 2 (binary 10) for length 2 and (2 + 1) << 1 = 6 (binary 110) for
  // length 3.
  for (unsigned len = 1; len <= max_code_bits; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  const unsigned root_size = 1u << root_bits;
  for (unsigned i = 0; i < root_size; ++i)
    table[i] = invalid_entry;
  // Longest code under each root prefix, for the sub-tables' sizes.
  std::uint8_t longest[1u << lit_root_bits] = {};
  std::uint16_t reversed[288];
  {
    unsigned codes[max_code_bits + 2];
    std::memcpy(codes, next, sizeof codes);
    for (unsigned s = 0; s < n; ++s) {
      unsigned len = lengths[s];
      if (len == 0)
        continue;
      reversed[s] = static_cast<std::uint16_t>(reverse_bits(codes[len]++, len));
      if (len > root_bits) {
        // Codes longer than the root share a slot by their first root_bits bits, which are the low
        // ones after the reversal.
        unsigned prefix = reversed[s] & (root_size - 1);
        if (len > longest[prefix])
          longest[prefix] = static_cast<std::uint8_t>(len);
      }
    }
  }
  // Sub-tables are laid out one after another behind the root. Each is sized by the longest code
  // under its prefix: with a root of 10 and a longest code of 12 it has 4 entries.
  unsigned free_at = root_size;
  for (unsigned prefix = 0; prefix < root_size; ++prefix) {
    if (longest[prefix] == 0)
      continue;
    unsigned sub_bits = longest[prefix] - root_bits;
    table[prefix] = make_entry(root_bits, kind_link, sub_bits, free_at);
    for (unsigned i = 0; i < (1u << sub_bits); ++i)
      table[free_at + i] = invalid_entry;
    free_at += 1u << sub_bits;
  }
  for (unsigned s = 0; s < n; ++s) {
    unsigned len = lengths[s];
    if (len == 0)
      continue;
    // The entry holds the full code length, root bits included, even in a sub-table: the decoding
    // loop drops the bits once, at the final entry, and none at the link.
    std::uint32_t e = symbol(s) | len;
    if (entry_kind(e) == kind_invalid)
      e = invalid_entry;
    unsigned r = reversed[s];
    if (len <= root_bits) {
      // The bits above a short code can be anything, so each index that ends in the code gets its
      // entry: the reversed code 3 of length 3 fills 3, 11, 19 and so on.
      for (unsigned i = r; i < root_size; i += 1u << len)
        table[i] = e;
    } else {
      std::uint32_t link = table[r & (root_size - 1)];
      std::uint32_t *sub = table + entry_value(link);
      unsigned sub_size = 1u << entry_extra(link);
      // The same filling by the bits beyond the root. An 11-bit code in a sub-table of 4 entries
      // takes two of them, 2 apart.
      for (unsigned i = r >> root_bits; i < sub_size; i += 1u << (len - root_bits))
        sub[i] = e;
    }
  }
}

// The tables of deflate's fixed codes. All 288 literal/length and 32 distance codes take part, so
// that the codes are complete; those without a meaning become invalid entries.
struct FixedTables {
  std::uint32_t lit[lit_table_size];
  std::uint32_t dist[dist_table_size];
  FixedTables() {
    std::uint8_t lengths[288];
    for (unsigned s = 0; s < 288; ++s)
      lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build_table(lengths, 288, lit_root_bits, literal_symbol, lit);
    std::uint8_t dlengths[32];
    std::memset(dlengths, 5, sizeof dlengths);
    build_table(dlengths, 32, dist_root_bits, distance_symbol, dist);
  }
};

const FixedTables &fixed_tables() {
  // Built by the first caller and only read afterwards; the language makes this initialisation
  // safe when several workers arrive at once.
  static const FixedTables tables;
  return tables;
}

enum class LoopEnd { EndOfBlock, Roll, Bad, OutOfInput };

// The state of one marker_inflate call. Creating it sets only table_for: marker_inflate fills in
// the input and output, and each compressed block needs lit, dist and a seek before run_symbols.
// Between blocks the position is marker_inflate's `pos`, not the bit reader's.
struct Decoder {
  // The window learnt while decoding, as resolve_markers reads it.
  const std::uint8_t *table_for = nullptr;
  std::uint8_t table[marker_table_size];
  const std::uint8_t *data;
  std::size_t size;
  const std::uint8_t *end; // data + size
  std::uint64_t size_bits;
  // Bit reader: the bits in buf from bit 0 on are the stream's from the
  // position consumed(); cnt of them are counted.
  const std::uint8_t *p;
  std::uint64_t buf;
  unsigned cnt;
  // Output: the piece being filled, its width, the symbol index of the
  // next output (32768 symbols of history come first) and the index at
  // which it is handed on.
  PieceChannel *channel;
  std::uint8_t *piece;
  bool wide;
  std::uint32_t fill;
  std::uint32_t limit;
  std::uint64_t output;
  const std::uint32_t *lit;
  const std::uint32_t *dist;
  std::uint32_t own_lit[lit_table_size];
  std::uint32_t own_dist[dist_table_size];

  std::uint64_t consumed() const { return static_cast<std::uint64_t>(p - data) * 8 - cnt; }
  // Tops the buffer up to 56 to 63 counted bits without a branch. With cnt = 13 the load supplies
  // 51 bits, p moves on by 50 >> 3 = 6 bytes and cnt becomes 13 | 56 = 61, which is 13 + 48. Bits
  // loaded above cnt are loaded again next time at the same place, so the OR leaves them
  // unchanged. cnt must be below 64.
  void refill() {
    buf |= load_le64(p) << cnt;
    p += (63 - cnt) >> 3;
    cnt |= 56;
  }
  // For bit 21, p starts at byte 2, the refill moves it to byte 9 with 56 bits counted, and
  // dropping 5 leaves 51: consumed() gives 72 - 51 = 21.
  void seek(std::uint64_t bit) {
    p = data + (bit >> 3);
    buf = 0;
    cnt = 0;
    refill();
    buf >>= bit & 7;
    cnt -= static_cast<unsigned>(bit & 7);
  }
};

// Room left after the limit: the longest match, and the overrun of the
// word copies.
constexpr std::uint32_t copy_overrun = 32;
constexpr std::uint32_t piece_slack = 258 + copy_overrun;

// In symbols, history included. A wide symbol takes two bytes, so a wide piece holds half as many.
std::uint32_t piece_limit(bool wide) {
  return static_cast<std::uint32_t>((wide ? piece_bytes / 2 : piece_bytes) - piece_slack);
}

inline void copy16(std::uint8_t *to, const std::uint8_t *from) {
  std::uint64_t a, b;
  std::memcpy(&a, from, 8);
  std::memcpy(&b, from + 8, 8);
  std::memcpy(to, &a, 8);
  std::memcpy(to + 8, &b, 8);
}

inline void copy8(std::uint8_t *to, const std::uint8_t *from) {
  std::uint64_t a;
  std::memcpy(&a, from, 8);
  std::memcpy(to, &a, 8);
}

// A match, as a copy one symbol at a time would make it; may write up to
// copy_overrun bytes past its end.
inline void copy_match(std::uint8_t *out, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t *from = out - distance;
  // Blocks of 16 bytes are right only when the source block is already written in full, which a
  // distance of 16 or more ensures; the 8-byte case below follows the same rule. Shorter distances
  // read bytes made by this very copy: distance 3 after "abc" must give "abcabc...", hence one at
  // a time.
  if (distance >= 16) {
    for (std::uint32_t i = 0; i < length; i += 16)
      copy16(out + i, from + i);
  } else if (distance == 1) {
    std::memset(out, from[0], length);
  } else if (distance >= 8) {
    for (std::uint32_t i = 0; i < length; i += 8)
      copy8(out + i, from + i);
  } else {
    for (std::uint32_t i = 0; i < length; ++i)
      out[i] = from[i];
  }
}

inline void copy_match(std::uint16_t *out, std::uint32_t distance, std::uint32_t length) {
  const std::uint16_t *from = out - distance;
  // Eight symbols are 16 bytes, so a distance of 8 symbols is enough for copy16. Placeholders are
  // copied like other symbols and keep naming the same byte of the unknown window.
  if (distance >= 8) {
    auto *to = reinterpret_cast<std::uint8_t *>(out);
    auto *src = reinterpret_cast<const std::uint8_t *>(from);
    for (std::uint32_t i = 0; i < 2 * length; i += 16)
      copy16(to + i, src + i);
  } else {
    for (std::uint32_t i = 0; i < length; ++i)
      out[i] = from[i];
  }
}

// Decodes symbols into the current piece until the block ends, the piece is full or the input
// fails. It works on local copies of the bit reader and output position and writes them back at
// its single exit, so `fill` then covers just the symbols written in full.
template <typename Sym> LoopEnd run_symbols(Decoder &d) {
  const std::uint8_t *p = d.p;
  std::uint64_t buf = d.buf;
  unsigned cnt = d.cnt;
  Sym *const base = reinterpret_cast<Sym *>(d.piece);
  Sym *out = base + d.fill;
  Sym *const lim = base + d.limit;
  const std::uint32_t *const lit = d.lit;
  const std::uint32_t *const dist = d.dist;
  const std::uint8_t *const end = d.end;
  LoopEnd result;
  // Past the input's end the loaded bits are padding: every symbol is
  // checked to lie within the input before it is written.
  auto beyond = [&] { return static_cast<std::uint64_t>(p - d.data) * 8 - cnt > d.size_bits; };
  for (;;) {
    // Tested before a symbol is read, so that Roll leaves the reader between two symbols and the
    // loop can go on in the next piece. The slack behind the limit takes one more match.
    if (out >= lim) {
      result = LoopEnd::Roll;
      break;
    }
    // One refill serves a whole match: at most 15 + 5 bits for the length and 15 + 13 for the
    // distance, 48 of the 56 at hand.
    buf |= load_le64(p) << cnt;
    p += (63 - cnt) >> 3;
    cnt |= 56;
    std::uint32_t e = lit[buf & ((1u << lit_root_bits) - 1)];
    if (entry_kind(e) == kind_link)
      e = lit[entry_value(e) + ((buf >> lit_root_bits) & ((1u << entry_extra(e)) - 1))];
    std::uint32_t kind = entry_kind(e);
    if (kind == kind_literal) {
      buf >>= entry_bits(e);
      cnt -= entry_bits(e);
      // The comparison of p comes first because it is cheap and settles nearly all cases: while p
      // is not past the end, neither are the bits consumed.
      if (p > end && beyond()) [[unlikely]] {
        result = LoopEnd::OutOfInput;
        break;
      }
      *out++ = static_cast<Sym>(entry_value(e));
      continue;
    }
    if (kind == kind_base) {
      unsigned n = entry_bits(e);
      std::uint32_t length =
          entry_value(e) + static_cast<std::uint32_t>((buf >> n) & ((1u << entry_extra(e)) - 1));
      n += entry_extra(e);
      buf >>= n;
      cnt -= n;
      std::uint32_t de = dist[buf & ((1u << dist_root_bits) - 1)];
      if (entry_kind(de) == kind_link)
        de = dist[entry_value(de) + ((buf >> dist_root_bits) & ((1u << entry_extra(de)) - 1))];
      // Reached for a pattern of no code, as when a block has a single distance code, and for
      // distance symbols 30 and 31.
      if (entry_kind(de) != kind_base) {
        result = LoopEnd::Bad;
        break;
      }
      n = entry_bits(de);
      std::uint32_t distance =
          entry_value(de) + static_cast<std::uint32_t>((buf >> n) & ((1u << entry_extra(de)) - 1));
      n += entry_extra(de);
      buf >>= n;
      cnt -= n;
      if (p > end && beyond()) [[unlikely]] {
        result = LoopEnd::OutOfInput;
        break;
      }
      // The distance needs no check: it is at most 32768, and that many symbols of history precede
      // the first output of each piece.
      copy_match(out, distance, length);
      out += length;
      continue;
    }
    if (kind == kind_end) {
      buf >>= entry_bits(e);
      cnt -= entry_bits(e);
      result = (p > end && beyond()) ? LoopEnd::OutOfInput : LoopEnd::EndOfBlock;
      break;
    }
    result = LoopEnd::Bad;
    break;
  }
  d.p = p;
  d.buf = buf;
  d.cnt = cnt;
  d.fill = static_cast<std::uint32_t>(out - base);
  return result;
}

// A plain byte has a clear high half, so one OR over all symbols shows whether some placeholder is
// among them.
bool has_marker(const std::uint16_t *symbols, std::size_t count) {
  std::uint16_t any = 0;
  for (std::size_t i = 0; i < count; ++i)
    any |= symbols[i];
  return (any & 0xFF00u) != 0;
}

// Hands the piece on and starts the next one with the last 32768 symbols
// as its history, in plain bytes once they hold no placeholder.
bool roll_piece(Decoder &d) {
  std::uint32_t count = d.fill - marker_window;
  // Taken before the full piece is handed on, since the new history is copied out of that piece.
  // On failure d.piece stays with the decoder, and marker_inflate drops it.
  std::uint8_t *next = d.channel->take_piece();
  if (next == nullptr)
    return false;
  bool next_wide = d.wide;
  if (d.wide) {
    const auto *last = reinterpret_cast<const std::uint16_t *>(d.piece) + (d.fill - marker_window);
    // Asked at each roll, as the window may become known while the chunk is decoded. The history
    // is then resolved at once and decoding goes on in plain bytes; after that it does not return
    // to wide ones.
    const std::uint8_t *window = d.channel->known_window();
    next_wide = window == nullptr && has_marker(last, marker_window);
    if (window != nullptr) {
      // The table is filled once per window, recognised by its address.
      if (window != d.table_for) {
        fill_marker_table(d.table, window);
        d.table_for = window;
      }
      resolve_markers(last, marker_window, d.table, next);
    } else if (next_wide) {
      std::memcpy(next, last, std::size_t{marker_window} * 2);
    } else {
      for (std::uint32_t i = 0; i < marker_window; ++i)
        next[i] = static_cast<std::uint8_t>(last[i]);
    }
  } else {
    std::memcpy(next, d.piece + (d.fill - marker_window), marker_window);
  }
  if (!d.channel->put_piece(d.piece, d.wide, count)) {
    d.channel->drop_piece(next);
    // The refused piece is not dropped here; clearing the pointer keeps marker_inflate from
    // touching it again.
    d.piece = nullptr;
    return false;
  }
  // Counts new symbols only: the history at the front of a piece was already part of an earlier
  // one or of the window.
  d.output += count;
  d.piece = next;
  d.wide = next_wide;
  d.fill = marker_window;
  d.limit = piece_limit(next_wide);
  return true;
}

LoopEnd run_symbols(Decoder &d) {
  for (;;) {
    LoopEnd end = d.wide ? run_symbols<std::uint16_t>(d) : run_symbols<std::uint8_t>(d);
    if (end != LoopEnd::Roll)
      return end;
    // A Roll that reaches the caller therefore means that the channel gave no piece or refused
    // one.
    if (!roll_piece(d))
      return LoopEnd::Roll; // stopped
  }
}

} // namespace

// The share of all 15-bit patterns that the code takes, out of 32768. Lengths 1, 2, 3, 3 give
// 16384 + 8192 + 4096 + 4096 = 32768, a complete code; less leaves patterns unused, more means
// that codes collide. Lengths must not exceed 15.
std::uint32_t code_space(const std::uint8_t *lengths, unsigned count) {
  std::uint32_t space = 0;
  for (unsigned i = 0; i < count; ++i)
    if (lengths[i] != 0)
      space += 32768u >> lengths[i];
  return space;
}

namespace {

// The header's counts and the code-length code's lengths, from `pos`: the
// bit after them, 0 when they are wrong, header_cut_short.
std::uint64_t read_code_length_code(const std::uint8_t *data, std::uint64_t size_bits,
                                    std::uint64_t pos, DynamicHeader &header,
                                    std::uint8_t (&cl)[code_length_codes]) {
  // On success the position returned is at least 14 past `pos`, so 0 is free to mean a wrong
  // header.
  if (pos + 14 > size_bits)
    return header_cut_short;
  std::uint32_t fields = bits_at(data, pos, 14);
  pos += 14;
  header.hlit = 257 + (fields & 31u);
  header.hdist = 1 + ((fields >> 5) & 31u);
  unsigned hclen = 4 + (fields >> 10);
  if (header.hlit > 286 || header.hdist > 30)
    return 0;
  if (pos + std::size_t{3} * hclen > size_bits)
    return header_cut_short;
  // The lengths come in deflate's own order, and those not sent keep the 0 the caller put there.
  for (unsigned j = 0; j < hclen; ++j, pos += 3)
    cl[code_length_order[j]] = static_cast<std::uint8_t>(bits_at(data, pos, 3));
  // Only a complete code passes. build_code_length_table relies on it: its table starts
  // uninitialised, and a complete code fills all 128 entries.
  if (code_space(cl, code_length_codes) != 32768)
    return 0;
  return pos;
}

// The code-length code in one table of 7 index bits: entry = symbol << 4
// | length.
void build_code_length_table(const std::uint8_t (&cl)[code_length_codes],
                             std::uint8_t (&cl_table)[128]) {
  unsigned count[8] = {};
  for (unsigned s = 0; s < code_length_codes; ++s)
    ++count[cl[s]];
  count[0] = 0;
  unsigned next[8] = {};
  unsigned code = 0;
  for (unsigned len = 1; len < 8; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  for (unsigned s = 0; s < code_length_codes; ++s) {
    unsigned len = cl[s];
    if (len == 0)
      continue;
    unsigned r = reverse_bits(next[len]++, len);
    // The length is at most 7 and takes the low 3 bits, the symbol the rest: symbol 18 with length
    // 7 is 18 << 3 | 7 = 151, which fits a byte.
    for (unsigned i = r; i < 128; i += 1u << len)
      cl_table[i] = static_cast<std::uint8_t>(s << 3 | len);
  }
}

// The literal/length and distance code lengths, from `pos`: the bit after
// them, 0 when they are wrong, header_cut_short.
std::uint64_t read_code_lengths(const std::uint8_t *data, std::uint64_t size_bits,
                                std::uint64_t pos, const std::uint8_t (&cl_table)[128],
                                DynamicHeader &header) {
  // Both sets of lengths are read as one run, as a repeat may start among the literal lengths and
  // end among the distances.
  const unsigned total = header.hlit + header.hdist;
  unsigned i = 0;
  while (i < total) {
    if (pos > size_bits)
      return header_cut_short;
    // Fourteen bits cover the longest step: a code of 7 and the 7 extra bits of symbol 18. They
    // may lie past the end, which the checks of `pos` at the next pass and after the loop catch.
    std::uint32_t word = bits_at(data, pos, 14);
    unsigned e = cl_table[word & 127u];
    unsigned len = e & 7u;
    unsigned sym = e >> 3;
    word >>= len;
    pos += len;
    if (sym < 16) {
      header.lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    unsigned repeat;
    std::uint8_t value = 0;
    if (sym == 16) {
      if (i == 0)
        return 0; // nothing to repeat
      value = header.lengths[i - 1];
      repeat = 3 + (word & 3u);
      pos += 2;
    } else if (sym == 17) {
      repeat = 3 + (word & 7u);
      pos += 3;
    } else {
      repeat = 11 + (word & 127u);
      pos += 7;
    }
    // Checked before the memset, which would otherwise write beyond the lengths the header
    // announced.
    if (i + repeat > total)
      return 0;
    std::memset(header.lengths + i, value, repeat);
    i += repeat;
  }
  if (pos > size_bits)
    return header_cut_short;
  return pos;
}

// True when the lengths make whole codes (a single distance code of one
// bit aside).
bool codes_complete(const DynamicHeader &header) {
  // Symbol 256 ends a block, so a code without it could not end one. hlit is at least 257, which
  // keeps this index within the lengths read.
  if (header.lengths[256] == 0 || code_space(header.lengths, header.hlit) != 32768)
    return false;
  const std::uint8_t *dl = header.lengths + header.hlit;
  std::uint32_t dspace = code_space(dl, header.hdist);
  // A lone one-bit code fills only half the space, 16384; build_table leaves its other pattern
  // invalid.
  return dspace == 32768 || (header.hdist == 1 && dl[0] == 1);
}

} // namespace

std::uint64_t read_dynamic_header(const std::uint8_t *data, std::size_t size, std::uint64_t at,
                                  DynamicHeader &header) {
  const std::uint64_t size_bits = static_cast<std::uint64_t>(size) * 8;
  std::uint8_t cl[code_length_codes] = {};
  // `at` is the bit after the block's 3-bit header. Each step needs the one before it to have
  // succeeded, and the codes are judged only once all lengths are in.
  std::uint64_t pos = read_code_length_code(data, size_bits, at, header, cl);
  if (pos == 0 || pos == header_cut_short)
    return pos;
  std::uint8_t cl_table[128];
  build_code_length_table(cl, cl_table);
  pos = read_code_lengths(data, size_bits, pos, cl_table, header);
  if (pos == 0 || pos == header_cut_short)
    return pos;
  if (!codes_complete(header))
    return 0;
  return pos;
}

// Entries below marker_first map a byte to itself, and entry marker_first + j gives window[j], so
// one lookup serves both kinds of symbol. With a null window the second part is left as it was.
void fill_marker_table(std::uint8_t *table, const std::uint8_t *window) {
  for (unsigned b = 0; b < marker_first; ++b)
    table[b] = static_cast<std::uint8_t>(b);
  if (window != nullptr)
    std::memcpy(table + marker_first, window, marker_window);
}

void resolve_markers(const std::uint16_t *symbols, std::size_t count, const std::uint8_t *table,
                     std::uint8_t *out) {
  // Most stretches hold no placeholder at all: those are narrowed 16 at a
  // time, in a loop the compiler turns into vector code; the others are
  // looked up, a byte and a placeholder alike.
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    std::uint16_t any = 0;
    for (std::size_t k = 0; k < 16; ++k)
      any |= symbols[i + k];
    // An OR is never smaller than its operands, so this proves all 16 to be plain bytes. When it
    // fails, the lookup is right for either kind.
    if (any < marker_first) {
      for (std::size_t k = 0; k < 16; ++k)
        out[i + k] = static_cast<std::uint8_t>(symbols[i + k]);
      continue;
    }
    for (std::size_t k = 0; k < 16; ++k)
      out[i + k] = table[symbols[i + k]];
  }
  for (; i < count; ++i)
    out[i] = table[symbols[i]];
}

// The decoder's loop stays whole, its bit buffer and output position held in
// registers from one symbol to the next.
// NOLINTNEXTLINE(readability-function-size)
MarkerResult marker_inflate(const std::uint8_t *data, std::size_t size, std::uint64_t start_bit,
                            std::uint64_t stop_bit, const std::uint8_t *window,
                            PieceChannel &channel) {
  MarkerResult result{MarkerEnd::BadData, 0, 0, 0};
  // From the program's heap, where the fault build can make it fail.
  struct DecoderFree {
    void operator()(Decoder *decoder) const {
      decoder->~Decoder();
      heap_free(decoder);
    }
  };
  void *block = heap_alloc(sizeof(Decoder));
  std::unique_ptr<Decoder, DecoderFree> owned(block == nullptr ? nullptr : new (block) Decoder);
  if (!owned) {
    // Running out of memory is reported like a channel that gives no piece, not as bad data.
    result.end = MarkerEnd::Stopped;
    return result;
  }
  Decoder &d = *owned;
  d.data = data;
  d.size = size;
  d.end = data + size;
  d.size_bits = static_cast<std::uint64_t>(size) * 8;
  d.channel = &channel;
  d.output = 0;
  d.piece = channel.take_piece();
  if (d.piece == nullptr) {
    result.end = MarkerEnd::Stopped;
    return result;
  }
  // Without a window, history symbol j stands for byte j of the unknown 32 KiB, the oldest first.
  d.wide = window == nullptr;
  if (d.wide) {
    auto *history = reinterpret_cast<std::uint16_t *>(d.piece);
    for (std::uint32_t j = 0; j < marker_window; ++j)
      history[j] = static_cast<std::uint16_t>(marker_first + j);
  } else {
    std::memcpy(d.piece, window, marker_window);
  }
  d.fill = marker_window;
  d.limit = piece_limit(d.wide);

  const FixedTables &fixed = fixed_tables();
  std::uint64_t pos = start_bit;
  MarkerEnd end = MarkerEnd::BadData;
  for (;;) {
    // Tested only between blocks: decoding ends at the first block boundary at or after stop_bit,
    // which may lie well past it. If start_bit is already there, no block is decoded.
    if (pos >= stop_bit) {
      end = MarkerEnd::Boundary;
      break;
    }
    if (pos + 3 > d.size_bits) {
      end = MarkerEnd::OutOfInput;
      break;
    }
    std::uint32_t header = bits_at(data, pos, 3);
    bool final_block = (header & 1u) != 0;
    std::uint32_t type = header >> 1;
    pos += 3;
    if (type == 0) {
      // A stored block's lengths start at the next whole byte: from bit 19 that is byte 3, and
      // from bit 24 also byte 3.
      std::uint64_t byte = (pos + 7) / 8;
      if (byte + 4 > size) {
        end = MarkerEnd::OutOfInput;
        break;
      }
      std::uint32_t len = data[byte] | std::uint32_t{data[byte + 1]} << 8;
      std::uint32_t nlen = data[byte + 2] | std::uint32_t{data[byte + 3]} << 8;
      if ((len ^ 0xFFFFu) != nlen) {
        end = MarkerEnd::BadData;
        break;
      }
      byte += 4;
      // A stored block must lie within the input as a whole; if it is cut short, none of its bytes
      // are written.
      if (byte + len > size) {
        end = MarkerEnd::OutOfInput;
        break;
      }
      const std::uint8_t *from = data + byte;
      std::uint32_t left = len;
      bool stopped = false;
      while (left > 0) {
        // A match may have carried `fill` past the limit, so the roll has to come before the
        // subtraction below, which would wrap around. The copy is split wherever a piece fills up.
        if (d.fill >= d.limit && !roll_piece(d)) {
          stopped = true;
          break;
        }
        std::uint32_t n = d.limit - d.fill;
        if (n > left)
          n = left;
        if (d.wide) {
          auto *to = reinterpret_cast<std::uint16_t *>(d.piece) + d.fill;
          for (std::uint32_t i = 0; i < n; ++i)
            to[i] = from[i];
        } else {
          std::memcpy(d.piece + d.fill, from, n);
        }
        d.fill += n;
        from += n;
        left -= n;
      }
      if (stopped) {
        end = MarkerEnd::Stopped;
        break;
      }
      pos = (byte + len) * 8;
    } else if (type == 3) {
      end = MarkerEnd::BadData;
      break;
    } else {
      if (type == 1) {
        d.lit = fixed.lit;
        d.dist = fixed.dist;
      } else {
        DynamicHeader h;
        std::uint64_t after = read_dynamic_header(data, size, pos, h);
        if (after == 0 || after == header_cut_short) {
          end = after == 0 ? MarkerEnd::BadData : MarkerEnd::OutOfInput;
          break;
        }
        build_table(h.lengths, h.hlit, lit_root_bits, literal_symbol, d.own_lit);
        build_table(h.lengths + h.hlit, h.hdist, dist_root_bits, distance_symbol, d.own_dist);
        d.lit = d.own_lit;
        d.dist = d.own_dist;
        pos = after;
      }
      d.seek(pos);
      LoopEnd loop = run_symbols(d);
      if (loop != LoopEnd::EndOfBlock) {
        // Only a roll that was refused is left for the last case.
        end = loop == LoopEnd::Bad          ? MarkerEnd::BadData
              : loop == LoopEnd::OutOfInput ? MarkerEnd::OutOfInput
                                            : MarkerEnd::Stopped;
        break;
      }
      pos = d.consumed();
    }
    ++result.blocks;
    if (final_block) {
      end = MarkerEnd::StreamEnd;
      break;
    }
  }
  result.end = end;
  if (end == MarkerEnd::Boundary || end == MarkerEnd::StreamEnd) {
    result.end_bit = pos;
    std::uint32_t count = d.fill - marker_window;
    // Comes before put_piece, after which the piece is no longer the decoder's. The pointer skips
    // as many symbols as were added: after 1000 new ones, the window is the last 31768 of the
    // history and those 1000.
    channel.last_window(d.piece + std::size_t{d.fill - marker_window} * (d.wide ? 2 : 1), d.wide);
    if (count > 0) {
      if (!channel.put_piece(d.piece, d.wide, count)) {
        result.end = MarkerEnd::Stopped;
        return result;
      }
      d.output += count;
    } else {
      channel.drop_piece(d.piece);
    }
  } else if (d.piece != nullptr) {
    // Refused or cut short: the bytes before the failing symbol go on, as
    // an ordinary decoder shows them.
    std::uint32_t count = d.fill - marker_window;
    // A stopped decoder's last piece is dropped instead, its symbols neither delivered nor
    // counted.
    if ((end == MarkerEnd::BadData || end == MarkerEnd::OutOfInput) && count > 0) {
      if (channel.put_piece(d.piece, d.wide, count))
        d.output += count;
    } else {
      channel.drop_piece(d.piece);
    }
  }
  result.output = d.output;
  return result;
}
