#include "inflate/block_decoder.h"

#include <cstring>

#include "inflate/bit_input.h"
#include "inflate/fast_decode.h"
#include "output/decode_thread.h"
#include "output/output_stage.h"
#include "platform/platform.h"

InflateState inflate_state;

void deliver_full_window() {
  const std::uint8_t *delivered = slide_window();
  deliver_window(window_size);
  unsigned slots = decoding_beside_sink() ? window_slots_beside_sink : window_slots;
  if (++inflate_state.window_slot >= slots) {
    // The last slot's window becomes the history in front of the first.
    std::memcpy(inflate_state.window_area, delivered, window_size);
    inflate_state.window_slot = 0;
  }
  window_slot_wanted(inflate_state.window_slot);
}

// The order in which a dynamic block lists its code-length code lengths.
const std::uint16_t code_length_order[code_length_codes] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15,
};

// Literal/length symbols 257 to 285; 286 and 287 have a fixed code but no
// meaning, so they carry the invalid mark.
const std::uint16_t length_base[31] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,  27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,   0,
};
const std::uint16_t length_extra[31] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, op_invalid, op_invalid,
};

// Distance codes 0 to 29.
const std::uint16_t distance_base[max_distance_codes] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
};
const std::uint16_t distance_extra[max_distance_codes] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13,
};

const unsigned literal_lookup_bits = 9;
const unsigned distance_lookup_bits = 6;

namespace {

constexpr unsigned fixed_literal_lookup_bits = 7;
constexpr unsigned fixed_distance_lookup_bits = 5;
constexpr unsigned code_length_lookup_bits = 7;

// The distance table of a block without distance codes: indexed by no bits,
// its one entry is the invalid mark.
const DecodeEntry no_distance_code[1] = {{op_invalid, 0, 0, nullptr}};

// Holds the root of a table chain and releases the chain when the block
// routine leaves, on every path: a result, or the run being stopped.
struct OwnedTables {
  DecodeEntry *root = nullptr;
  OwnedTables() = default;
  OwnedTables(const OwnedTables &) = delete;
  OwnedTables &operator=(const OwnedTables &) = delete;
  ~OwnedTables() { free_decode_tables(root); }
  void release() {
    free_decode_tables(root);
    root = nullptr;
  }
};

// Finds the entry of the next code: the root table at `bits` index bits,
// then any sub-tables. Drops the code's bits; null for an invalid code.
inline const DecodeEntry *find_entry(BitState &in, const DecodeEntry *table, unsigned bits) {
  ensure_bits(in, bits);
  const DecodeEntry *entry = table + peek_bits(in, bits);
  while (entry->op > op_link) {
    if (entry->op == op_invalid)
      return nullptr;
    drop_bits(in, entry->bits);
    unsigned sub_bits = entry->op - op_link;
    ensure_bits(in, sub_bits);
    entry = entry->table + peek_bits(in, sub_bits);
  }
  drop_bits(in, entry->bits);
  return entry;
}

// Reads a field of n bits (0 to 16).
inline unsigned read_bits(BitState &in, unsigned n) {
  ensure_bits(in, n);
  unsigned value = peek_bits(in, n);
  drop_bits(in, n);
  return value;
}

} // namespace

int decode_symbols(const DecodeEntry *literal_table, const DecodeEntry *distance_table,
                   unsigned literal_bits, unsigned distance_bits) {
  BitState in = load_bits();
  std::uint32_t pos = inflate_state.window_pos;
  // The hot loop takes the stretches it can (fast_decode.cpp) and returns
  // at the start of a symbol for this loop to decode. Either may deliver
  // the window, which then moves on: it is found afresh for each byte.
  bool fast = prepare_fast_tables(literal_table, literal_bits, distance_table, distance_bits);

  for (;;) {
    if (fast)
      decode_fast(in, pos);
    const DecodeEntry *entry = find_entry(in, literal_table, literal_bits);
    if (entry == nullptr)
      return InflateBadData;
    if (entry->op == op_plain) {
      slide_window()[pos++] = static_cast<std::uint8_t>(entry->value);
      if (pos == window_size) {
        deliver_full_window();
        pos = 0;
      }
      continue;
    }
    if (entry->op == op_end_of_block) {
      inflate_state.window_pos = static_cast<std::uint16_t>(pos);
      store_bits(in);
      return InflateOk;
    }

    unsigned length = entry->value + read_bits(in, entry->op);
    entry = find_entry(in, distance_table, distance_bits);
    if (entry == nullptr)
      return InflateBadData;
    unsigned distance = entry->value + read_bits(in, entry->op);

    // A distance beyond the bytes decoded so far reads whatever the window
    // holds there (zeros before the first delivery).
    pos = copy_match(pos, distance, length);
  }
}

