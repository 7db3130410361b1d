// The hot loop of the symbol decoder. decode_symbols hands it the stretches
// of a block that lie well inside the input held; it decodes literals and
// matches there with a 64-bit bit buffer filled a word at a time straight
// from the input's bytes, and single-lookup tables built from the block's
// code lengths. Every symbol that needs more (the end of the block, an
// invalid or long code, the end of the input held) is left to the careful
// loop, with the careful loop's own bit state rebuilt exactly at the start
// of that symbol.
#pragma once

#include <cstdint>

#include "inflate/bit_input.h"
#include "inflate/decode_tables.h"
#include "inflate/fast_decode_state.h"

// Input bytes that must be held ahead of the read position for the hot
// loop to start; it reads a whole 8-byte word at each refill.
constexpr unsigned fast_input_margin = 16;

// Whether the hot loop may serve a block with these careful tables; builds
// its own, from the code lengths the block routine has set, when it may.
bool prepare_fast_tables(FastDecodeState &fast, const DecodeEntry *literal_table,
                         unsigned literal_bits, const DecodeEntry *distance_table,
                         unsigned distance_bits);

// Decodes symbols from the bit state `in` and window position `pos` while
// the input allows, and returns with both at the start of a symbol the
// careful loop must decode (in.count then below 8). Delivers the window as
// it fills.
void decode_fast(InflateState &state, BitState &in, std::uint32_t &pos);

// Copies a match of `length` bytes from `distance` (1 to window_size) bytes
// back to window position `pos`, in chunks that stop at the window's end,
// delivering the window each time it fills. Returns the new position.
std::uint32_t copy_match(InflateState &state, std::uint32_t pos, std::uint32_t distance,
                         std::uint32_t length);
