// The two tar streams fed the same bytes in the same chunking (a multiple of
// 512 bytes per chunk, chosen by the first input byte, the last chunk
// shorter): extraction and listing must accept the same headers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/messages.h"
#include "driver/run_state.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "tar/tar_stream.h"

namespace {

using ChunkSink = int (*)(const TarWalkParts &, const std::uint8_t *, std::uint32_t);

long walk(ChunkSink sink, const std::uint8_t *data, std::size_t size, std::uint32_t chunk) {
  fuzz_begin_run();
  run.prompts.overwrite_answer = 'a';
  run.prompts.bad_header_answer = 'a';
  try {
    for (std::size_t at = 0; at < size; at += chunk) {
      std::size_t n = size - at < chunk ? size - at : chunk;
      sink(run.tar_walk(), data + at, static_cast<std::uint32_t>(n));
    }
  } catch (const RunExit &) {
    return -1;
  }
  return run.tar_stream.headers_accepted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  std::uint32_t chunk = 512u * (1u + data[0] % 16u);
  ++data;
  --size;
  fuzz_clear_scratch();
  if (chdir(fuzz_scratch().c_str()) != 0)
    std::abort();
  long extracted = walk(tar_extract_chunk, data, size, chunk);
  long listed = walk(tar_list_chunk, data, size, chunk);
  if (extracted >= 0 && listed >= 0 && extracted != listed)
    std::abort();
  return 0;
}