namespace {

// decode_symbols with the block's code lengths handed to the hot loop.
int decode_symbols_with_lengths(const DecodeEntry *literal_table, const DecodeEntry *distance_table,
                                unsigned literal_bits, unsigned distance_bits,
                                const std::uint16_t *literal_lengths, unsigned literal_count,
                                const std::uint16_t *distance_lengths, unsigned distance_count) {
  fast_decode.literal_lengths = literal_lengths;
  fast_decode.literal_count = literal_count;
  fast_decode.distance_lengths = distance_lengths;
  fast_decode.distance_count = distance_count;
  struct Forget {
    ~Forget() { fast_decode.literal_lengths = fast_decode.distance_lengths = nullptr; }
  } forget;
  return decode_symbols(literal_table, distance_table, literal_bits, distance_bits);
}

// Where the bytes of a block's code lengths come from: the archive stream a
// byte at a time (which stops the run at the end of the file), or straight
// from its buffer while far more bytes are buffered than the lengths take.
struct StreamBytes {
  unsigned next() {
    fetch_byte();
    return inflate_state.fetched_byte;
  }
};
struct BufferedBytes {
  const std::uint8_t *next_byte;
  unsigned next() { return *next_byte++; }
};

// The most bytes the code lengths take: every symbol a 7-bit code and 7
// extra bits, and the bytes a lookup fetches ahead.
constexpr std::size_t max_code_length_bytes =
    (max_literal_codes + max_distance_codes) * (7 + 7) / 8 + 4;

template <class Bytes> inline unsigned read_bits_from(BitState &in, Bytes &bytes, unsigned n) {
  while (in.count < n) {
    in.buffer |= bytes.next() << in.count;
    in.count += 8;
  }
  unsigned value = peek_bits(in, n);
  drop_bits(in, n);
  return value;
}

// Reads `total` code lengths coded with the code-length code: a repeat may
// run from the literal/length lengths into the distance lengths. A complete
// code of at most 7 bits lies wholly in its root table, so one lookup finds
// every symbol.
template <class Bytes>
int read_code_lengths(BitState &in, Bytes &bytes, const DecodeEntry *root, unsigned root_bits,
                      std::uint16_t *lengths, unsigned total) {
  unsigned previous = 0;
  for (unsigned i = 0; i < total;) {
    while (in.count < root_bits) {
      in.buffer |= bytes.next() << in.count;
      in.count += 8;
    }
    const DecodeEntry &entry = root[peek_bits(in, root_bits)];
    drop_bits(in, entry.bits);
    unsigned symbol = entry.value;
    unsigned repeat;
    unsigned fill;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint16_t>(symbol);
      previous = symbol;
      continue;
    }
    if (symbol == 16) {
      repeat = 3 + read_bits_from(in, bytes, 2);
      fill = previous;
    } else if (symbol == 17) {
      repeat = 3 + read_bits_from(in, bytes, 3);
      fill = 0;
    } else {
      repeat = 11 + read_bits_from(in, bytes, 7);
      fill = 0;
    }
    if (i + repeat > total)
      return InflateBadData;
    while (repeat-- > 0)
      lengths[i++] = static_cast<std::uint16_t>(fill);
    previous = fill;
  }
  return InflateOk;
}

} // namespace

