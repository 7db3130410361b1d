#include "containers/gzip_header.h"

#include "common/byte_order.h"

#include "common/local_time.h"
#include "common/messages.h"
#include "platform/platform.h"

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

namespace {

// Prints why a member header is refused, on the stream each message has.
void print_refusal(GzipRefusal why, std::uint8_t method) {
  switch (why) {
  case GzipUnknownMethod:
    con_printf("\nquellbox: error - unknown compression (%i)\n", method);
    break;
  case GzipMultiVolume:
    con_eprintf("\nquellbox: error - multi-volume archives not supported\n");
    break;
  case GzipExtraField:
    con_eprintf("\nquellbox: error - don't know how to handle extended gzip header.\n");
    break;
  case GzipEofInName:
  case GzipEofInComment:
    con_eprintf("\nquellbox: error - unexpected EOF\n");
    break;
  case GzipEncrypted:
    con_eprintf("\nquellbox: error - file is encrypted.\n");
    break;
  case GzipAccepted:
    break;
  }
}

// Reads the fixed 10 bytes of a member header into `h`. A file
// shorter than the header leaves the missing bytes zero.
void read_fixed_header(GzipHeader &h) {
  std::uint8_t raw[gzip_header_size] = {};
  in_read(raw, gzip_header_size, 1);
  h.magic = static_cast<std::uint16_t>(little_endian(raw, 2));
  h.method = raw[2];
  h.flags = raw[3];
  h.mtime = static_cast<std::int32_t>(little_endian(raw + 4, 4));
  h.extra_flags = raw[8];
  h.os_code = raw[9];
}

// Checks the method and the flags of the header read, and reads the name
// and the comment through their zero bytes. The first member's header
// shows its comment and each refusal as it comes to them; a later member's
// shows nothing.
GzipRefusal read_header_fields(const GzipHeader &h, char *name, char *comment, bool first) {
  if (h.method != gzip_method_deflate)
    return GzipUnknownMethod;
  if ((h.flags & gzip_flag_multi_volume) != 0)
    return GzipMultiVolume;
  if ((h.flags & gzip_flag_extra) != 0)
    return GzipExtraField;
  if ((h.flags & gzip_flag_name) != 0 && !read_zero_terminated(name, first ? gzip_name_keep : 0))
    return GzipEofInName;
  if ((h.flags & gzip_flag_comment) != 0) {
    bool complete = read_zero_terminated(comment, first ? gzip_comment_keep : 0);
    if (first)
      con_eprintf("comments:\n%s", printable(comment).c_str());
    if (!complete)
      return GzipEofInComment;
  }
  if ((h.flags & gzip_flag_encrypted) != 0)
    return GzipEncrypted;
  return GzipAccepted;
}

// A member's data starts: its trailer still to come.
void start_member(GzipState &gzip) {
  gzip.trailer_taken = false;
}

bool trailer_agrees(const std::uint8_t *trailer, std::uint32_t computed, std::uint32_t size) {
  return little_endian(trailer, 4) == computed && little_endian(trailer + 4, 4) == size;
}

} // namespace

HeaderResult read_gzip_header(GzipState &gzip, const ZoneState &zone) {
  char name[gzip_name_keep + 1] = {};
  char comment[gzip_comment_keep + 1] = {};

  read_fixed_header(gzip.header);
  const GzipHeader &h = gzip.header;
  if (h.magic != gzip_magic)
    return HeaderResult::NotThisKind;

  GzipRefusal why = read_header_fields(h, name, comment, true);
  if (why != GzipAccepted) {
    print_refusal(why, h.method);
    return HeaderResult::Refused;
  }

  std::int32_t shown = h.mtime;
  if (zone.zone_offset != gzip_reference_offset)
    shown = wrap_to_int32(std::int64_t{h.mtime} - gzip_reference_offset + zone.zone_offset);
  LocalTime local = to_local_time(zone, shown);
  con_printf("Archive %s created %02i-%02i-%02i %02i:%02i on ", printable(name).c_str(), local.day,
             local.month, local.year, local.hour, local.minute);
  if (const char *platform = gzip_platform_name(h.os_code))
    con_printf("%s", platform);
  else
    con_printf("unknown (0x%X)", static_cast<unsigned>(h.os_code));
  con_printf(" platform\n");

  gzip.members_agree = true;
  gzip.later_refusal = GzipAccepted;
  start_member(gzip);
  return HeaderResult::Accepted;
}

HeaderResult read_next_gzip_member(GzipState &gzip, std::uint32_t computed, std::uint32_t size) {
  // The trailer and the magic of a header that may follow it.
  std::uint8_t ahead[gzip_trailer_size + 2] = {};
  std::size_t got = in_read(ahead, 1, sizeof ahead);
  if (got < sizeof ahead || little_endian(ahead + gzip_trailer_size, 2) != gzip_magic) {
    // Not a member: whatever follows the trailer is passed over.
    in_seek(-static_cast<long long>(got), true);
    return HeaderResult::NotThisKind;
  }
  if (!trailer_agrees(ahead, computed, size))
    gzip.members_agree = false;

  // The rest of the fixed header, after the magic read above.
  in_seek(-2, true);
  read_fixed_header(gzip.header);
  char unkept[1];
  GzipRefusal why = read_header_fields(gzip.header, unkept, unkept, false);
  if (why != GzipAccepted) {
    gzip.later_refusal = why;
    gzip.members_agree = false;
    gzip.trailer_taken = true;
    return HeaderResult::Refused;
  }
  start_member(gzip);
  return HeaderResult::Accepted;
}

void report_gzip_refusal(const GzipState &gzip) {
  if (gzip.later_refusal != GzipAccepted)
    print_refusal(gzip.later_refusal, gzip.header.method);
}

bool gzip_members_agree(const GzipState &gzip, std::uint32_t computed, std::uint32_t size) {
  if (gzip.trailer_taken)
    return gzip.members_agree;
  // Bytes that do not arrive count as zero.
  std::uint8_t trailer[gzip_trailer_size] = {};
  if (in_read(trailer, 1, gzip_trailer_size) < gzip_trailer_size) {
    in_seek(-static_cast<long long>(gzip_trailer_size), true);
    std::uint8_t again[gzip_trailer_size] = {};
    if (in_read(again, 1, gzip_trailer_size) < gzip_trailer_size)
      con_printf("\nquellbox: error - can't read stored crc.\n");
    for (std::size_t i = 0; i < gzip_trailer_size; ++i)
      trailer[i] = again[i];
  }
  return trailer_agrees(trailer, computed, size) && gzip.members_agree;
}
