// Bit input: the Deflate data is read from the archive stream a byte at a
// time and consumed a bit at a time, each byte's least significant bit
// first. The block routines work on a local copy of the bit state (BitState)
// and store it back into inflate_state only where a block step is complete.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "inflate/inflate.h"

// Widest single read in bits.
constexpr unsigned max_read_bits = 16;

// Entry n is 2^n - 1.
extern const std::uint16_t bit_masks[max_read_bits + 1];

// A routine's local copy of bit_buffer and bit_count.
struct BitState {
  std::uint32_t buffer;
  std::uint32_t count;
};

// Reads the next archive byte into inflate_state.fetched_byte and returns 8.
// At the end of the archive it reports the early end and stops the run.
int fetch_byte();

inline BitState load_bits() { return BitState{inflate_state.bit_buffer, inflate_state.bit_count}; }

inline void store_bits(const BitState &bits) {
  inflate_state.bit_buffer = bits.buffer;
  inflate_state.bit_count = static_cast<std::uint16_t>(bits.count);
}

// Makes at least n bits (0 to 16) available; bytes are fetched only here.
inline void ensure_bits(BitState &bits, unsigned n) {
  while (bits.count < n) {
    fetch_byte();
    bits.buffer |= static_cast<std::uint32_t>(inflate_state.fetched_byte) << bits.count;
    bits.count += 8;
  }
}

// The next n bits (0 to 16), first bit lowest, without consuming them.
inline unsigned peek_bits(const BitState &bits, unsigned n) {
  return (bits.buffer & 0xFFFFu) & bit_masks[n];
}

inline void drop_bits(BitState &bits, unsigned n) {
  bits.buffer >>= n;
  bits.count -= n;
}

// The next eight input bytes as one word, the first byte lowest: the order
// in which their bits are consumed, whatever the host's byte order.
inline std::uint64_t load_input_word(const std::uint8_t *bytes) { return load_le64(bytes); }
