/*
 * Hands each full window to the sink and steps to the next slot, where the bytes just delivered
 * lie directly in front as history for matches.
 */
#include "inflate/window.h"

#include <cstring>

void deliver_full_window(Window &window, const WindowSink &sink) {
  const std::uint8_t *delivered = window_start(window);
  if (sink.deliver != nullptr)
    sink.deliver(sink.context, delivered, window_size, window.slot);
  if (++window.slot >= sink.slots) {
    // The last slot's window becomes the history in front of the first.
    std::memcpy(window.area, delivered, window_size);
    window.slot = 0;
  }
  if (sink.slot_wanted != nullptr)
    sink.slot_wanted(sink.context, window.slot);
}

void deliver_window_part(Window &window, const WindowSink &sink, std::uint32_t count) {
  if (sink.deliver != nullptr)
    sink.deliver(sink.context, window_start(window), count, window.slot);
}

void preset_history(Window &window, const std::uint8_t *history, std::uint32_t size) {
  // Matches reach back 32768 bytes at most, so only the end counts: of 40000 bytes the first 7232
  // are skipped.
  if (size > window_size) {
    history += size - window_size;
    size = window_size;
  }
  std::memcpy(window_start(window) - size, history, size);
}
