// The gzip member header front end.
#pragma once

#include <cstdint>

struct GzipHeader {
  std::uint8_t bytes[10] = {};
};

struct GzipState {
  GzipHeader header;
};

extern GzipState gzip_state;

// 0 accepted (stream at the Deflate data), 1 not gzip, -1 gzip refused.
int read_gzip_header();
