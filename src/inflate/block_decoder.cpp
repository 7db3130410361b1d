#include "inflate/block_decoder.h"

#include <cstring>

#include "inflate/bit_input.h"
#include "inflate/fast_decode.h"
#include "platform/heap.h"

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

// The result of a block whose code is refused: an incomplete code is bad
// data, bad lengths a bad code, and a table not had a lack of memory.
constexpr InflateResult refused(TableResult tables) {
  switch (tables) {
  case TablesIncomplete:
    return InflateBadData;
  case TablesBadLengths:
    return InflateBadCode;
  case TablesNoMemory:
    return InflateNoMemory;
  case TablesComplete:
    break;
  }
  return InflateOk;
}

// Finds the entry of the next code: the root table at `bits` index bits,
// then any sub-tables. Drops the code's bits; null for an invalid code.
inline const DecodeEntry *find_entry(InflateState &state, BitState &in, const DecodeEntry *table,
                                     unsigned bits) {
  ensure_bits(state, in, bits);
  const DecodeEntry *entry = table + peek_bits(in, bits);
  while (entry->op > op_link) {
    if (entry->op == op_invalid)
      return nullptr;
    drop_bits(in, entry->bits);
    unsigned sub_bits = entry->op - op_link;
    ensure_bits(state, in, sub_bits);
    entry = entry->table + peek_bits(in, sub_bits);
  }
  drop_bits(in, entry->bits);
  return entry;
}

// Reads a field of n bits (0 to 16).
inline unsigned read_bits(InflateState &state, BitState &in, unsigned n) {
  ensure_bits(state, in, n);
  unsigned value = peek_bits(in, n);
  drop_bits(in, n);
  return value;
}

} // namespace

InflateResult decode_symbols(InflateState &state, const DecodeEntry *literal_table,
                             const DecodeEntry *distance_table, unsigned literal_bits,
                             unsigned distance_bits) {
  BitState in = load_bits(state);
  std::uint32_t pos = state.window.pos;
  // The hot loop takes the stretches it can (fast_decode.cpp) and returns
  // at the start of a symbol for this loop to decode. Either may deliver
  // the window, which then moves on: it is found afresh for each byte.
  bool fast =
      prepare_fast_tables(state.fast, literal_table, literal_bits, distance_table, distance_bits);

  for (;;) {
    if (fast)
      decode_fast(state, in, pos);
    const DecodeEntry *entry = find_entry(state, in, literal_table, literal_bits);
    if (entry == nullptr)
      return InflateBadData;
    if (entry->op == op_plain) {
      window_start(state.window)[pos++] = static_cast<std::uint8_t>(entry->value);
      if (pos == window_size) {
        deliver_full_window(state.window, *state.sink);
        pos = 0;
      }
      continue;
    }
    if (entry->op == op_end_of_block) {
      state.window.pos = static_cast<std::uint16_t>(pos);
      store_bits(state, in);
      return InflateOk;
    }

    unsigned length = entry->value + read_bits(state, in, entry->op);
    entry = find_entry(state, in, distance_table, distance_bits);
    if (entry == nullptr)
      return InflateBadData;
    unsigned distance = entry->value + read_bits(state, in, entry->op);

    // A distance beyond the bytes decoded so far reads whatever the window
    // holds there (zeros before the first delivery).
    pos = copy_match(state, pos, distance, length);
  }
}

