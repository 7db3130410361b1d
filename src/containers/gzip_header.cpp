#include "containers/gzip_header.h"

#include "containers/byte_order.h"

#include "containers/crc32.h"
#include "driver/messages.h"
#include "platform/platform.h"
#include "tar/local_time.h"

GzipState gzip_state;

namespace {

// The gzip time correction: a time is shown as if the zone were the default
// one, five hours west of UTC, whatever zone "TZ" names.
constexpr std::int32_t gzip_reference_offset = default_zone_offset;

// Reads a zero-terminated field through its zero byte into `text`, keeping
// at most `keep` bytes and always leaving `text` terminated. Returns false
// when the archive ends before the zero byte.
bool read_zero_terminated(char *text, std::uint32_t keep) {
  std::uint32_t kept = 0;
  text[0] = '\0';
  for (;;) {
    int c = in_getc();
    if (c == stream_eof) {
      text[kept] = '\0';
      return false;
    }
    if (c == 0)
      break;
    if (kept < keep)
      text[kept++] = static_cast<char>(c);
  }
  text[kept] = '\0';
  return true;
}

} // namespace

const char *gzip_platform_name(std::uint8_t os_code) {
  switch (os_code) {
  case 0:
    return "MS-DOS";
  case 1:
    return "Amiga";
  case 2:
    return "VAX/VMS";
  case 3:
    return "UNIX";
  case 5:
    return "Atari";
  case 6:
    return "OS/2";
  case 7:
    return "Macintosh";
  case 10:
    return "TOPS20";
  case 11:
    return "Windows NT";
  case 15:
    return "PRIMOS";
  default:
    return nullptr;
  }
}

int read_gzip_header() {
  char name[gzip_name_keep + 1] = {};
  static char comment[gzip_comment_keep + 1];
  comment[0] = '\0';

  // A file shorter than the header leaves the missing bytes zero.
  std::uint8_t raw[gzip_header_size] = {};
  in_read(raw, gzip_header_size, 1);
  GzipHeader &h = gzip_state.header;
  h.magic = static_cast<std::uint16_t>(little_endian(raw, 2));
  h.method = raw[2];
  h.flags = raw[3];
  h.mtime = static_cast<std::int32_t>(little_endian(raw + 4, 4));
  h.extra_flags = raw[8];
  h.os_code = raw[9];

  if (h.magic != gzip_magic)
    return 1;
  crc_state.container_kind = Gzip;

  if (h.method != gzip_method_deflate) {
    con_printf("\nquellbox: error - unknown compression (%i)\n", h.method);
    return -1;
  }
  if ((h.flags & gzip_flag_multi_volume) != 0) {
    con_eprintf("\nquellbox: error - multi-volume archives not supported\n");
    return -1;
  }
  if ((h.flags & gzip_flag_extra) != 0) {
    con_eprintf("\nquellbox: error - don't know how to handle extended gzip header.\n");
    return -1;
  }
  if ((h.flags & gzip_flag_name) != 0 && !read_zero_terminated(name, gzip_name_keep)) {
    con_eprintf("\nquellbox: error - unexpected EOF\n");
    return -1;
  }
  if ((h.flags & gzip_flag_comment) != 0) {
    bool complete = read_zero_terminated(comment, gzip_comment_keep);
    con_eprintf("comments:\n%s", printable(comment).c_str());
    if (!complete) {
      con_eprintf("\nquellbox: error - unexpected EOF\n");
      return -1;
    }
  }
  if ((h.flags & gzip_flag_encrypted) != 0) {
    con_eprintf("\nquellbox: error - file is encrypted.\n");
    return -1;
  }

  std::int32_t shown = h.mtime;
  if (zone.zone_offset != gzip_reference_offset)
    shown = wrap_to_int32(std::int64_t{h.mtime} - gzip_reference_offset + zone.zone_offset);
  LocalTime local = to_local_time(shown);
  con_printf("Archive %s created %02i-%02i-%02i %02i:%02i on ", printable(name).c_str(), local.day, local.month,
             local.year, local.hour, local.minute);
  if (const char *platform = gzip_platform_name(h.os_code))
    con_printf("%s", platform);
  else
    con_printf("unknown (0x%X)", static_cast<unsigned>(h.os_code));
  con_printf(" platform\n");

  update_crc(nullptr, 0);
  return 0;
}