int copy_stored_block() {
  BitState in = load_bits();
  std::uint32_t pos = inflate_state.window_pos;
  std::uint8_t *window = slide_window();

  // LEN and NLEN start at the next byte boundary.
  drop_bits(in, in.count & 7);
  unsigned len = read_bits(in, 16);
  ensure_bits(in, 16);
  if (peek_bits(in, 16) != (~len & 0xFFFFu))
    return InflateBadData;
  drop_bits(in, 16);

  // Bytes that an earlier lookup fetched ahead are still in the bit buffer
  // and come first.
  while (len > 0 && in.count >= 8) {
    --len;
    window[pos++] = static_cast<std::uint8_t>(peek_bits(in, 8));
    if (pos == window_size) {
      deliver_full_window();
      window = slide_window();
      pos = 0;
    }
    drop_bits(in, 8);
  }
  // The rest straight from the stream, up to the window's end at a time.
  // Where the archive ends, the bytes that came are in the window and the
  // next fetch stops the run, as it would byte by byte.
  while (len > 0) {
    std::uint32_t chunk = window_size - pos;
    if (chunk > len)
      chunk = len;
    std::size_t got = in_read(window + pos, 1, chunk);
    pos += static_cast<std::uint32_t>(got);
    len -= static_cast<unsigned>(got);
    if (got < chunk) {
      fetch_byte(); // at the end of the archive this stops the run
      window[pos++] = static_cast<std::uint8_t>(inflate_state.fetched_byte);
      --len;
    }
    if (pos == window_size) {
      deliver_full_window();
      window = slide_window();
      pos = 0;
    }
  }
  inflate_state.window_pos = static_cast<std::uint16_t>(pos);
  store_bits(in);
  return InflateOk;
}

int decode_fixed_block() {
  // The fixed code of RFC 1951 section 3.2.6.
  std::uint16_t lengths[fixed_literal_codes];
  unsigned s = 0;
  for (; s < 144; ++s)
    lengths[s] = 8;
  for (; s < 256; ++s)
    lengths[s] = 9;
  for (; s < 280; ++s)
    lengths[s] = 7;
  for (; s < fixed_literal_codes; ++s)
    lengths[s] = 8;

  OwnedTables literal;
  unsigned literal_bits = fixed_literal_lookup_bits;
  int result = build_decode_tables(lengths, fixed_literal_codes, literal_simple_count, length_base,
                                   length_extra, &literal.root, &literal_bits);
  if (result != TablesComplete)
    return result;

  // Thirty 5-bit codes leave two patterns free (codes 30 and 31): the
  // expected result is TablesIncomplete, and those decode as invalid.
  std::uint16_t distance_lengths[max_distance_codes];
  for (s = 0; s < max_distance_codes; ++s)
    distance_lengths[s] = 5;
  OwnedTables distance;
  unsigned distance_bits = fixed_distance_lookup_bits;
  result = build_decode_tables(distance_lengths, max_distance_codes, 0, distance_base,
                               distance_extra, &distance.root, &distance_bits);
  if (result > TablesIncomplete)
    return result;

  if (decode_symbols_with_lengths(literal.root, distance.root, literal_bits, distance_bits, lengths,
                                  fixed_literal_codes, distance_lengths,
                                  max_distance_codes) != InflateOk)
    return InflateBadData;
  literal.release();
  distance.release();
  return InflateOk;
}

