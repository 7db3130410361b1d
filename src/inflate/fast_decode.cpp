#include "inflate/fast_decode.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "inflate/format_tables.h"
#include "platform/cpu.h"

// Why the careful loop's view of the input is kept exact.
//
// The careful loop fetches bytes lazily: ensure_bits(n) reads bytes only
// until n bits are held. How far it has fetched is visible: at the end of
// the input the decoding ends exactly where a lookup reaches past it, and
// after a failed block the trailer is read from wherever fetching stopped. The hot
// loop reads far ahead, so it gives those bytes back whenever it returns: it
// rebuilds the careful state at the start of the symbol it stops at, holding
// the bits from there up to where the careful loop alone would have fetched
// by then. The careful loop then decodes that symbol; after its first lookup
// (ensure_bits(literal_bits) at the symbol's start) both ways hold the same
// bits and go on alike.
//
// Where the careful loop alone would have fetched to: no less than the
// stream position on entry (the careful state came in exact), and no less
// than the byte holding the stopping symbol's first bit. Earlier lookups
// reach further only by less than the width of their table (every code
// takes at least one bit, and a sub-table is never wider than its root).
// Literal/length lookups are therefore passed by the stopping symbol's own
// lookup; a distance lookup may reach beyond it when the distance root is
// wider than the literal/length root (a block of short codes), and then
// only the last match's can: its root lookup alone reaches beyond every
// earlier distance lookup, which ended before its length code. So the hot loop
// notes where the last match's distance code starts, and the rebuild walks
// the careful distance tables from there to learn how far they fetched.
//
// The hot loop itself never meets the end of the input: it starts a symbol
// only while 8 bytes beyond its read pointer are held, and a symbol it
// decodes takes at most 15 + 5 + 10 + 13 = 43 bits, within the 56 or more
// that each refill leaves. The careful loop takes over near the end of what
// the input holds, has the input refilled, and hands back. The input and the
// sink are reached only outside the inner loop, which calls nothing.
//
// Nor does it cross the window's end: a literal that fills the window, or a
// match that starts within fast_output_room bytes of the end, leaves the
// inner loop, and the window is delivered (in the middle of a copy, by
// copy_match) exactly where the careful loop delivers it.

