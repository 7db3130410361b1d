#include "driver/run_state.h"

#include "containers/crc32.h"
#include "containers/gzip_header.h"
#include "containers/plain_tar.h"
#include "containers/zip_header.h"
#include "driver/driver.h"
#include "common/messages.h"
#include "driver/pipeline.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"
#include "platform/platform.h"
#include "tar/pattern_match.h"
#include "common/local_time.h"
#include "tar/tar_stream.h"

void reset_run_state() {
  // Heap buffers and files that a run keeps until the process ends.
  heap_free(output_state.output_buffer);
  heap_free(plain_tar.plain_tar_chunk);
  if (file_create.output_handle >= 0)
    file_close(file_create.output_handle);

  driver = DriverState{};
  messages = MessagesState{};
  gzip_state = GzipState{};
  zip_state = ZipState{};
  plain_tar = PlainTarState{};
  inflate_state = InflateState{};
  output_state = OutputState{};
  zone = ZoneState{};
  tar_stream = TarStreamState{};
  filespec_state = FilespecState{};
  file_create = FileCreateState{};
  prompts = PromptState{};
}
