// One tar header block: field decoding, the checksum test and the recovery
// prompt, and the tar time correction.
#pragma once

#include <cstdint>
#include <optional>

constexpr std::uint32_t tar_block_size = 512;

// Field offsets within the 512-byte block (POSIX ustar layout).
constexpr std::uint32_t tar_name_offset = 0;
constexpr std::uint32_t tar_name_width = 100;
constexpr std::uint32_t tar_size_offset = 124;
constexpr std::uint32_t tar_mtime_offset = 136;
constexpr std::uint32_t tar_chksum_offset = 148;
constexpr std::uint32_t tar_typeflag_offset = 156;

struct TarHeader {
  std::uint8_t block[tar_block_size] = {};
};

// The octal text at `offset`, or no value. Digits may run on past the
// field; the value keeps its low 64 bits.
std::optional<std::uint64_t> parse_octal_field(const std::uint8_t *block, std::uint32_t offset);

// The size field: octal text, or the base-256 form (first byte 0x80) that
// GNU tar writes for large members.
std::optional<std::uint64_t> parse_size_field(const std::uint8_t *block);

// 1 take the block as a header, 0 pass it over. Asks the user when
// prompt_allowed is 1 and the sum does not match; Quit does not return.
int check_tar_header(const std::uint8_t *block, std::uint32_t stored_checksum, int prompt_allowed);

// The time handed to to_local_time for a member.
std::int32_t correct_tar_mtime(std::int32_t mtime);
