#include "tar/tar_stream.h"

#include <cstring>

#include "driver/driver.h"
#include "driver/messages.h"
#include "fileout/file_create.h"
#include "platform/platform.h"
#include "tar/dos_name.h"
#include "tar/pattern_match.h"

TarStreamState tar_stream;

namespace {

constexpr std::int64_t expecting_header = -1;
constexpr std::uint8_t directory_typeflag = '5';

enum class Walk { Extract, List };

// The member name: the name field up to its first zero byte, or all of it.
std::string header_name(const TarHeader &header) {
  const char *field = reinterpret_cast<const char *>(header.block + tar_name_offset);
  std::size_t length = 0;
  while (length < tar_name_width && field[length] != '\0')
    ++length;
  return std::string(field, length);
}

bool is_directory(const TarHeader &header, const std::string &name) {
  return header.block[tar_typeflag_offset] == directory_typeflag ||
         (!name.empty() && name.back() == '/');
}

// Fields that hold no value keep what the previous block gave.
void decode_fields(TarStreamState &s) {
  if (auto size = parse_size_field(s.header.block))
    s.member_size = *size;
  if (auto mtime = parse_octal_field(s.header.block, tar_mtime_offset))
    s.member_mtime = static_cast<std::int32_t>(static_cast<std::uint32_t>(*mtime)); // low 32 bits
  if (auto chksum = parse_octal_field(s.header.block, tar_chksum_offset))
    s.member_chksum = static_cast<std::uint32_t>(*chksum);
}

// Looks for the next accepted header from chunk_pos on. False when the
// chunk has no whole block left or an end-of-archive block stands next; the
// rest of the chunk is then not looked at.
bool find_header(const std::uint8_t *chunk, std::uint32_t length) {
  TarStreamState &s = tar_stream;
  for (;;) {
    if (length - s.chunk_pos < tar_block_size)
      return false;
    std::memcpy(s.header.block, chunk + s.chunk_pos, tar_block_size);
    if (s.header.block[0] == 0)
      return false;
    decode_fields(s);
    s.chunk_pos += tar_block_size;
    if (check_tar_header(s.header.block, s.member_chksum, 1) != 0) {
      ++s.headers_accepted;
      return true;
    }
  }
}

void start_extract_member() {
  TarStreamState &s = tar_stream;
  std::string name = header_name(s.header);
  s.member_pos = 0;
  s.skip_member = 0;
  map_dos_name(name.c_str(), s.dos_name);
  s.member_stamp = pack_dos_stamp(to_local_time(correct_tar_mtime(s.member_mtime)));
  if (is_directory(s.header, name)) {
    // Directories are made whatever the filespec says.
    make_one_directory(s.dos_name);
    s.skip_member = 1;
  } else if (member_matches(name.c_str(), driver.filespec.c_str())) {
    s.skip_member = open_output_file(name, s.dos_name) != 0 ? 1 : 0;
  } else {
    con_printf(" Omitting %s ", printable(name).c_str());
    s.skip_member = 1;
  }
}

void start_list_member() {
  TarStreamState &s = tar_stream;
  std::string name = header_name(s.header);
  s.member_pos = 0;
  map_dos_name(name.c_str(), s.dos_name);
  LocalTime local = to_local_time(correct_tar_mtime(s.member_mtime));
  if (is_directory(s.header, name)) {
    if (!name.empty() && name.back() == '/')
      name.pop_back();
    con_printf(" <DIR>  %02i-%02i-%02i %02i:%02i %s\n", local.day, local.month, local.year,
               local.hour, local.minute, printable(name).c_str());
  } else if (member_matches(name.c_str(), driver.filespec.c_str())) {
    con_printf("%llu\t%02i-%02i %02i %02i:%02i %s ", static_cast<unsigned long long>(s.member_size),
               local.day, local.month, local.year, local.hour, local.minute,
               printable(name).c_str());
    if (s.dos_name != name)
      con_printf("[%s]", printable(s.dos_name).c_str());
    con_printf("\n");
  }
  con_eprintf(" Searching ...\r");
}

// Writes the member's bytes that this chunk holds, then closes the member
// when its last byte has gone by and steps over the padding of its last
// block.
void consume_data(const std::uint8_t *chunk, std::uint32_t length, Walk walk) {
  TarStreamState &s = tar_stream;
  std::uint64_t member_left = s.member_size - static_cast<std::uint64_t>(s.member_pos);
  std::uint32_t chunk_left = length - s.chunk_pos;
  std::uint32_t n = member_left < chunk_left ? static_cast<std::uint32_t>(member_left) : chunk_left;
  if (walk == Walk::Extract && s.skip_member == 0 && n != 0) {
    if (file_write(file_create.output_handle, chunk + s.chunk_pos, n) != n)
      abort_on_write_failure();
  }
  s.member_pos += n;
  s.chunk_pos += n;
  if (static_cast<std::uint64_t>(s.member_pos) != s.member_size)
    return;
  if (walk == Walk::Extract && s.skip_member == 0) {
    // Writes are buffered: a failure must show before the member is done.
    if (!file_flush(file_create.output_handle))
      abort_on_write_failure();
    file_set_dos_time(file_create.output_handle, s.member_stamp.date_word, s.member_stamp.time_word);
    file_close(file_create.output_handle);
    file_create.output_handle = -1;
  }
  s.member_pos = expecting_header;
  // May pass the end of a short last chunk; the walk stops there.
  std::uint32_t into_block = s.chunk_pos % tar_block_size;
  if (into_block != 0)
    s.chunk_pos += tar_block_size - into_block;
  if (walk == Walk::Extract)
    con_printf("OK   \n");
}

void walk_chunk(const std::uint8_t *chunk, std::uint32_t length, Walk walk) {
  TarStreamState &s = tar_stream;
  s.chunk_pos = 0;
  while (s.chunk_pos < length) {
    if (s.member_pos == expecting_header) {
      if (!find_header(chunk, length))
        return;
      if (walk == Walk::Extract)
        start_extract_member();
      else
        start_list_member();
    }
    consume_data(chunk, length, walk);
  }
}

} // namespace

int tar_extract_chunk(const std::uint8_t *chunk, std::uint32_t length) {
  walk_chunk(chunk, length, Walk::Extract);
  return 0;
}

int tar_list_chunk(const std::uint8_t *chunk, std::uint32_t length) {
  walk_chunk(chunk, length, Walk::List);
  return 0;
}

void tar_extract_finish() {
  if (tar_stream.member_pos == expecting_header)
    return;
  con_printf("\nquellbox: error - unexpected end of file.");
  ++messages.error_count;
  abort_run();
}
