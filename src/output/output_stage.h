// Gathers decoded bytes into 2048-byte pieces, runs each through the CRC and
// hands it to the piece sink the pipeline chose.
#pragma once

#include <cstdint>

#include "common/crc32.h"
#include "inflate/window.h"

constexpr std::uint16_t output_buffer_size = 2048;

// Where the output stage hands its pieces, chosen by the pipeline for the
// run mode: the tar walk, the listing, the output file, or the ring to the
// other thread. A null `take` is a sink that wants nothing (testing: the
// bytes only pass through the CRC).
struct PieceSink {
  void *context = nullptr;
  // One piece (1 to 2048 bytes; 8192 from the plain tar front end) that the
  // CRC has seen. A piece in window slot `window_slot` (0 up) stays there
  // until the decoder wants that slot again; a piece elsewhere
  // (window_slot -1) is the caller's again when take returns.
  void (*take)(void *context, const std::uint8_t *piece, std::uint32_t length,
               int window_slot) = nullptr;
};

struct OutputState {
  std::uint8_t *output_buffer = nullptr; // heap, allocated by the driver
  std::uint16_t output_fill = 0;         // bytes held, 0 to 2048
  // Bytes at the front of the buffer that the CRC has taken already: a gzip
  // member ended after them, and the next member's CRC starts behind them.
  std::uint16_t crc_settled = 0;
  // The CRC register of the bytes passed on since the stream (or the gzip
  // member) started, and their number modulo 2^32 (a gzip trailer stores
  // the size too). The pipeline starts them afresh for each member.
  std::uint32_t stream_crc = crc_start;
  std::uint32_t stream_size = 0;
  PieceSink sink;
};

// Passes the first `count` bytes (0 to 32768) of the decoder's window on,
// which lies in window slot `slot`.
void deliver_window(OutputState &output_state, const std::uint8_t *window, std::uint32_t count,
                    unsigned slot);
// The output stage as the decoder's window sink (delivery only; the
// caller adds what decoding beside the sink needs).
WindowSink output_window_sink(OutputState &output_state);
// Hands what the buffer holds to the CRC and the sink; returns 0.
int flush_output(OutputState &output_state);
// Runs the bytes held and not yet taken through the CRC, without handing
// them on: the CRC then covers every byte delivered so far.
void settle_output_crc(OutputState &output_state);
// Starts the CRC and size afresh (a new gzip member): bytes held in the
// buffer and already taken by the CRC stay out of the new one.
void start_output_crc(OutputState &output_state);
// The finished CRC of the bytes taken so far.
inline std::uint32_t output_crc(const OutputState &output_state) {
  return finish_crc(output_state.stream_crc);
}
