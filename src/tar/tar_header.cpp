#include "tar/tar_header.h"

#include <cstring>

#include "common/local_time.h"
#include "common/messages.h"
#include "fileout/prompts.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t tar_chksum_width = 8;
constexpr std::uint32_t tar_size_width = 12;
// The checksum counts its own eight bytes as blanks.
constexpr std::uint32_t chksum_blanks_sum = tar_chksum_width * ' ';
// GNU tar marks a size too large for octal text with this first byte; the
// other bytes of the field then hold the size as a big-endian number.
constexpr std::uint8_t base256_marker = 0x80;

// The tar time correction: two fixed zone shifts, one for the default zone
// (five hours west of UTC).
constexpr std::int32_t tar_default_zone = 18000;
constexpr std::int64_t default_zone_shift = 10800;
constexpr std::int64_t other_zone_shift = 25200;

constexpr int key_enter = 13;

bool is_octal_blank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A text field: its bytes up to the first zero byte, or all of them.
std::string field_text(const std::uint8_t *block, std::uint32_t offset, std::uint32_t width) {
  const char *field = reinterpret_cast<const char *>(block + offset);
  std::size_t length = 0;
  while (length < width && field[length] != '\0')
    ++length;
  return std::string(field, length);
}

void print_choice() {
  con_printf(" (Y/N/A/Q) A\b");
}

} // namespace

std::optional<std::uint64_t> parse_octal_field(const std::uint8_t *block, std::uint32_t offset) {
  std::uint32_t i = offset;
  while (i < tar_block_size && is_octal_blank(block[i]))
    ++i;
  if (i >= tar_block_size || block[i] < '0' || block[i] > '7')
    return std::nullopt;
  // The field's width does not bound the digits; only the block's end does.
  std::uint64_t value = 0;
  while (i < tar_block_size && block[i] >= '0' && block[i] <= '7') {
    value = (value << 3) | static_cast<std::uint64_t>(block[i] - '0');
    ++i;
  }
  return value;
}

std::optional<std::uint64_t> parse_number_field(const std::uint8_t *block, std::uint32_t offset,
                                                std::uint32_t width) {
  const std::uint8_t *field = block + offset;
  if (field[0] == base256_marker) {
    std::uint64_t value = 0;
    for (std::uint32_t i = 1; i < width; ++i) {
      if (value >> 56 != 0)
        return std::nullopt; // more than 64 bits
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::uint32_t i = 0;
  while (i < width && is_octal_blank(field[i]))
    ++i;
  if (i >= width || field[i] < '0' || field[i] > '7')
    return std::nullopt;
  std::uint64_t value = 0;
  while (i < width && field[i] >= '0' && field[i] <= '7') {
    if (value >> 61 != 0)
      return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    ++i;
  }
  return value;
}

bool is_posix_ustar(const std::uint8_t *block) {
  static constexpr std::uint8_t magic_and_version[8] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
  return std::memcmp(block + tar_magic_offset, magic_and_version, sizeof magic_and_version) == 0;
}

std::string header_member_name(const std::uint8_t *block) {
  std::string name = field_text(block, tar_name_offset, tar_name_width);
  if (is_posix_ustar(block)) {
    std::string prefix = field_text(block, tar_prefix_offset, tar_prefix_width);
    if (!prefix.empty())
      return prefix + "/" + name;
  }
  return name;
}

std::string header_link_name(const std::uint8_t *block) {
  return field_text(block, tar_linkname_offset, tar_linkname_width);
}

std::optional<std::uint64_t> parse_base256_size(const std::uint8_t *block) {
  if (block[tar_size_offset] != base256_marker)
    return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint32_t i = 1; i < tar_size_width; ++i)
    value = (value << 8) | block[tar_size_offset + i];
  return value;
}

std::optional<std::uint64_t> parse_size_field(const std::uint8_t *block) {
  if (block[tar_size_offset] != base256_marker)
    return parse_octal_field(block, tar_size_offset);
  return parse_base256_size(block);
}

bool check_tar_header(const std::uint8_t *block, std::uint32_t stored_checksum) {
  // The whole block, then the checksum field taken back out (it counts
  // as blanks): a plain sum the compiler can do many bytes at a time.
  // Old tar programs summed the bytes as signed chars, so that each byte
  // from 0x80 up counted 256 less; their headers are as sound as any, and
  // either sum is taken.
  std::uint32_t sum = chksum_blanks_sum;
  std::uint32_t high_bytes = 0;
  for (std::uint32_t i = 0; i < tar_block_size; ++i) {
    sum += block[i];
    high_bytes += block[i] >> 7;
  }
  for (std::uint32_t i = tar_chksum_offset; i < tar_chksum_offset + tar_chksum_width; ++i) {
    sum -= block[i];
    high_bytes -= block[i] >> 7;
  }
  std::uint32_t signed_sum = sum - 256 * high_bytes; // wraps like a negative 32-bit sum
  return sum == stored_checksum || signed_sum == stored_checksum;
}

bool check_tar_header(const std::uint8_t *block, std::uint32_t stored_checksum,
                      PromptState &prompts) {
  if (check_tar_header(block, stored_checksum))
    return true;
  char sticky = prompts.bad_header_answer;
  if (sticky == 'a' || sticky == 'A' || sticky == key_enter)
    return false;

  con_printf("\nquellbox: warning - possibly invalid tar archive, skip to next block");
  print_choice();
  for (;;) {
    int key = read_key_echoed();
    prompts.bad_header_answer = static_cast<char>(key);
    switch (key) {
    case 'y':
    case 'Y':
      return false;
    case 'n':
    case 'N':
      return true;
    case 'a':
    case 'A':
    case key_enter:
      con_printf("\nquellbox: searching for valid tar header ...");
      return false;
    case 'q':
    case 'Q':
      abort_run();
    default:
      con_printf("\nYes, No, Always or Quit\a");
      print_choice();
      break;
    }
  }
}

std::int32_t correct_tar_mtime(const ZoneState &zone, std::int32_t mtime) {
  std::int64_t corrected = zone.zone_offset == tar_default_zone
                               ? std::int64_t{mtime} - default_zone_shift
                               : std::int64_t{mtime} + zone.zone_offset - other_zone_shift;
  // Wraps like the 32-bit arithmetic the time value lives in.
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(corrected)));
}
