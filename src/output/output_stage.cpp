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

void deliver_window(std::uint32_t count) {
  const std::uint8_t *from = slide_window();
  while (count > 0) {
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
  // The CRC covers exactly what reaches the sink, and sees it first.
  update_crc(output_state.output_buffer, fill);
  switch (driver.run_mode) {
  case Extract:
    tar_extract_chunk(output_state.output_buffer, fill);
    break;
  case List:
    tar_list_chunk(output_state.output_buffer, fill);
    break;
  case Test:
    break;
  case DecompressOnly: {
    // Without an output file (skipped, or not created) nothing is written
    // and decoding goes on; a short write to an open file stops the run, so
    // that no valid CRC is reported for a file that was not written.
    int handle = file_create.output_handle;
    std::size_t stored = file_write(handle, output_state.output_buffer, fill);
    if (handle >= 0 && stored < fill)
      abort_on_write_failure();
    break;
  }
  default:
    con_printf("\nquellbox: internal error - nothing to do.\n");
    break;
  }
  output_state.output_fill = 0;
  return 0;
}
