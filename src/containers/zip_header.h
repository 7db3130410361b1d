// The PKZIP local file header front end.
#pragma once

#include <cstdint>

#include "containers/header_result.h"

// The local file header at the start of the archive, decoded from its 30
// little-endian bytes.
struct ZipLocalHeader {
  std::uint32_t signature = 0;
  std::uint8_t version_needed = 0;
  std::uint8_t host_system = 0; // high byte of "version needed to extract"
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
};

constexpr std::uint32_t zip_local_header_size = 30;
constexpr std::uint32_t zip_local_signature = 0x04034B50;
constexpr std::uint16_t zip_method_deflate = 8;
constexpr std::uint16_t zip_flag_encrypted = 0x0001;
// CRC and sizes follow the data in a descriptor (a streamed entry).
constexpr std::uint16_t zip_flag_descriptor = 0x0008;

// Bytes of the name and of the extra field kept; the rest is read past.
// The name stays zero-terminated within its 260-byte buffer.
constexpr std::uint32_t zip_field_buffer_size = 260;

struct ZipState {
  ZipLocalHeader header;
};

// Reads the local header (the stream then stands at the compressed data).
HeaderResult read_zip_header(ZipState &zip);

// The CRC-32 field of the local header (bytes 14 to 17).
std::uint32_t zip_header_crc(const ZipState &zip);

// The entry's CRC and sizes follow its data in a descriptor (flag bit 3).
bool zip_has_descriptor(const ZipState &zip);
constexpr std::uint32_t zip_descriptor_size = 16;
// Written before the descriptor's CRC by most writers, but optional.
constexpr std::uint32_t zip_descriptor_signature = 0x08074B50;

// After the entry's data: whether `computed`, the finished CRC of every
// byte it delivered, is the stored one: the local header's, or (with a
// descriptor) the one in the descriptor read where the stream stands,
// behind the signature or, without one, at its start.
bool zip_stored_crc_agrees(const ZipState &zip, std::uint32_t computed);

// The host system name of a "version needed" high byte, or nullptr for a
// code without a name.
const char *zip_host_name(std::uint8_t code);