namespace {

// A single-lookup entry: in bits 0-7 the bits the whole symbol takes (code
// and extra bits), in bits 8-11 the code's own bits (where the extra bits
// start), flags in bits 13 to 15, and the literal or base in bits 16-31.
constexpr std::uint32_t flag_literal = 1u << 14;
constexpr std::uint32_t flag_careful = 1u << 15; // end of block, invalid or long code
constexpr std::uint32_t flag_long = 1u << 13;    // with flag_careful: a code longer than the index
constexpr std::uint32_t careful_entry = flag_careful;
constexpr std::uint32_t long_entry = flag_careful | flag_long;

constexpr std::uint32_t entry_total(std::uint32_t e) {
  return e & 0xFFu;
}
constexpr std::uint32_t entry_code_bits(std::uint32_t e) {
  return (e >> 8) & 0xFu;
}
constexpr std::uint32_t entry_value(std::uint32_t e) {
  return e >> 16;
}

constexpr std::uint32_t make_entry(std::uint32_t total, std::uint32_t code_bits,
                                   std::uint32_t flags, std::uint32_t value) {
  return total | code_bits << 8 | flags | value << 16;
}

// The most bits one symbol of the hot loop takes: a length code of up to
// 15 bits (a long one is found in the block's tables) and 5 extra bits, a
// distance code of the index width and 13.
constexpr unsigned max_code_bits = 15;
constexpr unsigned max_symbol_bits = max_code_bits + 5 + fast_distance_bits + 13;
// A refill leaves at least 56 bits counted; every symbol must fit, and the
// next entry's index bits must lie within the 64 loaded, less the two that
// the lookups' copy of the buffer loses at the top.
static_assert(max_symbol_bits <= 56, "a symbol must fit in a refilled buffer");
static_assert(max_symbol_bits + fast_literal_bits <= 62, "the next index must be loaded bits");
// Two literals in a row share a refill.
static_assert(3 * fast_literal_bits <= 62 && 2 * fast_literal_bits <= 56,
              "two literals and the next index must be loaded bits");

// The single-lookup entry of each symbol, without its code length: a
// literal, the careful loop's (end of block, the two literal/length
// symbols without a meaning), or a base and its extra bits.
struct SymbolEntries {
  std::uint32_t literal[fixed_literal_codes];
  std::uint32_t distance[max_distance_codes];
};

SymbolEntries make_symbol_entries() {
  SymbolEntries t{};
  for (unsigned s = 0; s < 256; ++s)
    t.literal[s] = make_entry(0, 0, flag_literal, s);
  t.literal[end_of_block] = careful_entry;
  for (unsigned s = end_of_block + 1; s < fixed_literal_codes; ++s) {
    unsigned extra = length_extra[s - 257];
    t.literal[s] =
        extra > op_max_extra ? careful_entry : make_entry(extra, 0, 0, length_base[s - 257]);
  }
  for (unsigned s = 0; s < max_distance_codes; ++s)
    t.distance[s] = make_entry(distance_extra[s], 0, 0, distance_base[s]);
  return t;
}

const SymbolEntries symbol_entries = make_symbol_entries();

// Builds a single-lookup table of 2^width entries for the canonical code
// of `lengths` (RFC 1951, section 3.2.2): a code of length L fills every
// index whose low L bits are its reversed bits. Codes are taken by length,
// shortest first; before the codes of length L go in, the 2^(L-1) entries
// made so far are doubled to 2^L, which repeats every shorter code over the
// new index bit. An index that no code reaches keeps careful_entry, so an
// incomplete code decodes as invalid in the careful loop; a code longer
// than the index leaves `too_long` at its first `width` bits. The lengths
// have passed build_decode_tables, so the code is not over-subscribed.
void build_from_lengths(std::uint32_t *table, unsigned width, const std::uint16_t *lengths,
                        unsigned symbol_count, const std::uint32_t *entries,
                        std::uint32_t too_long) {
  unsigned count[max_code_length + 1];
  std::uint16_t sorted[max_symbols + 1];
  sort_by_code_length(lengths, symbol_count, count, sorted);

  const unsigned index_mask = (1u << width) - 1;
  unsigned filled = 1; // entries made so far: 2^(length reached)
  table[0] = careful_entry;
  unsigned code = 0; // the next code, first bit highest
  unsigned next = 0;
  for (unsigned len = 1; len <= max_code_bits; ++len, code <<= 1) {
    if (len <= width) {
      std::memcpy(table + filled, table, filled * sizeof *table);
      filled *= 2;
    }
    for (unsigned left = count[len]; left > 0; --left, ++code) {
      unsigned s = sorted[next++];
      unsigned index = reverse_code(code, len) & index_mask;
      if (len <= width) {
        std::uint32_t e = entries[s];
        table[index] = e == careful_entry ? e : e + make_entry(len, len, 0, 0);
      } else {
        table[index] = too_long;
      }
    }
  }
}

// The entry for a literal/length code longer than the index bits, found
// in the block's own tables from the bits `buf` holds (a code of at most
// max_code_bits, which they do): a single-lookup entry as if the table were
// that wide, or careful_entry for an invalid code or the end of the block.
inline std::uint32_t settle_long(const DecodeEntry *root, unsigned root_bits, std::uint64_t buf) {
  const DecodeEntry *entry = root + (buf & ((1u << root_bits) - 1));
  unsigned used = 0;
  while (entry->op > op_link) {
    if (entry->op == op_invalid)
      return careful_entry;
    used += entry->bits;
    unsigned sub_bits = entry->op - op_link;
    entry = entry->table + ((buf >> used) & ((1u << sub_bits) - 1));
  }
  if (entry->op == op_end_of_block || entry->op == op_invalid)
    return careful_entry;
  used += entry->bits;
  if (entry->op == op_plain)
    return make_entry(used, used, flag_literal, entry->value);
  return make_entry(used + entry->op, used, 0, entry->value);
}

// The byte that holds bit `bit_pos` (counted from a byte boundary; it may
// be negative).
inline long long floor_byte(long long bit_pos) {
  return bit_pos >= 0 ? bit_pos / 8 : -((-bit_pos + 7) / 8);
}

// How far the careful loop's lookups of a distance code starting at bit
// `at` (counted from `from`) fetch: the root table's width, then each
// sub-table's on the way to the code's entry. The code is a valid one that
// the hot loop has decoded, so its bits are held.
inline long long distance_reach(const FastDecodeState &fast, const std::uint8_t *from,
                                long long at) {
  auto bits_at = [from](long long pos, unsigned n) {
    long long b = floor_byte(pos);
    std::uint32_t v = 0;
    for (unsigned k = 0; k < 3; ++k)
      v |= std::uint32_t{from[b + k]} << (8 * k);
    return (v >> (pos - b * 8)) & ((1u << n) - 1);
  };
  unsigned bits = fast.distance_root_bits;
  const DecodeEntry *entry = fast.distance_root + bits_at(at, bits);
  long long reach = at + bits;
  long long used = at;
  while (entry->op > op_link && entry->op != op_invalid) {
    used += entry->bits;
    unsigned sub_bits = entry->op - op_link;
    reach = used + sub_bits;
    entry = entry->table + bits_at(used, sub_bits);
  }
  return reach;
}

// The entry of `table` at the index in the low bits of `view` (under
// `mask`), where `view` holds the stream's bits two places up: the entry's
// byte offset is then a plain mask of it. A load with a scaled index takes a
// cycle longer on some processors, and this load ends every step of the
// loop's longest chain (entry, shift, mask, load, next entry).
inline std::uint32_t entry_at(const std::uint32_t *table, std::uint64_t view, std::uint64_t mask) {
  std::uint32_t e;
  std::memcpy(&e, reinterpret_cast<const char *>(table) + (view & (mask << 2)), sizeof e);
  return e;
}

inline std::uint64_t load64(const std::uint8_t *p) {
  return load_input_word(p);
}

inline void copy8(std::uint8_t *to, const std::uint8_t *from) {
  std::uint64_t v;
  std::memcpy(&v, from, sizeof v);
  std::memcpy(to, &v, sizeof v);
}

#if defined(__SSE2__)
using Word16 = __m128i;
inline Word16 load16(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store16(std::uint8_t *p, Word16 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
#else
struct Word16 {
  std::uint8_t bytes[16];
};
inline Word16 load16(const std::uint8_t *p) {
  Word16 v;
  std::memcpy(v.bytes, p, 16);
  return v;
}
inline void store16(std::uint8_t *p, Word16 v) {
  std::memcpy(p, v.bytes, 16);
}
#endif

inline void copy16(std::uint8_t *to, const std::uint8_t *from) {
  store16(to, load16(from));
}

// How far past a match's end the hot loop's copies may write: they move
// whole words, and the bytes past the end are not yet decoded, so they are
// written again before anything reads them. The hot loop copies a match
// only while the whole match and this overrun lie inside the window.
constexpr std::uint32_t copy_overrun = 32;
constexpr std::uint32_t max_match_length = 258;
constexpr std::uint32_t fast_output_room = max_match_length + copy_overrun;

// Repeat distances below 8 are copied a word at a time from this far back:
// the smallest multiple of the distance that is at least 8.
constexpr std::uint8_t widened_distance[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// Copies a match of `length` bytes from `distance` bytes behind `to`, as if
// one byte at a time, in whole words that may run up to copy_overrun - 1
// bytes past its end. The source is plain memory behind `to` (the window
// as last delivered lies just before the window).
inline void copy_words(std::uint8_t *to, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t *from = to - distance;
  std::uint32_t i = 0;
  if (distance >= length || distance >= 32) {
    // Every byte that feeds a byte of the match was written before the
    // round that reads it (or lies before the match): a word read here
    // holds what a byte copy would read, wherever it matters.
    do {
      Word16 low = load16(from + i);
      Word16 high = load16(from + i + 16);
      store16(to + i, low);
      store16(to + i + 16, high);
      i += 32;
    } while (i < length);
  } else if (distance >= 16) {
    do {
      copy16(to + i, from + i);
      i += 16;
    } while (i < length);
  } else if (distance >= 8) {
    do {
      copy8(to + i, from + i);
      i += 8;
    } while (i < length);
  } else {
    // A short repeat: the first bytes one at a time, then words from a
    // multiple of the distance back, which repeat the same pattern.
    std::uint32_t wide = widened_distance[distance];
    for (; i < wide; ++i)
      to[i] = from[i];
    for (; i < length; i += 8)
      copy8(to + i, to + i - wide);
  }
}

} // namespace

namespace {

// Copies `length` bytes from `distance` bytes behind `to` as a byte-by-byte
// copy would, writing nothing past the end: where the source overlaps the
// destination from behind, the bytes written repeat with the period of the
// distance (distance 1 repeats one byte), so the first period is copied and
// then the bytes made so far are copied after themselves, doubling each
// time; every such copy is of whole periods, so the pattern goes on.
inline void repeat_copy(std::uint8_t *to, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t *from = to - distance;
  if (distance >= length) {
    std::memcpy(to, from, length);
    return;
  }
  if (distance >= 16) {
    // Each word's source lies wholly before it.
    std::uint32_t i = 0;
    for (; i + 16 <= length; i += 16)
      copy16(to + i, from + i);
    for (; i < length; ++i)
      to[i] = from[i];
    return;
  }
  std::memcpy(to, from, distance);
  std::uint32_t made = distance;
  while (made < length) {
    std::uint32_t n = made < length - made ? made : length - made;
    std::memcpy(to + made, to, n);
    made += n;
  }
}

} // namespace

bool prepare_fast_tables(FastDecodeState &fast, const DecodeEntry *literal_table,
                         unsigned literal_bits, const DecodeEntry *distance_table,
                         unsigned distance_bits) {
  if (!fast.allowed || fast.literal_lengths == nullptr || literal_bits > fast_literal_bits ||
      distance_bits > fast_distance_bits)
    return false;
  fast.literal_root = literal_table;
  fast.literal_root_bits = literal_bits;
  fast.distance_root = distance_table;
  fast.distance_root_bits = distance_bits;
  build_from_lengths(fast.literal, fast_literal_bits, fast.literal_lengths, fast.literal_count,
                     symbol_entries.literal, long_entry);
  build_from_lengths(fast.distance, fast_distance_bits, fast.distance_lengths, fast.distance_count,
                     symbol_entries.distance, careful_entry);
  return true;
}

std::uint32_t copy_match(InflateState &state, std::uint32_t pos, std::uint32_t distance,
                         std::uint32_t length) {
  std::uint8_t *window = window_start(state.window);
  while (length > 0) {
    std::uint32_t chunk = window_size - pos;
    if (chunk > length)
      chunk = length;
    length -= chunk;
    repeat_copy(window + pos, distance, chunk);
    pos += chunk;
    if (pos == window_size) {
      // The delivered window becomes the history behind the next one, so
      // the rest of the copy reads from the same distance back.
      deliver_full_window(state.window, *state.sink);
      window = window_start(state.window);
      pos = 0;
    }
  }
  return pos;
}

namespace {

#if defined(__x86_64__)
#define QB_AVX2_TARGET "avx2,bmi2,ssse3"

// The low n bits (n below 64) of v: with BMI2 one instruction.
__attribute__((target(QB_AVX2_TARGET))) inline std::uint64_t bzhi64(std::uint64_t v, unsigned n) {
  return _bzhi_u64(v, n);
}
#define QB_LOW_BITS(v, n) (Wide ? bzhi64(v, n) : (v) & ((std::uint64_t{1} << (n)) - 1))

// Byte k of row d is k mod d: shuffled with it, a word whose first d bytes
// are the repeated pattern holds the pattern over and over.
struct RepeatIndex {
  std::uint8_t rows[16][16];
  // The largest multiple of d that fits in 16 bytes: how far each store of
  // the pattern moves on.
  std::uint8_t step[16];
  constexpr RepeatIndex() : rows(), step() {
    for (unsigned d = 1; d < 16; ++d) {
      for (unsigned k = 0; k < 16; ++k)
        rows[d][k] = static_cast<std::uint8_t>(k % d);
      step[d] = static_cast<std::uint8_t>(16 - 16 % d);
    }
  }
};
constexpr RepeatIndex repeat_index;

// copy_words with 32-byte words, and a short repeat (distance 1 to 15,
// below the length) built as a word of the pattern from one load, then
// stored every multiple of the distance that fits in 16 bytes, with no load
// of the bytes just written. The same overrun as copy_words.
__attribute__((target(QB_AVX2_TARGET))) inline void
copy_words_wide(std::uint8_t *to, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t *from = to - distance;
  std::uint32_t i = 0;
  if (distance >= length || distance >= 32) {
    do {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i)));
      i += 32;
    } while (i < length);
  } else if (distance >= 16) {
    do {
      copy16(to + i, from + i);
      i += 16;
    } while (i < length);
  } else {
    const __m128i index =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(repeat_index.rows[distance]));
    const __m128i pattern = _mm_shuffle_epi8(load16(from), index);
    const std::uint32_t step = repeat_index.step[distance];
    do {
      store16(to + i, pattern);
      i += step;
    } while (i < length);
  }
}
#else
#define QB_LOW_BITS(v, n) ((v) & ((std::uint64_t{1} << (n)) - 1))
#endif

