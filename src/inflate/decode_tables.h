// Multi-level decoding tables for canonical Huffman codes (RFC 1951,
// section 3.2.2). The root table is indexed by the next `lookup_bits` input
// bits; longer codes continue in sub-tables linked from it. All tables of
// one build form a chain that free_decode_tables releases.
#pragma once

#include <cstdint>

// Results of build_decode_tables.
enum TableResult : int {
  TablesComplete = 0,   // complete code, or a single symbol with a code
  TablesIncomplete = 1, // some bit patterns decode as invalid; tables built
  TablesBadLengths = 2, // every length zero, or over-subscribed; nothing built
  TablesNoMemory = 3,   // allocation failed; nothing left allocated (the caller reports it)
};

// Values of DecodeEntry::op.
constexpr std::uint8_t op_max_extra = 13;    // 0..13: length/distance base, extra bits
constexpr std::uint8_t op_end_of_block = 15; // a plain symbol numbered 256 or more
constexpr std::uint8_t op_plain = 16;        // a literal byte or a code-length symbol
constexpr std::uint8_t op_link = 16;         // above: link, op - 16 bits index the sub-table
constexpr std::uint8_t op_invalid = 99;      // the pattern belongs to no symbol

constexpr unsigned max_code_length = 16; // longest code handled (callers pass 15)
constexpr unsigned max_symbols = 288;
constexpr unsigned max_table_levels = 16;

struct DecodeEntry {
  std::uint8_t op;
  std::uint8_t bits;   // input bits this entry accounts for
  std::uint16_t value; // symbol or base value
  // For a link, the sub-table. In a table's header entry (the one before the
  // table proper), the next table of the chain.
  DecodeEntry *table;
};

// Bit reversal of a byte: Deflate sends a Huffman code from its first bit,
// and the tables are indexed by the bits as they arrive.
struct ByteReversal {
  std::uint8_t bytes[256];
  constexpr ByteReversal() : bytes() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned r = 0;
      for (unsigned k = 0; k < 8; ++k)
        r |= ((b >> k) & 1u) << (7 - k);
      bytes[b] = static_cast<std::uint8_t>(r);
    }
  }
};
inline constexpr ByteReversal byte_reversal;

// The low `length` bits (1 to 16) of `code` in reverse order.
inline unsigned reverse_code(unsigned code, unsigned length) {
  unsigned r = byte_reversal.bytes[code & 0xFF] << 8 | byte_reversal.bytes[(code >> 8) & 0xFF];
  return r >> (16 - length);
}

// Counts the codes of each length (count[0]: symbols without a code) and
// lists the symbols that have a code by length, within a length by number:
// the order in which canonical codes are given out. Returns how many are
// listed.
unsigned sort_by_code_length(const std::uint16_t *lengths, unsigned symbol_count,
                             unsigned count[max_code_length + 1],
                             std::uint16_t sorted[max_symbols + 1]);

// Builds the tables for the code given by `lengths` (symbol s has length
// lengths[s], 0 = no code). Symbols below simple_count decode as themselves
// (op 16, or 15 from 256 on); the others take base_values and extra_bits at
// symbol - simple_count. lookup_bits: wanted root index bits in, the bits
// used out. Returns a TableResult; for TablesComplete and TablesIncomplete
// the caller owns *table.
TableResult build_decode_tables(const std::uint16_t *lengths, unsigned symbol_count,
                                unsigned simple_count, const std::uint16_t *base_values,
                                const std::uint16_t *extra_bits, DecodeEntry **table,
                                unsigned *lookup_bits);

// Releases every table of the chain whose root is `table` (null: nothing).
void free_decode_tables(DecodeEntry *table);
