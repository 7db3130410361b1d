/*
 * Turns decoder windows of any length into pieces for the sink, with the CRC and size updated
 * before each piece goes out. Full pieces pass straight from the window when nothing is held; a
 * remainder waits in output_buffer, so flush_output must be called once after the last window. The
 * buffer, its fill and the settled mark are shared by these functions, and the mark stays at or
 * below the fill.
 */
#include "output/output_stage.h"

#include <cstring>

#include "common/crc32.h"

namespace {

// The CRC covers exactly what reaches the sink, and has seen it first.
void sink_piece(OutputState &output_state, const std::uint8_t *piece, std::uint16_t fill,
                int window_slot) {
  const PieceSink &sink = output_state.sink;
  if (sink.take != nullptr)
    sink.take(sink.context, piece, fill, window_slot);
}

void take_crc(OutputState &output_state, const std::uint8_t *bytes, std::uint32_t count) {
  output_state.stream_crc = update_crc(output_state.stream_crc, bytes, count);
  output_state.stream_size += count;
}

} // namespace

// Leaves crc_settled alone, so settle_output_crc has to run first at a member's end; otherwise
// bytes still held from the old member would be counted into the new CRC and size.
void start_output_crc(OutputState &output_state) {
  output_state.stream_crc = crc_start;
  output_state.stream_size = 0;
}

void deliver_window(OutputState &output_state, const std::uint8_t *window, std::uint32_t count,
                    unsigned slot) {
  const std::uint8_t *from = window;
  while (count > 0) {
    if (output_state.output_fill == 0 && count >= output_buffer_size) {
      // Whole pieces with nothing held before them go on from the window
      // where they stand: the same pieces, without the copy. The CRC takes
      // them in one step before the sink sees the first.
      std::uint32_t whole = count - count % output_buffer_size;
      take_crc(output_state, from, whole);
      for (std::uint32_t done = 0; done < whole; done += output_buffer_size)
        sink_piece(output_state, from + done, output_buffer_size, static_cast<int>(slot));
      from += whole;
      count -= whole;
      continue;
    }
    // With 2000 bytes held and 5000 arriving, 48 complete the buffer and flush it, 4096 then go
    // directly from the window, and the last 856 are copied and held.
    std::uint32_t chunk = output_buffer_size - output_state.output_fill;
    if (chunk > count)
      chunk = count;
    std::memcpy(output_state.output_buffer + output_state.output_fill, from, chunk);
    output_state.output_fill = static_cast<std::uint16_t>(output_state.output_fill + chunk);
    if (output_state.output_fill == output_buffer_size)
      flush_output(output_state);
    from += chunk;
    count -= chunk;
  }
}

int flush_output(OutputState &output_state) {
  std::uint16_t fill = output_state.output_fill;
  if (fill == 0)
    return 0;
  // Only bytes behind the settled mark go through the CRC here, while the sink gets the whole
  // buffer from its start.
  settle_output_crc(output_state);
  sink_piece(output_state, output_state.output_buffer, fill, -1);
  output_state.output_fill = 0;
  // The mark must fall back with the fill, or the next piece's first bytes would miss the CRC.
  output_state.crc_settled = 0;
  return 0;
}

void settle_output_crc(OutputState &output_state) {
  std::uint16_t settled = output_state.crc_settled;
  take_crc(output_state, output_state.output_buffer + settled,
           static_cast<std::uint32_t>(output_state.output_fill - settled));
  // Moving the mark makes a repeated call harmless: with 700 held and 500 settled this call takes
  // 200 bytes, the next takes none.
  output_state.crc_settled = output_state.output_fill;
}

namespace {

void deliver_to_output(void *context, const std::uint8_t *window, std::uint32_t count,
                       unsigned slot) {
  deliver_window(*static_cast<OutputState *>(context), window, count, slot);
}

} // namespace

WindowSink output_window_sink(OutputState &output_state) {
  WindowSink sink;
  // The returned sink keeps a pointer to the state, which must therefore outlive it.
  sink.context = &output_state;
  sink.deliver = deliver_to_output;
  return sink;
}
