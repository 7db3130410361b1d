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

enum class PlainTarFound : std::uint8_t { Tar, NotTar };

// Tar when the first block is a tar header (the stream then rewound to its
// start); prints that the archive is uncompressed.
PlainTarFound detect_plain_tar();
// Hands the whole file to `sink` in chunks; false when the chunk buffer
// cannot be had (nothing fed), true after the whole file was fed.
bool feed_plain_tar(PlainTarState &plain, const PieceSink &sink);
