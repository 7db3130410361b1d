/*
 * Backs the bit readers with masks and refills, unwinding when input runs out.
 */
#include "inflate/bit_input.h"

const std::uint16_t bit_masks[max_read_bits + 1] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF,
};

bool refill_source(ByteSource &input) {
  // Without a callback, the bytes already held are all.
  return input.refill != nullptr && input.refill(input);
}

void refill_or_end(ByteSource &input) {
  if (!refill_source(input))
    throw InputEnded{};
}