int decode_dynamic_block() {
  BitState in = load_bits();
  unsigned literal_count = 257 + read_bits(in, 5);
  unsigned distance_count = 1 + read_bits(in, 5);
  unsigned code_length_count = 4 + read_bits(in, 4);
  if (literal_count > max_literal_codes || distance_count > max_distance_codes)
    return InflateBadData;

  // The code-length code.
  std::uint16_t lengths[max_literal_codes + max_distance_codes] = {};
  for (unsigned j = 0; j < code_length_count; ++j)
    lengths[code_length_order[j]] = static_cast<std::uint16_t>(read_bits(in, 3));
  OwnedTables code_lengths;
  unsigned code_length_bits = code_length_lookup_bits;
  int result = build_decode_tables(lengths, code_length_codes, code_length_codes, nullptr, nullptr,
                                   &code_lengths.root, &code_length_bits);
  if (result != TablesComplete)
    return result;

  // The literal/length and distance lengths, one sequence. Far from the
  // end of the buffered input their bytes are taken straight from the
  // buffer: the same bytes in the same order, and no end of file to meet.
  unsigned total = literal_count + distance_count;
  const std::uint8_t *held = nullptr;
  std::size_t ahead = 0;
  std::size_t behind = 0;
  in_peek(&held, &ahead, &behind);
  if (ahead >= max_code_length_bytes) {
    BufferedBytes bytes{held};
    result = read_code_lengths(in, bytes, code_lengths.root, code_length_bits, lengths, total);
    if (bytes.next_byte != held) {
      inflate_state.fetched_byte = bytes.next_byte[-1];
      in_skip(bytes.next_byte - held);
    }
  } else {
    StreamBytes bytes;
    result = read_code_lengths(in, bytes, code_lengths.root, code_length_bits, lengths, total);
  }
  if (result != InflateOk)
    return result;
  code_lengths.release();
  store_bits(in);

  OwnedTables literal;
  unsigned literal_bits = literal_lookup_bits;
  result = build_decode_tables(lengths, literal_count, literal_simple_count, length_base,
                               length_extra, &literal.root, &literal_bits);
  if (result != TablesComplete)
    return result;

  // Besides a complete code, the distance code may be a single code (with
  // HDIST 1, of any length) or a set RFC 1951 allows and zlib takes: one
  // code of one bit however many unused codes HDIST counts before it, or no
  // code at all in a block of literals only. The patterns left free decode
  // as invalid; without a code every distance does.
  const std::uint16_t *distance_lengths = lengths + literal_count;
  unsigned distance_codes = 0;
  unsigned one_bit_codes = 0;
  for (unsigned s = 0; s < distance_count; ++s) {
    distance_codes += distance_lengths[s] != 0;
    one_bit_codes += distance_lengths[s] == 1;
  }
  OwnedTables distance;
  const DecodeEntry *distance_table = no_distance_code;
  unsigned distance_bits = 0;
  if (distance_codes > 0) {
    distance_bits = distance_lookup_bits;
    result = build_decode_tables(distance_lengths, distance_count, 0, distance_base,
                                 distance_extra, &distance.root, &distance_bits);
    bool single_one_bit = distance_codes == 1 && one_bit_codes == 1;
    if (result != TablesComplete && !(result == TablesIncomplete && single_one_bit))
      return result;
    distance_table = distance.root;
  }

  if (decode_symbols_with_lengths(literal.root, distance_table, literal_bits, distance_bits,
                                  lengths, literal_count, distance_lengths, distance_count) != InflateOk)
    return InflateBadData;
  literal.release();
  distance.release();
  return InflateOk;
}

int decode_block(int *final_block) {
  BitState in = load_bits();
  *final_block = static_cast<int>(read_bits(in, 1));
  unsigned type = read_bits(in, 2);
  store_bits(in);
  switch (type) {
  case 0:
    return copy_stored_block();
  case 1:
    return decode_fixed_block();
  case 2:
    return decode_dynamic_block();
  default:
    return InflateBadCode; // reserved block type
  }
}

int inflate_stream() {
  // The stream is written from the start of the window it finds.
  window_slot_wanted(inflate_state.window_slot);
  inflate_state.window_pos = 0;
  inflate_state.bit_count = 0;
  inflate_state.bit_buffer = 0;
  int final_block = 0;
  do {
    check_decoding_stop();
    int result = decode_block(&final_block);
    if (result != InflateOk)
      return result;
  } while (final_block == 0);
  deliver_window(inflate_state.window_pos);
  return InflateOk;
}

void give_back_unused_bytes() {
  unsigned whole_bytes = inflate_state.bit_count / 8u;
  if (whole_bytes > 0)
    in_seek(-static_cast<long long>(whole_bytes), true);
  inflate_state.bit_buffer = 0;
  inflate_state.bit_count = 0;
}