namespace {

// decode_symbols with the block's code lengths handed to the hot loop.
InflateResult decode_symbols_with_lengths(
    InflateState &state, const DecodeEntry *literal_table, const DecodeEntry *distance_table,
    unsigned literal_bits, unsigned distance_bits, const std::uint16_t *literal_lengths,
    unsigned literal_count, const std::uint16_t *distance_lengths, unsigned distance_count) {
  FastDecodeState &fast = state.fast;
  fast.literal_lengths = literal_lengths;
  fast.literal_count = literal_count;
  fast.distance_lengths = distance_lengths;
  fast.distance_count = distance_count;
  struct Forget {
    FastDecodeState &fast;
    ~Forget() { fast.literal_lengths = fast.distance_lengths = nullptr; }
  } forget{fast};
  return decode_symbols(state, literal_table, distance_table, literal_bits, distance_bits);
}

// Where the bytes of a block's code lengths come from: the input a byte at
// a time (which ends the decoding at the end of the input), or straight from
// what it holds while far more bytes are held than the lengths take.
struct StreamBytes {
  InflateState &state;
  unsigned next() { return fetch_byte(state); }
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
InflateResult read_code_lengths(BitState &in, Bytes &bytes, const DecodeEntry *root,
                                unsigned root_bits, std::uint16_t *lengths, unsigned total) {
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

InflateResult copy_stored_block(InflateState &state) {
  BitState in = load_bits(state);
  std::uint32_t pos = state.window.pos;
  std::uint8_t *window = window_start(state.window);
  ByteSource &input = *state.input;

  // LEN and NLEN start at the next byte boundary.
  drop_bits(in, in.count & 7);
  unsigned len = read_bits(state, in, 16);
  ensure_bits(state, in, 16);
  if (peek_bits(in, 16) != (~len & 0xFFFFu))
    return InflateBadData;
  drop_bits(in, 16);

  // Bytes that an earlier lookup fetched ahead are still in the bit buffer
  // and come first.
  while (len > 0 && in.count >= 8) {
    --len;
    window[pos++] = static_cast<std::uint8_t>(peek_bits(in, 8));
    if (pos == window_size) {
      deliver_full_window(state.window, *state.sink);
      window = window_start(state.window);
      pos = 0;
    }
    drop_bits(in, 8);
  }
  // The rest straight from the input, up to the window's end at a time.
  // Where the input ends, the bytes that came are in the window and the
  // next fetch ends the decoding, as it would byte by byte.
  while (len > 0) {
    std::uint32_t chunk = window_size - pos;
    if (chunk > len)
      chunk = len;
    while (chunk > 0) {
      if (input.next == input.end)
        refill_or_end(input);
      std::size_t held = static_cast<std::size_t>(input.end - input.next);
      std::uint32_t n = held < chunk ? static_cast<std::uint32_t>(held) : chunk;
      std::memcpy(window + pos, input.next, n);
      input.next += n;
      pos += n;
      len -= n;
      chunk -= n;
    }
    if (pos == window_size) {
      deliver_full_window(state.window, *state.sink);
      window = window_start(state.window);
      pos = 0;
    }
  }
  state.window.pos = static_cast<std::uint16_t>(pos);
  store_bits(state, in);
  return InflateOk;
}

InflateResult decode_fixed_block(InflateState &state) {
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
  TableResult tables = build_decode_tables(lengths, fixed_literal_codes, literal_simple_count,
                                           length_base, length_extra, &literal.root, &literal_bits);
  if (tables != TablesComplete)
    return refused(tables);

  // Thirty 5-bit codes leave two patterns free (codes 30 and 31): the
  // expected result is TablesIncomplete, and those decode as invalid.
  std::uint16_t distance_lengths[max_distance_codes];
  for (s = 0; s < max_distance_codes; ++s)
    distance_lengths[s] = 5;
  OwnedTables distance;
  unsigned distance_bits = fixed_distance_lookup_bits;
  tables = build_decode_tables(distance_lengths, max_distance_codes, 0, distance_base,
                               distance_extra, &distance.root, &distance_bits);
  if (tables > TablesIncomplete)
    return refused(tables);

  if (decode_symbols_with_lengths(state, literal.root, distance.root, literal_bits, distance_bits,
                                  lengths, fixed_literal_codes, distance_lengths,
                                  max_distance_codes) != InflateOk)
    return InflateBadData;
  literal.release();
  distance.release();
  return InflateOk;
}

namespace {

// The code-length code, then the literal/length and distance lengths as one
// sequence decoded with it, into `lengths`.
InflateResult read_dynamic_lengths(InflateState &state, BitState &in, unsigned code_length_count,
                                   unsigned total, std::uint16_t *lengths) {
  for (unsigned j = 0; j < code_length_count; ++j)
    lengths[code_length_order[j]] = static_cast<std::uint16_t>(read_bits(state, in, 3));
  OwnedTables code_lengths;
  unsigned code_length_bits = code_length_lookup_bits;
  TableResult tables = build_decode_tables(lengths, code_length_codes, code_length_codes, nullptr,
                                           nullptr, &code_lengths.root, &code_length_bits);
  if (tables != TablesComplete)
    return refused(tables);

  // Far from the end of the input held their bytes are taken straight from
  // it: the same bytes in the same order, and no end of the input to meet.
  InflateResult lengths_read;
  ByteSource &input = *state.input;
  if (static_cast<std::size_t>(input.end - input.next) >= max_code_length_bytes) {
    BufferedBytes bytes{input.next};
    lengths_read =
        read_code_lengths(in, bytes, code_lengths.root, code_length_bits, lengths, total);
    if (bytes.next_byte != input.next) {
      state.fetched_byte = bytes.next_byte[-1];
      input.next = bytes.next_byte;
    }
  } else {
    StreamBytes bytes{state};
    lengths_read =
        read_code_lengths(in, bytes, code_lengths.root, code_length_bits, lengths, total);
  }
  if (lengths_read == InflateOk)
    code_lengths.release();
  return lengths_read;
}

// Besides a complete code, the distance code may be a single code (with
// HDIST 1, of any length) or a set RFC 1951 allows and zlib takes: one code
// of one bit however many unused codes HDIST counts before it, or no code
// at all in a block of literals only. The patterns left free decode as
// invalid; without a code every distance does.
InflateResult build_distance_table(const std::uint16_t *distance_lengths, unsigned distance_count,
                                   OwnedTables &distance, const DecodeEntry **table,
                                   unsigned *bits) {
  unsigned distance_codes = 0;
  unsigned one_bit_codes = 0;
  for (unsigned s = 0; s < distance_count; ++s) {
    distance_codes += distance_lengths[s] != 0;
    one_bit_codes += distance_lengths[s] == 1;
  }
  *table = no_distance_code;
  *bits = 0;
  if (distance_codes == 0)
    return InflateOk;
  *bits = distance_lookup_bits;
  TableResult tables = build_decode_tables(distance_lengths, distance_count, 0, distance_base,
                                           distance_extra, &distance.root, bits);
  bool single_one_bit = distance_codes == 1 && one_bit_codes == 1;
  if (tables != TablesComplete && !(tables == TablesIncomplete && single_one_bit))
    return refused(tables);
  *table = distance.root;
  return InflateOk;
}

} // namespace

InflateResult decode_dynamic_block(InflateState &state) {
  BitState in = load_bits(state);
  unsigned literal_count = 257 + read_bits(state, in, 5);
  unsigned distance_count = 1 + read_bits(state, in, 5);
  unsigned code_length_count = 4 + read_bits(state, in, 4);
  if (literal_count > max_literal_codes || distance_count > max_distance_codes)
    return InflateBadData;

  std::uint16_t lengths[max_literal_codes + max_distance_codes] = {};
  InflateResult lengths_read =
      read_dynamic_lengths(state, in, code_length_count, literal_count + distance_count, lengths);
  if (lengths_read != InflateOk)
    return lengths_read;
  store_bits(state, in);

  OwnedTables literal;
  unsigned literal_bits = literal_lookup_bits;
  TableResult tables = build_decode_tables(lengths, literal_count, literal_simple_count,
                                           length_base, length_extra, &literal.root, &literal_bits);
  if (tables != TablesComplete)
    return refused(tables);

  const std::uint16_t *distance_lengths = lengths + literal_count;
  OwnedTables distance;
  const DecodeEntry *distance_table = nullptr;
  unsigned distance_bits = 0;
  InflateResult built = build_distance_table(distance_lengths, distance_count, distance,
                                             &distance_table, &distance_bits);
  if (built != InflateOk)
    return built;

  if (decode_symbols_with_lengths(state, literal.root, distance_table, literal_bits, distance_bits,
                                  lengths, literal_count, distance_lengths,
                                  distance_count) != InflateOk)
    return InflateBadData;
  literal.release();
  distance.release();
  return InflateOk;
}

InflateResult decode_block(InflateState &state, bool *final_block) {
  BitState in = load_bits(state);
  *final_block = read_bits(state, in, 1) != 0;
  unsigned type = read_bits(state, in, 2);
  store_bits(state, in);
  switch (type) {
  case 0:
    return copy_stored_block(state);
  case 1:
    return decode_fixed_block(state);
  case 2:
    return decode_dynamic_block(state);
  default:
    return InflateBadCode; // reserved block type
  }
}

namespace {

// Decodes blocks from the bit state set up by the caller until the final
// one, then delivers what the window holds.
InflateResult decode_blocks(InflateState &state) {
  const WindowSink &sink = *state.sink;
  bool final_block = false;
  try {
    do {
      if (sink.between_blocks != nullptr)
        sink.between_blocks(sink.context);
      InflateResult result = decode_block(state, &final_block);
      if (result != InflateOk)
        return result;
    } while (!final_block);
  } catch (const InputEnded &) {
    // The tables of the block are released on the way here.
    return InflateInputEnded;
  }
  deliver_window_part(state.window, sink, state.window.pos);
  return InflateOk;
}

// Makes `input` and `sink` the decoder's for one stream, and starts the
// window where it stands.
void start_stream(InflateState &state, ByteSource &input, const WindowSink &sink) {
  state.input = &input;
  state.sink = &sink;
  // The stream is written from the start of the window it finds.
  if (sink.slot_wanted != nullptr)
    sink.slot_wanted(sink.context, state.window.slot);
  state.window.pos = 0;
  state.bit_count = 0;
  state.bit_buffer = 0;
}

} // namespace

InflateResult inflate_stream(InflateState &state, ByteSource &input, const WindowSink &sink) {
  start_stream(state, input, sink);
  return decode_blocks(state);
}

InflateResult inflate_stream_at(InflateState &state, ByteSource &input, const WindowSink &sink,
                                const std::uint8_t *history, std::uint32_t history_size,
                                unsigned start_bit) {
  start_stream(state, input, sink);
  preset_history(state.window, history, history_size);
  if (start_bit > 0) {
    try {
      BitState in = load_bits(state);
      ensure_bits(state, in, 8);
      drop_bits(in, start_bit & 7);
      store_bits(state, in);
    } catch (const InputEnded &) {
      return InflateInputEnded;
    }
  }
  return decode_blocks(state);
}

void give_back_unused_bytes(InflateState &state, ByteSource &input) {
  unsigned whole_bytes = state.bit_count / 8u;
  input.next -= whole_bytes;
  state.bit_buffer = 0;
  state.bit_count = 0;
}
