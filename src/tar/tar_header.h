// One tar header block: field decoding, the checksum test and the recovery
// prompt, and the tar time correction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/local_time.h"
#include "fileout/prompts.h"

constexpr std::uint32_t tar_block_size = 512;

// Field offsets within the 512-byte block (POSIX ustar layout).
constexpr std::uint32_t tar_name_offset = 0;
constexpr std::uint32_t tar_name_width = 100;
constexpr std::uint32_t tar_size_offset = 124;
constexpr std::uint32_t tar_mtime_offset = 136;
constexpr std::uint32_t tar_chksum_offset = 148;
constexpr std::uint32_t tar_typeflag_offset = 156;
constexpr std::uint32_t tar_linkname_offset = 157;
constexpr std::uint32_t tar_linkname_width = 100;
constexpr std::uint32_t tar_magic_offset = 257;
constexpr std::uint32_t tar_prefix_offset = 345;
constexpr std::uint32_t tar_prefix_width = 155;

// Type flags the streams tell apart. Every other value is a regular file.
constexpr std::uint8_t typeflag_hard_link = '1';
constexpr std::uint8_t typeflag_symbolic_link = '2';
constexpr std::uint8_t typeflag_character_device = '3';
constexpr std::uint8_t typeflag_block_device = '4';
constexpr std::uint8_t typeflag_directory = '5';
constexpr std::uint8_t typeflag_fifo = '6';
constexpr std::uint8_t typeflag_gnu_long_name = 'L';    // data: the next member's name
constexpr std::uint8_t typeflag_gnu_long_link = 'K';    // data: the next member's link name
constexpr std::uint8_t typeflag_pax_extended = 'x';     // data: records for the next member
constexpr std::uint8_t typeflag_pax_global = 'g';       // data: records for the whole archive
constexpr std::uint8_t typeflag_solaris_extended = 'X'; // Solaris tar's name for 'x'
constexpr std::uint8_t typeflag_gnu_sparse = 'S';       // old GNU sparse file

struct TarHeader {
  std::uint8_t block[tar_block_size] = {};
};

// The octal text at `offset`, or no value. Digits may run on past the
// field; the value keeps its low 64 bits.
std::optional<std::uint64_t> parse_octal_field(const std::uint8_t *block, std::uint32_t offset);

// The size field: octal text, or the base-256 form (first byte 0x80) that
// GNU tar writes for large members.
std::optional<std::uint64_t> parse_size_field(const std::uint8_t *block);

// The size field's base-256 form (first byte 0x80), or no value when the
// field is not in that form.
std::optional<std::uint64_t> parse_base256_size(const std::uint8_t *block);

// A number field bounded by its width: octal text (leading blanks, digits
// up to the first other byte), or the base-256 form (first byte 0x80, the
// rest big-endian). No value when the field holds neither, or the number
// does not fit in 64 bits.
std::optional<std::uint64_t> parse_number_field(const std::uint8_t *block, std::uint32_t offset,
                                                std::uint32_t width);

// True when the block is a POSIX ustar header (magic "ustar\0", version
// "00"), whose name may be continued in front by the prefix field. The old
// GNU header ("ustar  \0") keeps other fields in those bytes.
bool is_posix_ustar(const std::uint8_t *block);

// The member name the header itself gives: the ustar prefix, "/" and the
// name field (each up to its first zero byte or its whole width); the name
// field alone when there is no prefix.
std::string header_member_name(const std::uint8_t *block);
// The link name field, up to its first zero byte or its whole width.
std::string header_link_name(const std::uint8_t *block);

// True: take the block as a header (its sum is the stored one, unsigned or
// signed); false: pass it over.
bool check_tar_header(const std::uint8_t *block, std::uint32_t stored_checksum);
// The same, but a block whose sum does not match is asked about (the
// answer kept in `prompts`), unless an earlier answer stands for every
// block; Quit does not return.
bool check_tar_header(const std::uint8_t *block, std::uint32_t stored_checksum,
                      PromptState &prompts);

// The time handed to to_local_time for a member, in the run's `zone`.
std::int32_t correct_tar_mtime(const ZoneState &zone, std::int32_t mtime);
