#include "driver/pipeline.h"

#include "common/messages.h"
#include "containers/gzip_header.h"
#include "containers/zip_header.h"
#include "driver/driver.h"
#include "driver/run_state.h"
#include "fileout/file_create.h"
#include "inflate/inflate.h"
#include "output/decode_thread.h"
#include "output/output_stage.h"
#include "output/parallel_member.h"
#include "platform/platform.h"
#include "tar/tar_listing.h"
#include "tar/tar_stream.h"

namespace {

// The tar walks' view of the run, made once (addresses known at link time).
constinit TarWalkParts run_tar_walk{run.tar_stream, run.file_create, run.prompts,
                                    run.filespec.pattern, run.zone};

void extract_piece(void *context, const std::uint8_t *piece, std::uint32_t length, int) {
  tar_extract_chunk(*static_cast<const TarWalkParts *>(context), piece, length);
}

void list_piece(void *context, const std::uint8_t *piece, std::uint32_t length, int) {
  tar_list_chunk(*static_cast<const TarWalkParts *>(context), piece, length);
}

// Without an output file (skipped, or not created) nothing is written and
// decoding goes on; a short write to an open file stops the run, so that no
// valid CRC is reported for a file that was not written.
void write_piece(void *context, const std::uint8_t *piece, std::uint32_t length, int) {
  int handle = static_cast<Run *>(context)->file_create.output_handle;
  std::size_t stored = file_write(handle, piece, length);
  if (handle >= 0 && stored < length)
    abort_on_write_failure();
}

void unknown_mode_piece(void *, const std::uint8_t *, std::uint32_t, int) {
  con_printf("\nquellbox: internal error - nothing to do.\n");
}

// The archive stream as the decoder's input: the stream's own buffer, seen
// through in_peek, and the stream kept at the decoder's place whenever
// anything else reads it.
struct ArchiveBytes {
  ByteSource source;
  const std::uint8_t *synced = nullptr; // where the archive stream stands
};

void look_at_archive(ArchiveBytes &archive) {
  const std::uint8_t *data = nullptr;
  std::size_t ahead = 0;
  std::size_t behind = 0;
  in_peek(&data, &ahead, &behind);
  archive.source.next = data;
  archive.source.end = data + ahead;
  archive.source.start = data - behind;
  archive.synced = data;
}

// Moves the archive stream to where the decoder stands.
void sync_archive(ArchiveBytes &archive) {
  in_skip(archive.source.next - archive.synced);
  archive.synced = archive.source.next;
}

bool refill_from_archive(ByteSource &source) {
  auto &archive = *static_cast<ArchiveBytes *>(source.context);
  sync_archive(archive);
  // The stream fills its buffer anew to serve the next byte, which is then
  // handed back to be read from the buffer with the rest.
  if (in_getc() == stream_eof)
    return false;
  in_skip(-1);
  look_at_archive(archive);
  return true;
}

void wait_for_window_slot(void *, unsigned slot) {
  window_slot_wanted(slot);
}
void stop_point(void *) {
  check_decoding_stop();
}

// Counted and reported where the sink runs, so that the count holds what
// the sink met before the end and nothing that it never reached.
[[noreturn]] void stop_at_input_end() {
  ++messages.error_count;
  con_printf("\nquellbox: error - unexpected end of file.");
  abort_run();
}

// Decodes one Deflate stream from the archive into the output stage, and
// leaves the archive stream right behind its data (after a failure, where
// fetching stopped). The end of the archive inside the data stops the run.
// A large stream goes to the parallel engine (`*previous`: the compressed
// size of the member before, -1 for the first; set to this one's).
InflateResult decode_member(long long *previous) {
  WindowSink sink = output_window_sink(run.output);
  sink.slot_wanted = wait_for_window_slot;
  sink.between_blocks = stop_point;
  sink.slots = decoding_beside_sink() ? window_slots_beside_sink : window_slots;
  const long long left = in_bytes_left();
  InflateResult result = InflateOk;
  if (!parallel_member_pays(left, *previous) ||
      !inflate_member_parallel(run.inflate, sink, &result)) {
    ArchiveBytes archive;
    archive.source.context = &archive;
    archive.source.refill = refill_from_archive;
    look_at_archive(archive);
    result = inflate_stream(run.inflate, archive.source, sink);
    if (result == InflateOk)
      give_back_unused_bytes(run.inflate, archive.source);
    sync_archive(archive);
  }
  *previous = left < 0 ? -1 : left - in_bytes_left();
  // The archive ended inside the compressed data (or could not be read).
  if (result == InflateInputEnded)
    stop_on_sink_side(stop_at_input_end);
  if (result == InflateNoMemory)
    con_eprintf("\n*** inflate out of memory *** ");
  return result;
}

// The output file is complete before the verdict, so that a failed write
// is never followed by a valid CRC.
void finish_output_file() {
  if (!file_flush(run.file_create.output_handle))
    abort_on_write_failure();
}

// The decoding side of a compressed run: decode, hand on, check the CRC.
// It may run beside the sink (output/decode_thread.h); what it leaves to
// the sink side goes through on_sink_side.
int decode_and_check() {
  const bool gzip = run.container == ContainerKind::Gzip;
  start_output_crc(run.output);
  long long previous = -1;
  InflateResult result = decode_member(&previous);
  // A gzip header right after a member's trailer continues the data with a
  // further member; its trailer is checked against what it delivered.
  while (gzip && result == InflateOk) {
    settle_output_crc(run.output);
    if (read_next_gzip_member(run.gzip, output_crc(run.output), run.output.stream_size) !=
        HeaderResult::Accepted)
      break;
    start_output_crc(run.output);
    result = decode_member(&previous);
  }
  if (result != InflateOk)
    con_printf("\nquellbox: decompression engine error - bad compressed data.\n");
  flush_output(run.output);
  // After the bytes decoded before it have reached their sink.
  if (gzip)
    report_gzip_refusal(run.gzip);
  if (run.driver.run_mode == RunMode::DecompressOnly)
    on_sink_side(finish_output_file);
  check_stream_crc(run.container, output_crc(run.output), run.output.stream_size,
                   result == InflateOk);
  return result;
}

} // namespace

