// The PKZIP local file header front end.
#pragma once

#include <cstdint>

struct ZipLocalHeader {
  std::uint8_t bytes[30] = {};
};

struct ZipState {
  ZipLocalHeader header;
};

extern ZipState zip_state;

// 0 accepted (stream at the compressed data), 1 not ZIP, -1 refused.
int read_zip_header();

// The CRC-32 field of the local header (bytes 14 to 17).
std::uint32_t zip_header_crc();