// The loop, compiled twice: for any x86-64, and (Wide) with 32-byte words
// and BMI2 where the processor has them.
// The hot loop stays whole, its bit buffer, positions and table pointers
// held in registers from one symbol to the next; a call inside would spill
// them.
template <bool Wide>
// NOLINTNEXTLINE(readability-function-size)
inline __attribute__((always_inline)) void run_fast_loop(InflateState &state, BitState &in,
                                                         std::uint32_t &pos_ref) {
  const ByteSource &input = *state.input;
  const std::uint8_t *next = input.next;
  std::size_t ahead = static_cast<std::size_t>(input.end - input.next);
  std::size_t behind = static_cast<std::size_t>(input.next - input.start);
  // Bytes the careful state holds, whole or in part, must still be in the
  // buffer behind the read position, so that the state can be rebuilt.
  std::uint32_t held_bytes = (in.count + 7) / 8;
  if (ahead < fast_input_margin || behind < held_bytes)
    return;

  const std::uint8_t *const start = next; // the stream's position on entry
  const std::uint8_t *const limit = start + ahead - 8;
  const std::uint8_t *ptr = start;
  std::uint64_t buf = in.buffer & ((std::uint64_t{1} << in.count) - 1);
  unsigned count = in.count;
  std::uint8_t *window = window_start(state.window);
  std::uint8_t *window_end = window + window_size;
  // A match starting at or before this point fits, with its overrun, in
  // the window.
  std::uint8_t *copy_end = window_end - fast_output_room;
  std::uint8_t *out = window + pos_ref;
  const FastDecodeState &fast = state.fast;
  const std::uint32_t *const literal = fast.literal;
  const std::uint32_t *const distance = fast.distance;
  const DecodeEntry *const literal_root = fast.literal_root;
  const unsigned literal_root_bits = fast.literal_root_bits;
  constexpr std::uint64_t literal_mask = (1u << fast_literal_bits) - 1;
  constexpr std::uint64_t distance_mask = (1u << fast_distance_bits) - 1;
  unsigned rewind = 0; // bits of the stopping symbol already taken
  // Where the last match's distance code starts: its input pointer and the
  // bits then counted (none yet while the pointer is null).
  const std::uint8_t *match_ptr = nullptr;
  unsigned match_count = 0;

  // Each symbol starts with at least 56 bits counted (a symbol here takes
  // at most max_symbol_bits) and with its literal/length entry already
  // looked up. A refill leaves all 64 bits of buf stream bits (those above
  // the count too: they are the next bytes, and a later refill ORs the same
  // bits in again), and at most max_symbol_bits of them are used before the
  // next refill, so the next entry's index bits are always there: it is
  // looked up as soon as a symbol's bits are dropped, before that symbol's
  // bytes are written.
  //
  // The inner loop calls nothing, so that its state stays in registers; it
  // leaves for the window's delivery and for a match near the window's end,
  // and the outer loop does those and goes on.
  //
  // `view` is buf two bits up (the two lowest bits are left over from
  // shifts and never used; the two highest of buf are lost, but no index
  // reaches them before the next refill makes view afresh).
  std::uint64_t view = 0;
  auto refill = [&] {
    buf |= load64(ptr) << count;
    ptr += (63 - count) >> 3;
    count |= 56;
    view = buf << 2;
  };
  refill();
  std::uint32_t e = entry_at(literal, view, literal_mask);
  // Takes the literal of `e`: drops its bits, writes its byte and looks up
  // the next entry. True when that fills the window.
  auto take_literal = [&] {
    buf >>= entry_total(e);
    view >>= entry_total(e);
    count -= entry_total(e);
    std::uint8_t byte = static_cast<std::uint8_t>(entry_value(e));
    e = entry_at(literal, view, literal_mask);
    *out = byte;
    return ++out == window_end;
  };
  for (;;) {
    std::uint32_t slow_distance = 0;
    std::uint32_t slow_length = 0;
    for (;;) {
      if ((e & flag_literal) != 0) {
        if (take_literal())
          break;
        // A literal takes at most fast_literal_bits, so a second one needs
        // no refill in between.
        if ((e & flag_literal) != 0 && take_literal())
          break;
      } else {
        if ((e & flag_careful) != 0) {
          // The end of the block or an invalid code: the careful loop's.
          // A code longer than the index: the block's own tables.
          if ((e & flag_long) == 0)
            goto stop;
          e = settle_long(literal_root, literal_root_bits, buf);
          if ((e & flag_careful) != 0)
            goto stop;
          if ((e & flag_literal) != 0) {
            if (take_literal())
              break;
            goto next_symbol;
          }
        }

        // A length, then its distance. The extra bits follow the code bits.
        unsigned taken = entry_total(e);
        std::uint32_t length = entry_value(e) + static_cast<std::uint32_t>(
                                                    QB_LOW_BITS(buf, taken) >> entry_code_bits(e));
        buf >>= taken;
        view >>= taken;
        std::uint32_t d = entry_at(distance, view, distance_mask);
        if ((d & flag_careful) != 0) {
          count -= taken;
          rewind = taken;
          goto stop;
        }
        match_ptr = ptr;
        match_count = count - taken;
        unsigned dtaken = entry_total(d);
        std::uint32_t dist = entry_value(d) + static_cast<std::uint32_t>(QB_LOW_BITS(buf, dtaken) >>
                                                                         entry_code_bits(d));
        buf >>= dtaken;
        view >>= dtaken;
        count -= taken + dtaken;
        e = entry_at(literal, view, literal_mask);

        if (out > copy_end) {
          // Near the window's end: the exact copy, which delivers the
          // window in the middle when it fills.
          slow_distance = dist;
          slow_length = length;
          break;
        }
#if defined(__x86_64__)
        if constexpr (Wide)
          copy_words_wide(out, dist, length);
        else
#endif
          copy_words(out, dist, length);
        out += length;
      }
    next_symbol:
      if (ptr > limit)
        goto stop;
      refill();
    }
    std::uint32_t pos = 0;
    if (slow_length != 0)
      pos = copy_match(state, static_cast<std::uint32_t>(out - window), slow_distance, slow_length);
    else
      deliver_full_window(state.window, *state.sink);
    window = window_start(state.window);
    window_end = window + window_size;
    copy_end = window_end - fast_output_room;
    out = window + pos;
    if (ptr > limit)
      break;
    refill();
  }
stop:

  // Rebuild the careful state at the start of the stopping symbol, holding
  // the bits up to where the careful loop alone would have fetched. Bit
  // positions are counted from `start` and may lie in the bytes held on
  // entry.
  long long bit_pos = static_cast<long long>(ptr - start) * 8 - count - rewind;
  long long fetched = bit_pos > 0 ? bit_pos : 0;
  if (match_ptr != nullptr) {
    long long reach = distance_reach(state.fast, start,
                                     static_cast<long long>(match_ptr - start) * 8 - match_count);
    if (reach > fetched)
      fetched = reach;
  }
  long long first = floor_byte(bit_pos);
  long long end = (fetched + 7) / 8;
  std::uint64_t held = 0;
  for (long long b = first; b < end; ++b)
    held |= std::uint64_t{start[b]} << (8 * (b - first));
  unsigned offset = static_cast<unsigned>(bit_pos - first * 8);
  in.buffer = static_cast<std::uint32_t>(held >> offset);
  in.count = static_cast<std::uint32_t>(end * 8 - bit_pos);
  state.input->next = start + end;
  pos_ref = static_cast<std::uint32_t>(out - window);
}

void decode_fast_portable(InflateState &state, BitState &in, std::uint32_t &pos) {
  run_fast_loop<false>(state, in, pos);
}

#if defined(__x86_64__)
__attribute__((target(QB_AVX2_TARGET))) void decode_fast_wide(InflateState &state, BitState &in,
                                                              std::uint32_t &pos) {
  run_fast_loop<true>(state, in, pos);
}
#endif

} // namespace

void decode_fast(InflateState &state, BitState &in, std::uint32_t &pos) {
#if defined(__x86_64__)
  static const bool wide = cpu_features().avx2_bmi2;
  if (wide && state.fast.wide_allowed) {
    decode_fast_wide(state, in, pos);
    return;
  }
#endif
  decode_fast_portable(state, in, pos);
}
