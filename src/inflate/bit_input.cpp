#include "inflate/bit_input.h"

#include "common/messages.h"
#include "output/decode_thread.h"
#include "platform/platform.h"

const std::uint16_t bit_masks[max_read_bits + 1] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF,
};

int fetch_byte() {
  int c = in_getc();
  if (c == stream_eof) {
    // The archive ended inside the compressed data (or could not be read).
    catch_up_with_sink();
    ++messages.error_count;
    con_printf("\nquellbox: error - unexpected end of file.");
    abort_run();
  }
  inflate_state.fetched_byte = static_cast<std::uint16_t>(c);
  return 8;
}
