// The hot loop of the symbol decoder. decode_symbols hands it the stretches
// of a block that lie well inside the buffered input; it decodes literals
// and matches there with a 64-bit bit buffer filled a word at a time
// straight from the archive stream's buffer, and single-lookup tables built
// from the block's code lengths. Every symbol that needs more (the end of
// the block, an invalid or long code, the end of the buffered input) is left
// to the careful loop, with the careful loop's own bit state rebuilt exactly
// at the start of that symbol.
#pragma once

#include <cstdint>

#include "inflate/bit_input.h"
#include "inflate/decode_tables.h"

// Index bits of the single-lookup tables. Longer literal/length codes
// (rare) are found in the block's own tables; longer distance codes go to
// the careful loop.
constexpr unsigned fast_literal_bits = 11;
constexpr unsigned fast_distance_bits = 10;

// Input bytes that must be buffered ahead of the read position for the hot
// loop to start; it reads a whole 8-byte word at each refill.
constexpr unsigned fast_input_margin = 16;

struct FastDecodeState {
  // Off: every symbol takes the careful loop (a test compares the two).
  bool allowed = true;
  // Off: the hot loop does without 32-byte words and BMI2 even where the
  // processor has them (a test covers both builds of the loop).
  bool wide_allowed = true;
  // The block's code lengths, set by its block routine for the time it
  // decodes symbols; without them the careful loop does all.
  const std::uint16_t *literal_lengths = nullptr;
  unsigned literal_count = 0;
  const std::uint16_t *distance_lengths = nullptr;
  unsigned distance_count = 0;
  // Built per block; static so that they add no allocation that can fail.
  std::uint32_t literal[1u << fast_literal_bits] = {};
  std::uint32_t distance[1u << fast_distance_bits] = {};
  // The block's literal/length root table, for codes longer than the
  // index bits.
  const DecodeEntry *literal_root = nullptr;
  unsigned literal_root_bits = 0;
  // The block's distance root table, for how far the careful loop would
  // have fetched when the hot loop hands over.
  const DecodeEntry *distance_root = nullptr;
  unsigned distance_root_bits = 0;
};

extern FastDecodeState fast_decode;

// Whether the hot loop may serve a block with these careful tables; builds
// its own, from the code lengths the block routine has set, when it may.
bool prepare_fast_tables(const DecodeEntry *literal_table, unsigned literal_bits,
                         const DecodeEntry *distance_table, unsigned distance_bits);

// Decodes symbols from the bit state `in` and window position `pos` while
// the input allows, and returns with both at the start of a symbol the
// careful loop must decode (in.count then below 8). Delivers the window as
// it fills.
void decode_fast(BitState &in, std::uint32_t &pos);

// Copies a match of `length` bytes from `distance` (1 to window_size) bytes
// back to window position `pos`, in chunks that stop at the window's end,
// delivering the window each time it fills. Returns the new position.
std::uint32_t copy_match(std::uint32_t pos, std::uint32_t distance, std::uint32_t length);
