#include "output/output_stage.h"

#include <cstring>

#include "containers/crc32.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "fileout/file_create.h"
#include "inflate/inflate.h"
#include "platform/platform.h"
#include "tar/tar_stream.h"

OutputState output_state;

namespace {

// Runs one piece through the CRC and hands it to the sink of the run mode.
void pass_piece(const std::uint8_t *piece, std::uint16_t fill) {
  // The CRC covers exactly what reaches the sink, and sees it first.
  update_crc(piece, fill);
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

} // namespace

void deliver_window(std::uint32_t count) {
  const std::uint8_t *from = slide_window();
  while (count > 0) {
    if (output_state.output_fill == 0 && count >= output_buffer_size) {
      // A whole piece with nothing held before it goes on from the window
      // where it stands: the same piece, without the copy.
      pass_piece(from, output_buffer_size);
      from += output_buffer_size;
      count -= output_buffer_size;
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
  pass_piece(output_state.output_buffer, fill);
  output_state.output_fill = 0;
  return 0;
}
