// The constant tables of the Deflate format (RFC 1951, sections 3.2.5 to
// 3.2.7): the order of the code-length code lengths, the bases and extra
// bits of lengths and distances, and the root sizes asked for.
#pragma once

#include <cstdint>

constexpr unsigned code_length_codes = 19;
constexpr unsigned max_literal_codes = 286; // HLIT may not exceed this
constexpr unsigned max_distance_codes = 30; // HDIST may not exceed this
constexpr unsigned fixed_literal_codes = 288;
constexpr unsigned literal_simple_count = 257; // literals 0..255 and end of block
constexpr unsigned end_of_block = 256;

extern const std::uint16_t code_length_order[code_length_codes];
extern const std::uint16_t length_base[31];
extern const std::uint16_t length_extra[31];
extern const std::uint16_t distance_base[max_distance_codes];
extern const std::uint16_t distance_extra[max_distance_codes];
extern const unsigned literal_lookup_bits;  // root bits of a dynamic literal/length table
extern const unsigned distance_lookup_bits; // root bits of a dynamic distance table
