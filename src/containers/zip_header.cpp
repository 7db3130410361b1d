#include "containers/zip_header.h"

#include "common/byte_order.h"
#include "common/messages.h"
#include "containers/gzip_header.h"
#include "platform/platform.h"

namespace {

std::uint16_t little_endian16(const std::uint8_t *bytes) {
  return static_cast<std::uint16_t>(little_endian(bytes, 2));
}

// Reads a field of `length` bytes, keeping the first `keep` of them in
// `buffer` and reading past the rest in pieces, so that the stream ends up
// behind the whole field. Stops early at the end of the file.
void read_field(std::uint8_t *buffer, std::uint32_t keep, std::uint32_t length) {
  std::uint32_t kept = length < keep ? length : keep;
  if (kept > 0 && in_read(buffer, 1, kept) < kept)
    return;
  std::uint8_t scratch[zip_field_buffer_size];
  std::uint32_t left = length - kept;
  while (left > 0) {
    std::uint32_t piece = left < sizeof scratch ? left : static_cast<std::uint32_t>(sizeof scratch);
    if (in_read(scratch, 1, piece) < piece)
      return;
    left -= piece;
  }
}

void print_method_refusal(std::uint16_t method) {
  con_printf("\nquellbox: error - ");
  switch (method) {
  case 0:
    con_printf("unstore");
    break;
  case 1:
    con_printf("unshrink");
    break;
  case 2:
  case 3:
  case 4:
  case 5:
    con_printf("unreduce");
    break;
  case 6:
    con_printf("exploding");
    break;
  case 7:
    con_printf("untokenizing");
    break;
  default:
    // Shown as a signed 16-bit number: 65535 reads -1.
    con_printf("zip compression type %i", static_cast<int>(static_cast<std::int16_t>(method)));
    break;
  }
  con_printf(" not supported, use unzip to extract\n");
}

} // namespace

// The ZIP host table is the gzip one with two more systems named.
const char *zip_host_name(std::uint8_t code) {
  if (code == 8)
    return "Z-System";
  if (code == 9)
    return "CP/M";
  return gzip_platform_name(code);
}

std::uint32_t zip_header_crc(const ZipState &zip) {
  return zip.header.crc32;
}

HeaderResult read_zip_header(ZipState &zip) {
  // A file shorter than the header leaves the missing bytes zero.
  std::uint8_t raw[zip_local_header_size] = {};
  in_read(raw, zip_local_header_size, 1);
  ZipLocalHeader &h = zip.header;
  h.signature = little_endian(raw, 4);
  h.version_needed = raw[4];
  h.host_system = raw[5];
  h.flags = little_endian16(raw + 6);
  h.method = little_endian16(raw + 8);
  h.mod_time = little_endian16(raw + 10);
  h.mod_date = little_endian16(raw + 12);
  h.crc32 = little_endian(raw + 14, 4);
  h.compressed_size = little_endian(raw + 18, 4);
  h.uncompressed_size = little_endian(raw + 22, 4);
  h.name_length = little_endian16(raw + 26);
  h.extra_length = little_endian16(raw + 28);

  if (h.signature != zip_local_signature)
    return HeaderResult::NotThisKind;
  // Encryption is refused before the method is looked at.
  if ((h.flags & zip_flag_encrypted) != 0) {
    con_eprintf("\nquellbox: error - zip file is encrypted.\n");
    return HeaderResult::Refused;
  }
  if (h.method != zip_method_deflate) {
    print_method_refusal(h.method);
    return HeaderResult::Refused;
  }

  // The compressed data begins right behind the name and the extra field.
  std::uint8_t name[zip_field_buffer_size] = {};
  std::uint8_t extra[zip_field_buffer_size] = {};
  read_field(name, zip_field_buffer_size - 1, h.name_length);
  read_field(extra, zip_field_buffer_size, h.extra_length);

  con_printf("ZIP Archive containing %s created on ",
             printable(reinterpret_cast<const char *>(name)).c_str());
  if (const char *host = zip_host_name(h.host_system))
    con_printf("%s", host);
  else
    con_printf("unknown (0x%X)", static_cast<unsigned>(h.host_system));
  con_printf(" platform");
  bool descriptor = (h.flags & zip_flag_descriptor) != 0;
  if (descriptor)
    con_printf(" (Tar-style)");
  con_printf("\n");
  // The double space after the dash is the message as users' scripts know it.
  if (descriptor)
    con_printf("\nquellbox: warning -  %u bytes extra field ignored\n",
               static_cast<unsigned>(h.extra_length));
  return HeaderResult::Accepted;
}

bool zip_has_descriptor(const ZipState &zip) {
  return (zip.header.flags & zip_flag_descriptor) != 0;
}

bool zip_stored_crc_agrees(const ZipState &zip, std::uint32_t computed) {
  if (!zip_has_descriptor(zip))
    return zip_header_crc(zip) == computed;
  // Signature, CRC-32, compressed size, uncompressed size; the signature
  // is optional, and without it the CRC comes first. Bytes that do not
  // arrive count as zero.
  std::uint8_t descriptor[zip_descriptor_size] = {};
  in_read(descriptor, zip_descriptor_size, 1);
  std::uint32_t first = little_endian(descriptor, 4);
  if (first == computed)
    return true;
  // A CRC that happens to equal the signature value cannot be told from
  // the signature: either reading counts.
  return first == zip_descriptor_signature && little_endian(descriptor + 4, 4) == computed;
}
