// Finding where a Deflate block starts in the middle of a stream, without
// decoding what comes before: the parallel engine's way into a stretch.
//
// Candidates are headers of blocks that are not the final one: dynamic-code
// blocks whose code lengths pass every check the decoder makes (see
// read_dynamic_header), and stored blocks whose LEN and NLEN agree, with the
// bits before them up to the byte boundary zero (as every encoder writes
// them; a stored block with other bits there is left to the ordinary
// decoder). Fixed-code blocks are not guessed: nearly any bits decode as
// one. Nor is a final block: false starts in stored data often look like
// one, and a stretch whose only start is the final block is left to the
// ordinary decoder. A candidate is only a guess; the caller decodes from it
// to learn whether it holds.
//
// The cheap tests of the header's first 13 bits are made for 56 positions
// at once, bit-parallel; only the positions that pass them are checked
// further.
#pragma once

#include <cstddef>
#include <cstdint>

enum class BlockKind : std::uint8_t { None, Dynamic, Stored };

struct BlockCandidate {
  std::uint64_t bit; // where its 3 header bits start
  BlockKind kind;
};

// The first candidate at a bit in [from_bit, to_bit) of `data` (size bytes
// and marker_input_padding readable bytes after them), or kind None.
BlockCandidate find_block_start(const std::uint8_t *data, std::size_t size, std::uint64_t from_bit,
                                std::uint64_t to_bit);

// The byte where a stored block whose header starts at `bit` has its LEN
// field. Stored block headers at different bits that share it (and the
// final-block flag) decode alike.
inline std::uint64_t stored_length_byte(std::uint64_t bit) {
  return (bit + 3 + 7) / 8;
}
