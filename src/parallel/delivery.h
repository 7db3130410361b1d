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
  // The same, for bytes whose CRC from a register of 0 is `crc0` (computed
  // by a worker): the caller's thread need not read them for it.
  bool put(const std::uint8_t *p, std::size_t n, std::uint32_t crc0);

  // The stream has ended: the held-back bytes go too.
  bool finish();

private:
  bool give(const std::uint8_t *p, std::size_t n, const std::uint32_t *crc0 = nullptr);
  void track_window(const std::uint8_t *p, std::size_t n);
};

// The register after `n` zero bytes (reg times x^(8n) modulo the
// polynomial): update_crc(reg, b, n) == crc_after_zeros(reg, n) ^
// update_crc(0, b, n).
std::uint32_t crc_after_zeros(std::uint32_t reg, std::uint64_t n);

// The ordinary decoder's sink.
struct DeliverySink final : OutputSink {
  Delivery *delivery;
  explicit DeliverySink(Delivery *d) : delivery(d) {}
  bool put(const std::uint8_t *bytes, std::size_t count) override {
    return delivery->put(bytes, count);
  }
};

} // namespace parallel_engine
