// Bit input: the Deflate data is taken from the decoder's ByteSource a byte
// at a time and consumed a bit at a time, each byte's least significant bit
// first. The block routines work on a local copy of the bit state
// (BitState) and store it back into the InflateState only where a block
// step is complete.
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

// Thrown from inside the decoder when the input ends while bits are
// needed; inflate_stream turns it into InflateInputEnded.
struct InputEnded {};

// Asks the source for more bytes; false at the end of the input.
bool refill_source(ByteSource &input);
// The same where the input may not end: throws InputEnded when it does.
void refill_or_end(ByteSource &input);

// The next input byte, also left in state.fetched_byte. At the end of the
// input it does not return: InputEnded unwinds to inflate_stream.
inline unsigned fetch_byte(InflateState &state) {
  ByteSource &input = *state.input;
  if (input.next == input.end)
    refill_or_end(input);
  unsigned byte = *input.next++;
  state.fetched_byte = static_cast<std::uint16_t>(byte);
  return byte;
}

inline BitState load_bits(const InflateState &state) {
  return BitState{state.bit_buffer, state.bit_count};
}

inline void store_bits(InflateState &state, const BitState &bits) {
  state.bit_buffer = bits.buffer;
  state.bit_count = static_cast<std::uint16_t>(bits.count);
}

// Makes at least n bits (0 to 16) available; bytes are fetched only here.
inline void ensure_bits(InflateState &state, BitState &bits, unsigned n) {
  while (bits.count < n) {
    bits.buffer |= static_cast<std::uint32_t>(fetch_byte(state)) << bits.count;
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
inline std::uint64_t load_input_word(const std::uint8_t *bytes) {
  return load_le64(bytes);
}
