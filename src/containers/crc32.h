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
  ContainerKind container_kind = NoContainer;
};

extern CrcState crc_state;

// With a null buffer: resets the register and returns 0. Otherwise runs the
// bytes through the register and returns the finished CRC so far.
std::uint32_t update_crc(const std::uint8_t *buffer, std::uint32_t count);

// Finds the stored CRC-32 where container_kind says, compares, prints the
// verdict. 0 when they agree, -1 otherwise.
int check_stream_crc();
