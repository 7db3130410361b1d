// An ordinary decoder for the engine that needs no other decoder.
#pragma once

#include <cstdint>

#include "parallel/parallel_inflate.h"

// An ordinary decoder made of marker_inflate with a known history: as
// strict as marker_inflate (it refuses a little that the project's decoder
// accepts), for benchmarks and tests. It gathers the feed's bytes in a
// buffer of its own as far as it needs them.
class StrictSequentialDecoder final : public SequentialDecoder {
public:
  SequentialResult decode(ByteFeed &feed, std::uint64_t start_bit, std::uint64_t stop_bit,
                          const std::uint8_t *history, std::uint64_t output_offset,
                          OutputSink &sink) override;
};
