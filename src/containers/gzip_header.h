// The gzip member header front end.
#pragma once

#include <cstdint>

#include "common/local_time.h"
#include "containers/header_result.h"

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

// The trailer after each member's Deflate data: CRC-32, then the size of
// the member's data modulo 2^32, both little-endian.
constexpr std::uint32_t gzip_trailer_size = 8;

// Why a member header is refused.
enum GzipRefusal : std::uint8_t {
  GzipAccepted = 0,
  GzipUnknownMethod,
  GzipMultiVolume,
  GzipExtraField,
  GzipEofInName,
  GzipEofInComment,
  GzipEncrypted,
};

struct GzipState {
  GzipHeader header;
  // A gzip file may hold several members one after another, their data
  // one stream. Whether every trailer read so far, before a later member's
  // header, stored the CRC-32 and size of its member's bytes, and no later
  // header was refused.
  bool members_agree = true;
  // The last member's trailer was read before a later header was refused:
  // the final check has no trailer left to read.
  bool trailer_taken = false;
  // A later member's refused header, reported after the data before it has
  // reached its sink.
  GzipRefusal later_refusal = GzipAccepted;
};

// Reads the first member header (the stream then stands at its Deflate data)
// and shows its time in `zone`.
HeaderResult read_gzip_header(GzipState &gzip, const ZoneState &zone);

// At the end of a member's Deflate data, given the finished CRC and the
// size of every byte the member delivered: when the trailer is followed by a
// further member's header, checks the trailer against them, reads that
// header (printing nothing) and gives Accepted with the stream at the new
// member's Deflate data (whose CRC the caller starts afresh). NotThisKind
// when no header follows: the stream is left at the trailer for
// gzip_members_agree. Refused when the header is refused: kept for
// report_gzip_refusal, and the members no longer agree.
HeaderResult read_next_gzip_member(GzipState &gzip, std::uint32_t computed, std::uint32_t size);

// Prints the refusal of a later member's header, if there was one.
void report_gzip_refusal(const GzipState &gzip);

// The final check of a gzip file: reads the last member's trailer where the
// stream stands (when no later header was refused) and compares it with the
// finished CRC and size of that member's bytes. When the first read meets
// the end of the file, the last 8 bytes of the file are taken instead. True
// when that trailer and every earlier one agree.
bool gzip_members_agree(const GzipState &gzip, std::uint32_t computed, std::uint32_t size);

// The platform name of a gzip os_code, or nullptr for one without a name.
const char *gzip_platform_name(std::uint8_t os_code);
