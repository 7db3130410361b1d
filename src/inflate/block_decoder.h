// The block decoder: stored, fixed-code and dynamic-code blocks of a
// Deflate stream, decoded into the history window.
#pragma once

#include <cstdint>

#include "inflate/decode_tables.h"

constexpr unsigned code_length_codes = 19;
constexpr unsigned max_literal_codes = 286;  // HLIT may not exceed this
constexpr unsigned max_distance_codes = 30;  // HDIST may not exceed this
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

// Reads a block header and decodes the block; *final_block is set to its
// final-block flag. Returns an InflateResult.
int decode_block(int *final_block);
int copy_stored_block();
int decode_fixed_block();
int decode_dynamic_block();

// Decodes codes up to the end-of-block code. 0 there, 1 at an invalid code.
int decode_symbols(const DecodeEntry *literal_table, const DecodeEntry *distance_table,
                   unsigned literal_bits, unsigned distance_bits);
