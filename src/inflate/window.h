// The decoder's history window and the sink it is delivered to.
#pragma once

#include <cstdint>

constexpr std::uint32_t window_size = 32768;
// The window moves through this many slots in a row, so that it is copied
// to the front only once per so many windows. Decoding beside the sink, the
// sink reads each delivered window where it stands, so the window moves
// through more slots: those behind it are the windows still on their way.
constexpr std::uint32_t window_slots = 2;
constexpr std::uint32_t window_slots_beside_sink = 5;
constexpr std::uint32_t max_window_slots = window_slots_beside_sink;

// The decoder's whole view of its consumer. Every procedure may be null
// (nothing to do there).
struct WindowSink {
  void *context = nullptr;
  // Takes the first `count` bytes (0 to window_size) of the window, which
  // lies in window slot `slot`: window_size each time the window is full,
  // and once what the final block left, after the stream decoded cleanly.
  // A window taken whole stays where it stands until slot_wanted names its
  // slot.
  void (*deliver)(void *context, const std::uint8_t *window, std::uint32_t count,
                  unsigned slot) = nullptr;
  // The decoder is about to write window slot `slot` again (at the start of
  // a stream and after each full delivery); may wait until its bytes have
  // been done with.
  void (*slot_wanted)(void *context, unsigned slot) = nullptr;
  // Called before each block header; may stop the decoding by throwing.
  void (*between_blocks)(void *context) = nullptr;
  // Window slots the sink may hold: 1 to max_window_slots.
  unsigned slots = window_slots;
};

// The window, with the window as last delivered kept just before it: a
// match reaches back up to window_size bytes, so its source is plain memory
// behind the destination. The window takes the slots after the first in
// turn; once the last is delivered it is copied into the first and the
// window starts over in the second. The circular window this stands for
// holds the same bytes at every distance (the old ones until they are
// written again), and a distance beyond the bytes decoded so far reads
// zeros in both. A run on one thread touches only the first slots.
struct Window {
  alignas(64) std::uint8_t area[(max_window_slots + 1) * window_size] = {};
  std::uint8_t slot = 0; // the window is slot `slot` + 1 of the area
  std::uint16_t pos = 0; // 0 to 32767 between steps
};

// Where the window starts.
inline std::uint8_t *window_start(Window &window) {
  return window.area + std::size_t{window_size} * (1u + window.slot);
}

// Delivers the full window to `sink` and keeps it as the history of the
// next, which may then start elsewhere: callers take window_start again.
void deliver_full_window(Window &window, const WindowSink &sink);

// Delivers the first `count` bytes of the window (the end of a stream).
void deliver_window_part(Window &window, const WindowSink &sink, std::uint32_t count);

// Makes `history` (up to window_size bytes) the bytes just before the start
// of the window, as if they had been decoded there last.
void preset_history(Window &window, const std::uint8_t *history, std::uint32_t size);
