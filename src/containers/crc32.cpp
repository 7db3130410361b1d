#include "containers/crc32.h"

#include <array>

#include "containers/zip_header.h"
#include "driver/driver.h"
#include "platform/platform.h"

CrcState crc_state;

namespace {

// The CRC-32 of ISO 3309 / ITU-T V.42 (gzip, ZIP), reflected polynomial.
constexpr std::uint32_t crc_polynomial = 0xEDB88320u;
constexpr std::size_t gzip_trailer_size = 8;
constexpr std::size_t zip_descriptor_size = 16;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int step = 0; step < 8; ++step)
      c = (c & 1u) != 0 ? (c >> 1) ^ crc_polynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

std::uint32_t little_endian32(const std::uint8_t *bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

std::uint32_t update_crc(const std::uint8_t *buffer, std::uint32_t count) {
  if (buffer == nullptr) {
    crc_state.stream_crc = 0xFFFFFFFFu;
    return 0;
  }
  std::uint32_t c = crc_state.stream_crc;
  for (std::uint32_t i = 0; i < count; ++i)
    c = crc_table[(c ^ buffer[i]) & 0xFFu] ^ (c >> 8);
  crc_state.stream_crc = c;
  return c ^ 0xFFFFFFFFu;
}

int check_stream_crc() {
  std::uint32_t computed = crc_state.stream_crc ^ 0xFFFFFFFFu;
  std::uint32_t stored = 0;
  switch (crc_state.container_kind) {
  case Gzip: {
    // The trailer follows the Deflate data: CRC-32, then the size. When the
    // first read meets the end of the file, the last 8 bytes of the file are
    // taken instead. Bytes that do not arrive count as zero.
    std::uint8_t trailer[gzip_trailer_size] = {};
    if (in_read(trailer, 1, gzip_trailer_size) < gzip_trailer_size) {
      in_seek(-static_cast<long long>(gzip_trailer_size), true);
      std::uint8_t again[gzip_trailer_size] = {};
      if (in_read(again, 1, gzip_trailer_size) < gzip_trailer_size)
        con_printf("\nquellbox: error - can't read stored crc.\n");
      for (std::size_t i = 0; i < gzip_trailer_size; ++i)
        trailer[i] = again[i];
    }
    stored = little_endian32(trailer);
    break;
  }
  case Zip:
    stored = zip_header_crc();
    break;
  case ZipWithDescriptor: {
    // Signature, CRC-32, compressed size, uncompressed size. Bytes that do
    // not arrive count as zero.
    std::uint8_t descriptor[zip_descriptor_size] = {};
    in_read(descriptor, zip_descriptor_size, 1);
    stored = little_endian32(descriptor + 4);
    break;
  }
  default:
    con_printf("\nquellbox: internal error - cannot locate crc32\n");
    return -1;
  }
  if (computed != stored) {
    con_printf("\nquellbox: warning - broken file(s), crc32 error!\n");
    return -1;
  }
  if (driver.run_mode == Test)
    con_printf("\rArchive has valid crc32.\n");
  return 0;
}