PieceSink piece_sink_for(RunMode mode) {
  switch (mode) {
  case RunMode::Extract:
    return PieceSink{&run_tar_walk, extract_piece};
  case RunMode::List:
    return PieceSink{&run_tar_walk, list_piece};
  case RunMode::Test:
    return PieceSink{};
  case RunMode::DecompressOnly:
    return PieceSink{&run, write_piece};
  default:
    return PieceSink{nullptr, unknown_mode_piece};
  }
}

int check_stream_crc(ContainerKind container, std::uint32_t computed, std::uint32_t size,
                     bool decoded) {
  bool agree = false;
  switch (container) {
  case ContainerKind::Gzip:
    // Each member's trailer follows its Deflate data; the gzip front end
    // reads the last one and has compared those before.
    agree = gzip_members_agree(run.gzip, computed, size);
    break;
  case ContainerKind::Zip:
  case ContainerKind::ZipWithDescriptor:
    agree = zip_stored_crc_agrees(run.zip, computed);
    break;
  default:
    con_printf("\nquellbox: internal error - cannot locate crc32\n");
    return -1;
  }
  if (!agree || !decoded) {
    con_printf("\nquellbox: warning - broken file(s), crc32 error!\n");
    return -1;
  }
  if (run.driver.run_mode == RunMode::Test)
    con_printf("\rArchive has valid crc32.\n");
  return 0;
}

int run_compressed_path(ContainerKind container) {
  run.container = container;
  OutputState &output = run.output;
  output.output_buffer = static_cast<std::uint8_t *>(heap_alloc(output_buffer_size));
  if (output.output_buffer == nullptr) {
    con_printf("\nquellbox: error - can't allocate memory for write buffer");
    return -1;
  }
  output.output_fill = 0;

  DriverState &driver = run.driver;
  switch (driver.run_mode) {
  case RunMode::List:
    print_listing_header();
    break;
  case RunMode::Test:
    con_printf(" Testing %s ...\n", printable(driver.archive_path).c_str());
    break;
  case RunMode::DecompressOnly:
    con_printf(" Decompression only:");
    // The output name is the user's own: written as the system resolves it.
    open_output_file(run.file_create, run.prompts, driver.archive_path, driver.filespec,
                     NameSource::User);
    break;
  default:
    break;
  }

  int result = run_decoding(output, decode_and_check, piece_sink_for(driver.run_mode));
  if (driver.run_mode == RunMode::List)
    print_listing_footer();
  // A stream that decoded cleanly but ended inside a member's data is a
  // truncated archive, not a success.
  if (driver.run_mode == RunMode::Extract && result == InflateOk)
    tar_extract_finish(run.tar_stream);
  return 0;
}
