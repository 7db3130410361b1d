#include "driver/pipeline.h"

#include "containers/gzip_header.h"
#include "containers/zip_header.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "fileout/file_create.h"
#include "inflate/inflate.h"
#include "output/decode_thread.h"
#include "output/output_stage.h"
#include "platform/platform.h"
#include "tar/tar_stream.h"

namespace {

// The container of the run, for the decoding side.
ContainerKind run_container = ContainerKind::None;

// The output file is complete before the verdict, so that a failed write
// is never followed by a valid CRC.
void finish_output_file() {
  if (!file_flush(file_create.output_handle))
    abort_on_write_failure();
}

// The decoding side of a compressed run: decode, hand on, check the CRC.
// It may run beside the sink (output/decode_thread.h); what it leaves to
// the sink side goes through on_sink_side.
int decode_and_check() {
  const bool gzip = run_container == ContainerKind::Gzip;
  start_output_crc();
  int result = inflate_stream();
  if (result == InflateOk) {
    give_back_unused_bytes();
    // A gzip header right after a member's trailer continues the data with
    // a further member; its trailer is checked against what it delivered.
    while (gzip) {
      settle_output_crc();
      if (read_next_gzip_member(output_crc(), output_state.stream_size) != 0)
        break;
      start_output_crc();
      result = inflate_stream();
      if (result != InflateOk)
        break;
      give_back_unused_bytes();
    }
  }
  if (result != InflateOk)
    con_printf("\nquellbox: decompression engine error - bad compressed data.\n");
  flush_output();
  // After the bytes decoded before it have reached their sink.
  if (gzip)
    report_gzip_refusal();
  if (driver.run_mode == DecompressOnly)
    on_sink_side(finish_output_file);
  check_stream_crc(run_container, output_crc(), output_state.stream_size, result == InflateOk);
  return result;
}

} // namespace

int check_stream_crc(ContainerKind container, std::uint32_t computed, std::uint32_t size, bool decoded) {
  bool agree = false;
  switch (container) {
  case ContainerKind::Gzip:
    // Each member's trailer follows its Deflate data; the gzip front end
    // reads the last one and has compared those before.
    agree = gzip_members_agree(computed, size);
    break;
  case ContainerKind::Zip:
  case ContainerKind::ZipWithDescriptor:
    agree = zip_stored_crc_agrees(computed);
    break;
  default:
    con_printf("\nquellbox: internal error - cannot locate crc32\n");
    return -1;
  }
  if (!agree || !decoded) {
    con_printf("\nquellbox: warning - broken file(s), crc32 error!\n");
    return -1;
  }
  if (driver.run_mode == Test)
    con_printf("\rArchive has valid crc32.\n");
  return 0;
}

int run_compressed_path(ContainerKind container) {
  run_container = container;
  output_state.output_buffer = static_cast<std::uint8_t *>(heap_alloc(output_buffer_size));
  if (output_state.output_buffer == nullptr) {
    con_printf("\nquellbox: error - can't allocate memory for write buffer");
    return -1;
  }
  output_state.output_fill = 0;

  switch (driver.run_mode) {
  case List:
    print_listing_header();
    break;
  case Test:
    con_printf(" Testing %s ...\n", printable(driver.archive_path).c_str());
    break;
  case DecompressOnly:
    con_printf(" Decompression only:");
    open_output_file(driver.archive_path, driver.filespec);
    break;
  default:
    break;
  }

  int result = run_decoding(decode_and_check);
  if (driver.run_mode == List)
    print_listing_footer();
  // A stream that decoded cleanly but ended inside a member's data is a
  // truncated archive, not a success.
  if (driver.run_mode == Extract && result == InflateOk)
    tar_extract_finish();
  return 0;
}
