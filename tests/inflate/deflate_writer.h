// Test helpers: a bit writer for building Deflate streams field by field,
// canonical Huffman codes as RFC 1951 section 3.2.2 assigns them, and the
// length and distance code tables of section 3.2.5 (kept apart from the
// program's own tables on purpose).
#pragma once

#include <cstdint>
#include <vector>

namespace deflate_test {

struct BitWriter {
  std::vector<std::uint8_t> bytes;
  unsigned used = 8; // bits used in the last byte

  // A field of n bits, first bit lowest (block header, counts, extra bits).
  void put_bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if ((value >> i) & 1u)
        bytes.back() = static_cast<std::uint8_t>(bytes.back() | (1u << used));
      ++used;
    }
  }
  // A Huffman code of n bits, most significant bit first.
  void put_code(std::uint32_t code, unsigned n) {
    for (unsigned i = n; i > 0; --i)
      put_bits((code >> (i - 1)) & 1u, 1);
  }
  void align() { used = 8; }
  void put_byte(std::uint8_t b) {
    align();
    bytes.push_back(b);
  }
};

// Canonical codes for the given lengths (0 = no code).
inline std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint16_t> &lengths) {
  unsigned count[17] = {};
  for (auto len : lengths)
    ++count[len];
  count[0] = 0;
  std::uint32_t next[17] = {};
  std::uint32_t code = 0;
  for (unsigned bits = 1; bits <= 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0)
      codes[s] = next[lengths[s]]++;
  return codes;
}

inline std::vector<std::uint16_t> fixed_literal_lengths() {
  std::vector<std::uint16_t> l(288);
  for (unsigned s = 0; s < 288; ++s)
    l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return l;
}

struct Code {
  std::vector<std::uint16_t> lengths;
  std::vector<std::uint32_t> codes;
  explicit Code(std::vector<std::uint16_t> l)
      : lengths(std::move(l)), codes(canonical_codes(lengths)) {}
  void put(BitWriter &w, unsigned symbol) const {
    w.put_code(codes.at(symbol), lengths.at(symbol));
  }
};

inline const Code &fixed_literal_code() {
  static const Code code(fixed_literal_lengths());
  return code;
}
inline const Code &fixed_distance_code() {
  static const Code code(std::vector<std::uint16_t>(32, 5));
  return code;
}

constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr unsigned kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A length/distance pair in the given codes (3 <= length <= 258, 1 <= distance <= 32768).
inline void put_match(BitWriter &w, const Code &literals, const Code &distances, unsigned length,
                      unsigned distance) {
  unsigned i = 28;
  while (kLengthBase[i] > length)
    --i;
  literals.put(w, 257 + i);
  w.put_bits(length - kLengthBase[i], kLengthExtra[i]);
  unsigned d = 29;
  while (kDistanceBase[d] > distance)
    --d;
  distances.put(w, d);
  w.put_bits(distance - kDistanceBase[d], kDistanceExtra[d]);
}

// The code-length code used by put_dynamic_header: every one of the 19
// symbols has a code (0..12 four bits, 13..18 five bits; a complete code).
inline const Code &all_symbols_code_length_code() {
  static const Code code([] {
    std::vector<std::uint16_t> l(19);
    for (unsigned s = 0; s < 19; ++s)
      l[s] = s < 13 ? 4 : 5;
    return l;
  }());
  return code;
}

constexpr unsigned kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Block header of a dynamic block up to and including the code-length code
// lengths (HCLEN 19, the code of all_symbols_code_length_code).
inline void put_dynamic_start(BitWriter &w, bool final_block, unsigned hlit_field,
                              unsigned hdist_field) {
  w.put_bits(final_block ? 1 : 0, 1);
  w.put_bits(2, 2);
  w.put_bits(hlit_field, 5);
  w.put_bits(hdist_field, 5);
  w.put_bits(15, 4);
  for (unsigned j = 0; j < 19; ++j)
    w.put_bits(all_symbols_code_length_code().lengths[kCodeLengthOrder[j]], 3);
}

// One code-length symbol, with the extra bits of a repeat.
inline void put_length_symbol(BitWriter &w, unsigned symbol, unsigned extra = 0) {
  all_symbols_code_length_code().put(w, symbol);
  if (symbol == 16)
    w.put_bits(extra, 2);
  else if (symbol == 17)
    w.put_bits(extra, 3);
  else if (symbol == 18)
    w.put_bits(extra, 7);
}

// A whole dynamic block header for the given lengths, each length written
// as its own symbol (no repeats).
inline void put_dynamic_header(BitWriter &w, bool final_block,
                               const std::vector<std::uint16_t> &literal,
                               const std::vector<std::uint16_t> &distance) {
  put_dynamic_start(w, final_block, static_cast<unsigned>(literal.size() - 257),
                    static_cast<unsigned>(distance.size() - 1));
  for (auto l : literal)
    put_length_symbol(w, l);
  for (auto l : distance)
    put_length_symbol(w, l);
}

} // namespace deflate_test
