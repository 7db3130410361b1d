// CRC-32 of ISO 3309 / ITU-T V.42, as gzip and ZIP store it.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC register before any byte, and the finished CRC of a register.
constexpr std::uint32_t crc_start = 0xFFFFFFFFu;
constexpr std::uint32_t finish_crc(std::uint32_t crc_register) {
  return crc_register ^ 0xFFFFFFFFu;
}

// Runs `count` bytes through the register `crc_register` (crc_start for a
// fresh CRC, or the value an earlier call returned, for more bytes of the
// same data) and returns the new register. It holds no state of its own:
// any number of CRCs may be run at once.
std::uint32_t update_crc(std::uint32_t crc_register, const std::uint8_t *buffer, std::size_t count);

// Which ways of computing update_crc may be taken where the processor has
// them: carry-less multiplication, on 64-byte registers where it has those,
// and the CRC32 instructions of 64-bit ARM processors. A test turns them off
// to check each way against the others; every way gives the same value.
// Only the test build (QUELLBOX_TEST_FAKE, see platform/fake.h) has the
// switches: the program always takes every way it has.
struct CrcPaths {
  bool carryless_allowed = true;
  bool wide_allowed = true;
  bool instructions_allowed = true;
};

extern CrcPaths crc_paths;

// x^n mod P for the CRC polynomial P, in the register's bit order (bit 31 is
// x^0, bit 0 is x^31). The folding constants of the carry-less method are
// such powers; exposed so that a test can check them.
constexpr std::uint32_t crc_x_power(unsigned n) {
  std::uint32_t r = 0x80000000u; // x^0
  for (unsigned i = 0; i < n; ++i)
    r = (r >> 1) ^ ((r & 1u) != 0 ? 0xEDB88320u : 0u); // times x, reduced
  return r;
}

// True when update_crc takes the carry-less path on this processor.
bool crc_carryless_available();

// True when update_crc takes the processor's CRC32 instructions (64-bit
// ARM processors that have them).
bool crc_instructions_available();
