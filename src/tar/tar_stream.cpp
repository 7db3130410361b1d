#include "tar/tar_stream.h"

#include <cstring>
#include <utility>

#include "common/messages.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "platform/platform.h"
#include "tar/dos_name.h"
#include "tar/pattern_match.h"
#include "tar/tar_listing.h"

namespace {

constexpr std::int64_t expecting_header = -1;

// What a walk does with each member that is no metadata: begin it once its
// header (and sparse map) is read, take the bytes of its data as they come,
// and end it after its last byte. Extraction and listing are the two.
struct Walker;
struct MemberActions {
  void (*begin)(const Walker &w);
  void (*data)(const Walker &w, const std::uint8_t *bytes, std::uint32_t n);
  void (*end)(const Walker &w);
};

// The parts of the run, and the actions that say what this walk is.
struct Walker : TarWalkParts {
  const MemberActions &actions;
};

std::uint64_t round_up_to_block(std::uint64_t n) {
  return (n + tar_block_size - 1) / tar_block_size * tar_block_size;
}

// Fields that hold no value keep what the previous block gave. Octal size
// digits count from every block, also one then passed over; the base-256
// form, which only a damaged block or a sound header may hold, only from a
// header that is taken (take_size_field).
void decode_fields(TarStreamState &s) {
  if (!parse_base256_size(s.header.block)) {
    if (auto size = parse_octal_field(s.header.block, tar_size_offset))
      s.size_field = *size;
  }
  if (auto mtime = parse_octal_field(s.header.block, tar_mtime_offset))
    s.member_mtime = static_cast<std::int32_t>(static_cast<std::uint32_t>(*mtime)); // low 32 bits
  if (auto chksum = parse_octal_field(s.header.block, tar_chksum_offset))
    s.member_chksum = static_cast<std::uint32_t>(*chksum);
}

// Looks for the next accepted header from chunk_pos on. False when the
// chunk has no whole block left or an end-of-archive block stands next; the
// rest of the chunk is then not looked at.
bool find_header(const TarWalkParts &w, const std::uint8_t *chunk, std::uint32_t length) {
  TarStreamState &s = w.stream;
  for (;;) {
    if (length - s.chunk_pos < tar_block_size)
      return false;
    std::memcpy(s.header.block, chunk + s.chunk_pos, tar_block_size);
    if (s.header.block[0] == 0)
      return false;
    decode_fields(s);
    s.chunk_pos += tar_block_size;
    if (check_tar_header(s.header.block, s.member_chksum, w.prompts)) {
      if (auto size = parse_base256_size(s.header.block))
        s.size_field = *size;
      s.member_size = s.size_field;
      ++s.headers_accepted;
      return true;
    }
  }
}

// The size the listing shows: a sparse file's real size, otherwise the
// bytes the archive holds for it.
std::uint64_t shown_size(const TarStreamState &s) {
  if (s.sparse.active)
    return s.sparse.map.real_size;
  return s.member_size - s.sparse.map_bytes;
}

// A hard link is made from the file it names, when that file was made in
// this run and still holds its data: as another name of that file where the
// file system makes hard links, else as a copy; otherwise it stays empty.
// The source is opened, and checked to be the very file that this run made,
// before the link's own name is looked at, which may stand for that same
// file (spelled otherwise, or mapped onto the same DOS name). It stays open
// until the link is made, so that nothing done at a prompt meanwhile can
// change what the link gets.
struct LinkSource {
  int handle = -1; // open for reading
  std::string name;
  FileIdentity identity;
  LinkSource() = default;
  LinkSource(const LinkSource &) = delete;
  LinkSource &operator=(const LinkSource &) = delete;
  // Also when a failed write or Quit stops the run (tests see it unwind).
  ~LinkSource() { close(); }
  void close() {
    if (handle >= 0)
      file_close_read(handle);
    handle = -1;
  }
};

bool open_link_source(const TarWalkParts &w, LinkSource &source) {
  TarStreamState &s = w.stream;
  if (s.kind != MemberKind::HardLink || s.member_size != 0)
    return false;
  // The copy that an earlier link got when the member's file had all the
  // names it may have, then the member's own file.
  for (auto find : {find_link_copy, find_created_file}) {
    CreatedFile made;
    if (!find(s.created, s.link_name, &source.name, &made))
      continue;
    source.handle = file_open_read(source.name.c_str());
    if (source.handle >= 0 && file_read_identity(source.handle, &source.identity) &&
        is_created_file(made, source.identity))
      return true;
    source.close();
  }
  return false;
}

bool names_link_source(const std::string &name, const LinkSource &source) {
  FileIdentity there;
  return file_name_identity(name.c_str(), &there) && there == source.identity;
}

void extract_link(const TarWalkParts &w, const std::string &name, const LinkSource &source) {
  TarStreamState &s = w.stream;
  std::string mapped = s.dos_name;
  NameSource name_source = NameSource::Archive;
  // A name that stands for the source itself is asked about as any existing
  // file, but never opened anew, which would empty the source: it holds the
  // link's contents already, whatever the answer.
  while (names_link_source(s.dos_name, source)) {
    print_extracting_line(name, s.dos_name);
    int answer = ask_about_existing_file(w.prompts, s.dos_name, name_source);
    if (answer == AnswerRename)
      continue;
    // A name of its own (./f for f) now stands for the link's data too; the
    // source's own name keeps its member.
    if (answer != AnswerLeave && s.dos_name != source.name)
      note_created_file(s.created, name, s.dos_name, s.dos_name != mapped, source.identity);
    s.skip_member = true;
    return;
  }
  s.skip_member = open_output_file(w.files, w.prompts, name, s.dos_name, name_source) != OpenOk;
  s.renamed = s.dos_name != mapped;
  if (s.skip_member)
    return;
  created_file_replaced(s.created, s.dos_name);
  if (file_link_in_place(source.name.c_str(), source.handle, w.files.output_handle,
                         s.dos_name.c_str())) {
    w.files.output_handle = -1;
    note_created_file(s.created, name, s.dos_name, s.renamed, source.identity);
    s.skip_member = true; // nothing left to write, stamp or close
    return;
  }
  s.link_limit_met = file_last_error() == FileErrorTooManyLinks;
  long long copied = copy_created_file(source.handle, w.files.output_handle);
  if (copied < 0)
    abort_on_write_failure();
  s.bytes_written = static_cast<std::uint64_t>(copied);
}

void start_extract_member(const Walker &w) {
  TarStreamState &s = w.stream;
  const std::string &name = s.member_name;
  s.skip_member = false;
  s.link_limit_met = false;
  s.bytes_written = 0;
  map_dos_name(name.c_str(), s.dos_name);
  s.member_stamp = pack_dos_stamp(to_local_time(w.zone, correct_tar_mtime(w.zone, s.member_mtime)));
  if (s.kind == MemberKind::Directory) {
    // Directories are made whatever the filespec says.
    make_one_directory(s.dos_name);
    s.skip_member = true;
  } else if (member_matches(name.c_str(), w.pattern.c_str())) {
    LinkSource source;
    if (open_link_source(w, source)) {
      extract_link(w, name, source);
      return;
    }
    std::string mapped = s.dos_name;
    s.skip_member = open_output_file(w.files, w.prompts, name, s.dos_name) != OpenOk;
    s.renamed = s.dos_name != mapped;
    if (!s.skip_member)
      created_file_replaced(s.created, s.dos_name);
  } else {
    con_printf(" Omitting %s ", printable(name).c_str());
    s.skip_member = true;
  }
}

void start_list_member(const Walker &w) {
  TarStreamState &s = w.stream;
  const std::string &name = s.member_name;
  map_dos_name(name.c_str(), s.dos_name);
  LocalTime local = to_local_time(w.zone, correct_tar_mtime(w.zone, s.member_mtime));
  if (s.kind == MemberKind::Directory)
    print_listing_directory(local, name);
  else if (member_matches(name.c_str(), w.pattern.c_str()))
    print_listing_file(shown_size(s), local, name, s.dos_name);
  show_searching();
}

// A sparse map that cannot be followed is not used: the member is written
// as the archive holds it.
void settle_sparse_map(const TarWalkParts &w) {
  TarStreamState &s = w.stream;
  SparseState &sparse = s.sparse;
  if (sparse.active && !sparse_map_sound(sparse.map, s.member_size - sparse.map_bytes))
    sparse.active = false;
}

// Links, devices, FIFOs and directories have no data in the archive,
// whatever their size field says (old and odd writers fill it in; reading
// that many bytes would swallow the headers after it). The one exception
// is a hard link in a pax archive: there it may carry its file's data, and
// its size then counts.
bool is_header_only(const TarWalkParts &w, std::uint8_t typeflag, const std::uint8_t *block) {
  switch (typeflag) {
  case typeflag_hard_link:
    return !(w.stream.meta.pax_seen && is_posix_ustar(block));
  case typeflag_symbolic_link:
  case typeflag_character_device:
  case typeflag_block_device:
  case typeflag_directory:
  case typeflag_fifo:
    return true;
  default:
    return false;
  }
}

// Sets up the member of an accepted header from the header and what the
// metadata members before it said, and begins it, unless it is a metadata
// member or its sparse map is still to be read.
void take_header(const Walker &w) {
  TarStreamState &s = w.stream;
  const std::uint8_t *block = s.header.block;
  std::uint8_t typeflag = block[tar_typeflag_offset];
  s.member_pos = 0;
  if (is_metadata_typeflag(typeflag)) {
    s.kind = MemberKind::Metadata;
    metadata_begin(s.meta, typeflag);
    return;
  }

  PendingAttributes pending = std::move(s.meta.pending);
  metadata_member_begun(s.meta);
  if (pending.has_sparse_name)
    s.member_name = std::move(pending.sparse_name);
  else if (pending.has_name)
    s.member_name = std::move(pending.name);
  else
    s.member_name = header_member_name(block);
  s.link_name = pending.has_link_name ? std::move(pending.link_name) : header_link_name(block);
  if (pending.has_size)
    s.member_size = pending.size;
  bool header_only = is_header_only(w, typeflag, block);
  if (header_only)
    s.member_size = 0;

  if (typeflag == typeflag_directory || (!s.member_name.empty() && s.member_name.back() == '/'))
    s.kind = MemberKind::Directory;
  else if (typeflag == typeflag_hard_link)
    s.kind = MemberKind::HardLink;
  else
    s.kind = MemberKind::File;

  SparseState &sparse = s.sparse;
  sparse = SparseState{};
  // A link or device has no data, so no sparse file either.
  if (s.kind == MemberKind::File && !header_only) {
    if (typeflag == typeflag_gnu_sparse) {
      sparse.active = true;
      sparse_read_gnu_entries(sparse.map, block, gnu_sparse_entries_offset,
                              gnu_sparse_header_entries);
      auto real_size = parse_number_field(block, gnu_real_size_offset, gnu_sparse_number_width);
      if (real_size)
        sparse.map.real_size = *real_size;
      else
        sparse.map.broken = true;
      if (block[gnu_is_extended_offset] != 0) {
        // The extension blocks stand between the header and the data.
        sparse.extension_next = true;
        s.member_pos = expecting_header;
        return;
      }
    } else if (pending.sparse_map_in_data || pending.has_sparse_map || pending.has_real_size) {
      sparse.active = true;
      sparse.map_in_data = pending.sparse_map_in_data;
      if (!sparse.map_in_data) {
        sparse.map = std::move(pending.sparse_map);
        sparse.map.broken = sparse.map.broken || pending.sparse_map_broken;
      }
      sparse.map.real_size = pending.real_size;
      sparse.map.broken = sparse.map.broken || !pending.has_real_size;
      if (sparse.map_in_data)
        return;
    }
  }
  settle_sparse_map(w);
  w.actions.begin(w);
}

// One old GNU sparse extension block: more map entries.
void take_sparse_extension(const Walker &w, const std::uint8_t *block) {
  TarStreamState &s = w.stream;
  sparse_read_gnu_entries(s.sparse.map, block, 0, gnu_sparse_block_entries);
  if (block[gnu_block_is_extended_offset] != 0)
    return;
  s.sparse.extension_next = false;
  s.member_pos = 0;
  settle_sparse_map(w);
  w.actions.begin(w);
}

// Reads the format 1.0 map at the start of the data and passes over its
// padding; the member begins once that is done, or when its data ends
// first.
void take_sparse_map_text(const Walker &w, const std::uint8_t *data, std::uint32_t n) {
  TarStreamState &s = w.stream;
  SparseState &sparse = s.sparse;
  std::uint64_t member_left = s.member_size - static_cast<std::uint64_t>(s.member_pos);
  if (n > member_left)
    n = static_cast<std::uint32_t>(member_left);
  std::uint32_t used = 0;
  if (!sparse.text.done) {
    used = static_cast<std::uint32_t>(sparse_map_text_take(sparse.text, sparse.map, data, n));
    if (sparse.text.done) {
      std::uint64_t padded = round_up_to_block(sparse.text.text_bytes);
      sparse.map_bytes = padded < s.member_size ? padded : s.member_size;
    }
  }
  if (sparse.text.done) {
    std::uint64_t padding = sparse.map_bytes - (static_cast<std::uint64_t>(s.member_pos) + used);
    std::uint32_t room = n - used;
    used += padding < room ? static_cast<std::uint32_t>(padding) : room;
  }
  bool data_ended = used >= member_left;
  bool map_ended =
      sparse.text.done && static_cast<std::uint64_t>(s.member_pos) + used == sparse.map_bytes;
  if (map_ended || data_ended) {
    sparse.map_in_data = false;
    if (!sparse.text.done) {
      // The data ended inside the map: the whole member was map text.
      sparse.map.broken = true;
      sparse.map_bytes = s.member_size;
    }
    s.member_pos += used;
    s.chunk_pos += used;
    settle_sparse_map(w);
    w.actions.begin(w);
    return;
  }
  s.member_pos += used;
  s.chunk_pos += used;
}

void write_member_bytes(const TarWalkParts &w, const std::uint8_t *data, std::uint32_t n) {
  TarStreamState &s = w.stream;
  if (s.sparse.active) {
    if (!sparse_write(s.sparse.writer, s.sparse.map, w.files.output_handle, data, n))
      abort_on_write_failure();
  } else if (file_write(w.files.output_handle, data, n) != n) {
    abort_on_write_failure();
  }
  s.bytes_written += n;
}

void write_extracted_bytes(const Walker &w, const std::uint8_t *data, std::uint32_t n) {
  if (!w.stream.skip_member)
    write_member_bytes(w, data, n);
}

void finish_extract_member(const Walker &w) {
  TarStreamState &s = w.stream;
  if (!s.skip_member) {
    if (s.sparse.active) {
      if (!sparse_write_end(s.sparse.writer, s.sparse.map, w.files.output_handle))
        abort_on_write_failure();
      s.bytes_written = s.sparse.map.real_size;
    }
    // Writes are buffered: a failure must show before the member is done.
    if (!file_flush(w.files.output_handle))
      abort_on_write_failure();
    file_set_dos_time(w.files.output_handle, s.member_stamp.date_word, s.member_stamp.time_word);
    FileIdentity made;
    bool known = file_identity(w.files.output_handle, &made);
    file_close(w.files.output_handle);
    w.files.output_handle = -1;
    if (known)
      note_created_file(s.created, s.member_name, s.dos_name, s.renamed, made);
    // The copy holds the linked member's data too: the next links are made
    // from it, so that each limit's worth of names takes the room once.
    if (known && s.link_limit_met)
      note_link_copy(s.created, s.link_name, s.dos_name, made);
  }
  con_printf("OK   \n");
}

// A listing reads no data and has nothing to close.
void pass_over_bytes(const Walker &, const std::uint8_t *, std::uint32_t) {}
void end_nothing(const Walker &) {}

const MemberActions extract_actions{start_extract_member, write_extracted_bytes,
                                    finish_extract_member};
const MemberActions list_actions{start_list_member, pass_over_bytes, end_nothing};

void finish_member(const Walker &w) {
  TarStreamState &s = w.stream;
  if (s.kind == MemberKind::Metadata) {
    metadata_end(s.meta);
    return;
  }
  w.actions.end(w);
}

// Takes the member's bytes that this chunk holds, then closes the member
// when its last byte has gone by and steps over the padding of its last
// block.
void consume_data(const Walker &w, const std::uint8_t *chunk, std::uint32_t length) {
  TarStreamState &s = w.stream;
  if (s.sparse.map_in_data) {
    take_sparse_map_text(w, chunk + s.chunk_pos, length - s.chunk_pos);
    if (s.sparse.map_in_data)
      return; // the chunk ended inside the map
  }
  std::uint64_t member_left = s.member_size - static_cast<std::uint64_t>(s.member_pos);
  std::uint32_t chunk_left = length - s.chunk_pos;
  std::uint32_t n = member_left < chunk_left ? static_cast<std::uint32_t>(member_left) : chunk_left;
  if (n != 0) {
    if (s.kind == MemberKind::Metadata)
      metadata_take(s.meta, chunk + s.chunk_pos, n);
    else
      w.actions.data(w, chunk + s.chunk_pos, n);
  }
  s.member_pos += n;
  s.chunk_pos += n;
  if (static_cast<std::uint64_t>(s.member_pos) != s.member_size)
    return;
  s.member_pos = expecting_header;
  finish_member(w);
  // May pass the end of a short last chunk; the walk stops there.
  std::uint32_t into_block = s.chunk_pos % tar_block_size;
  if (into_block != 0)
    s.chunk_pos += tar_block_size - into_block;
}

void walk_chunk(const Walker &w, const std::uint8_t *chunk, std::uint32_t length) {
  TarStreamState &s = w.stream;
  s.chunk_pos = 0;
  while (s.chunk_pos < length) {
    if (s.sparse.extension_next) {
      if (length - s.chunk_pos < tar_block_size)
        return;
      const std::uint8_t *block = chunk + s.chunk_pos;
      s.chunk_pos += tar_block_size;
      take_sparse_extension(w, block);
      if (s.sparse.extension_next)
        continue;
    } else if (s.member_pos == expecting_header) {
      if (!find_header(w, chunk, length))
        return;
      take_header(w);
      if (s.sparse.extension_next)
        continue;
    }
    consume_data(w, chunk, length);
  }
}

} // namespace

int tar_extract_chunk(const TarWalkParts &w, const std::uint8_t *chunk, std::uint32_t length) {
  walk_chunk(Walker{w, extract_actions}, chunk, length);
  return 0;
}

int tar_list_chunk(const TarWalkParts &w, const std::uint8_t *chunk, std::uint32_t length) {
  walk_chunk(Walker{w, list_actions}, chunk, length);
  return 0;
}

void tar_extract_finish(const TarStreamState &stream) {
  if (stream.member_pos == expecting_header && !stream.sparse.extension_next)
    return;
  con_printf("\nquellbox: error - unexpected end of file.");
  ++messages.error_count;
  abort_run();
}
