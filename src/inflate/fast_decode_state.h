// What the hot loop of the symbol decoder keeps per decoder: its switches
// and the single-lookup tables of the block being decoded.
#pragma once

#include <cstdint>

#include "inflate/decode_tables.h"

// Index bits of the single-lookup tables. Longer literal/length codes
// (rare) are found in the block's own tables; longer distance codes go to
// the careful loop.
constexpr unsigned fast_literal_bits = 11;
constexpr unsigned fast_distance_bits = 10;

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
  // Built per block; held here so that they add no allocation that can fail.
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
