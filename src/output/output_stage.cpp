#include "output/output_stage.h"

#include <cstring>

#include "containers/crc32.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "fileout/file_create.h"
#include "inflate/inflate.h"
#include "output/decode_thread.h"
#include "platform/platform.h"
#include "tar/tar_stream.h"

OutputState output_state;

namespace {

// The CRC covers exactly what reaches the sink, and has seen it first; when
// decoding runs beside the sink, the piece goes on through the ring (read
// where it stands when it lies in window slot `window_slot`, copied when
// it is the buffer's, window_slot -1).
void sink_piece(const std::uint8_t *piece, std::uint16_t fill, int window_slot) {
  if (decoding_beside_sink())
    ring_put_piece(piece, fill, window_slot);
  else
    run_sink(piece, fill);
}

void take_crc(const std::uint8_t *bytes, std::uint32_t count) {
  output_state.stream_crc = update_crc(output_state.stream_crc, bytes, count);
  output_state.stream_size += count;
}

} // namespace

void start_output_crc() {
  output_state.stream_crc = crc_start;
  output_state.stream_size = 0;
}

void run_sink(const std::uint8_t *piece, std::uint16_t fill) {
  switch (driver.run_mode) {
  case Extract:
    tar_extract_chunk(piece, fill);
    break;
  case List:
    tar_list_chunk(piece, fill);
    break;
  case Test:
    break;
  case DecompressOnly: {
    // Without an output file (skipped, or not created) nothing is written
    // and decoding goes on; a short write to an open file stops the run, so
    // that no valid CRC is reported for a file that was not written.
    int handle = file_create.output_handle;
    std::size_t stored = file_write(handle, piece, fill);
    if (handle >= 0 && stored < fill)
      abort_on_write_failure();
    break;
  }
  default:
    con_printf("\nquellbox: internal error - nothing to do.\n");
    break;
  }
}

void deliver_window(std::uint32_t count) {
  const std::uint8_t *from = slide_window();
  while (count > 0) {
    if (output_state.output_fill == 0 && count >= output_buffer_size) {
      // Whole pieces with nothing held before them go on from the window
      // where they stand: the same pieces, without the copy. The CRC takes
      // them in one step before the sink sees the first.
      std::uint32_t whole = count - count % output_buffer_size;
      take_crc(from, whole);
      for (std::uint32_t done = 0; done < whole; done += output_buffer_size)
        sink_piece(from + done, output_buffer_size, inflate_state.window_slot);
      from += whole;
      count -= whole;
      continue;
    }
    std::uint32_t chunk = output_buffer_size - output_state.output_fill;
    if (chunk > count)
      chunk = count;
    std::memcpy(output_state.output_buffer + output_state.output_fill, from, chunk);
    output_state.output_fill = static_cast<std::uint16_t>(output_state.output_fill + chunk);
    if (output_state.output_fill == output_buffer_size)
      flush_output();
    from += chunk;
    count -= chunk;
  }
}

int flush_output() {
  std::uint16_t fill = output_state.output_fill;
  if (fill == 0)
    return 0;
  settle_output_crc();
  sink_piece(output_state.output_buffer, fill, -1);
  output_state.output_fill = 0;
  output_state.crc_settled = 0;
  return 0;
}

void settle_output_crc() {
  std::uint16_t settled = output_state.crc_settled;
  take_crc(output_state.output_buffer + settled,
           static_cast<std::uint32_t>(output_state.output_fill - settled));
  output_state.crc_settled = output_state.output_fill;
}
