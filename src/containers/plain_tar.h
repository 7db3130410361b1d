// Uncompressed tar archives: recognised by their first header block, then
// fed to the tar streams in 8192-byte chunks.
#pragma once

#include <cstdint>

#include "output/output_stage.h"

// A multiple of the 512-byte tar block, so that no header spans two chunks.
constexpr std::uint32_t plain_tar_chunk_size = 8192;

struct PlainTarState {
  // Taken from the heap once per run and kept until the program ends.
  std::uint8_t *plain_tar_chunk = nullptr;
};

extern PlainTarState plain_tar;

// 0 plain tar (stream rewound to its start), 1 not tar.
int detect_plain_tar();
// Hands the whole file to `sink` in chunks; 0 after the whole file was fed,
// -1 when the chunk buffer cannot be had.
int feed_plain_tar(const PieceSink &sink);
