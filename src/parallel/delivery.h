// The engine's output in order: whatever decoded it (a worker's chunk or
// the ordinary decoder), its bytes pass here on their way to the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/crc32.h"
#include "parallel/marker_inflate.h"
#include "parallel/parallel_inflate.h"

namespace parallel_engine {

// The bytes in order on their way to the sink: the CRC, the last 32 KiB
// (the history of what comes next), the hold-back to whole delivery units,
// and the bytes that a decoder run again hands over a second time.
struct Delivery {
  OutputSink *sink = nullptr;
  std::uint32_t unit = 1;
  bool crc_on = true;
  std::uint32_t reg = crc_start;
  std::vector<std::uint8_t> pending;
  std::uint64_t received = 0;  // bytes taken in, the held-back ones too
  std::uint64_t delivered = 0; // bytes the sink has
  std::uint64_t skip = 0;      // bytes to drop: taken in already
  bool stopped = false;
  std::uint8_t window[marker_window] = {};

  // Takes `n` bytes in (past `skip`); false once the sink has stopped.
  bool put(const std::uint8_t *p, std::size_t n);

  // The stream has ended: the held-back bytes go too.
  bool finish();

private:
  bool give(const std::uint8_t *p, std::size_t n);
  void track_window(const std::uint8_t *p, std::size_t n);
};

// The ordinary decoder's sink.
struct DeliverySink final : OutputSink {
  Delivery *delivery;
  explicit DeliverySink(Delivery *d) : delivery(d) {}
  bool put(const std::uint8_t *bytes, std::size_t count) override {
    return delivery->put(bytes, count);
  }
};

} // namespace parallel_engine
