#include "driver/run_state.h"

#include "common/messages.h"
#include "platform/platform.h"

Run run;

void reset_run_state() {
  // Heap buffers and files that a run keeps until the process ends.
  heap_free(run.output.output_buffer);
  heap_free(run.plain_tar.plain_tar_chunk);
  if (run.file_create.output_handle >= 0)
    file_close(run.file_create.output_handle);

  run = Run{};
  // The error count and the stop hook, which every layer reaches.
  messages = MessagesState{};
}
