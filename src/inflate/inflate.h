// The Deflate decoder (RFC 1951): bit input, decoding tables and blocks
// write into a 32 KiB history window, which is delivered to the output
// stage each time it fills and once at the end of the stream.
#pragma once

#include <cstdint>

constexpr std::uint32_t window_size = 32768;
// The window moves through this many slots in a row, so that it is copied
// to the front only once per so many windows. Decoding beside the sink, the
// sink reads each delivered window where it stands, so the window moves
// through more slots: those behind it are the windows still on their way.
constexpr std::uint32_t window_slots = 2;
constexpr std::uint32_t window_slots_beside_sink = 5;

// Results of the engine and of its block routines.
enum InflateResult : int {
  InflateOk = 0,
  InflateBadData = 1,    // invalid code, bad stored length, bad counts, incomplete code
  InflateBadCode = 2,    // block type 3, empty or over-subscribed code
  InflateNoMemory = 3,   // a decoding table could not be allocated
};

// Results of build_decode_tables (decode_tables.h).
enum TableResult : int {
  TablesComplete = 0,    // complete code, or a single symbol with a code
  TablesIncomplete = 1,  // some bit patterns decode as invalid; tables built
  TablesBadLengths = 2,  // every length zero, or over-subscribed; nothing built
  TablesNoMemory = 3,    // allocation failed; nothing left allocated
};

struct InflateState {
  // The window, with the window as last delivered kept just before it: a
  // match reaches back up to window_size bytes, so its source is plain
  // memory behind the destination. The window takes the slots after the
  // first in turn; once the last is delivered it is copied into the first
  // and the window starts over in the second. The circular window this
  // stands for holds the same bytes at every distance (the old ones until
  // they are written again), and a distance beyond the bytes decoded so far
  // reads zeros in both. A run on one thread touches only the first slots.
  alignas(64) std::uint8_t window_area[(window_slots_beside_sink + 1) * window_size] = {};
  std::uint8_t window_slot = 0; // the window is slot window_slot + 1
  std::uint16_t window_pos = 0;   // 0 to 32767 between steps
  std::uint32_t bit_buffer = 0;   // unconsumed bits, next bit in bit 0
  std::uint16_t bit_count = 0;    // valid bits in bit_buffer
  std::uint16_t fetched_byte = 0; // byte left by fetch_byte
};

extern InflateState inflate_state;

// Where the window starts.
inline std::uint8_t *slide_window() {
  return inflate_state.window_area + window_size * (1u + inflate_state.window_slot);
}

// Delivers the full window and keeps it as the history of the next, which
// may then start elsewhere: callers take slide_window() again.
void deliver_full_window();

// Decodes the whole stream from the current position of the archive
// stream. Returns InflateOk or the result of the first failing block.
int inflate_stream();

// After a stream: steps the archive stream back over the whole bytes still
// held in the bit buffer, so the trailer is read right after the last byte
// that holds Deflate data.
void give_back_unused_bytes();
