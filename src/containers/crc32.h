// The running CRC-32 of the decoded stream and the trailer check.
#pragma once

#include <cstddef>
#include <cstdint>

enum ContainerKind : std::uint8_t {
  NoContainer = 0,
  Gzip = 1,
  Zip = 2,
  ZipWithDescriptor = 3,
};

struct CrcState {
  // The register before the final complement.
  std::uint32_t stream_crc = 0xFFFFFFFFu;
  // Bytes run through it since the reset, modulo 2^32 (a gzip trailer
  // stores this size too).
  std::uint32_t stream_size = 0;
  ContainerKind container_kind = NoContainer;
  // Carry-less multiplication is used where the processor has it, on
  // 64-byte registers where it has those; a test turns them off to check
  // each way against the others.
  bool carryless_allowed = true;
  bool wide_allowed = true;
  // The same for the CRC32 instructions of 64-bit ARM processors.
  bool instructions_allowed = true;
};

extern CrcState crc_state;

// With a null buffer: resets the register and the size and returns 0.
// Otherwise runs the bytes through the register, counts them and returns
// the finished CRC so far.
std::uint32_t update_crc(const std::uint8_t *buffer, std::uint32_t count);

// Finds the stored CRC-32 where container_kind says, compares, prints the
// verdict. 0 when they agree, -1 otherwise. After a decoding failure
// (`decoded` false) the stored value is still read where decoding stopped,
// but the verdict is the warning whatever it holds: bytes that happen to
// follow the point of failure must never vouch for a broken stream.
int check_stream_crc(bool decoded);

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
