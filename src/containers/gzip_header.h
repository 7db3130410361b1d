// The gzip member header front end.
#pragma once

#include <cstdint>

// The fixed 10-byte part of a gzip member header, decoded from its
// little-endian bytes.
struct GzipHeader {
  std::uint16_t magic = 0;
  std::uint8_t method = 0;
  std::uint8_t flags = 0;
  std::int32_t mtime = 0;
  std::uint8_t extra_flags = 0;
  std::uint8_t os_code = 0;
};

constexpr std::uint32_t gzip_header_size = 10;
constexpr std::uint16_t gzip_magic = 0x8B1F;
constexpr std::uint8_t gzip_method_deflate = 8;

// Flag bits as this program reads them: 0x02 marks a continued
// (multi-volume) member and 0x20 an encrypted one.
constexpr std::uint8_t gzip_flag_multi_volume = 0x02;
constexpr std::uint8_t gzip_flag_extra = 0x04;
constexpr std::uint8_t gzip_flag_name = 0x08;
constexpr std::uint8_t gzip_flag_comment = 0x10;
constexpr std::uint8_t gzip_flag_encrypted = 0x20;

// The stored file name and comment are read through their zero byte,
// whatever their length; only this many bytes of each are kept for display.
constexpr std::uint32_t gzip_name_keep = 259;
constexpr std::uint32_t gzip_comment_keep = 4095;

struct GzipState {
  GzipHeader header;
};

extern GzipState gzip_state;

// 0 accepted (stream at the Deflate data), 1 not gzip, -1 gzip refused.
int read_gzip_header();

// The platform name of a gzip os_code, or nullptr for one without a name.
const char *gzip_platform_name(std::uint8_t os_code);
