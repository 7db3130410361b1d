// The Deflate decoder (RFC 1951): bit input, decoding tables and blocks
// write into a 32 KiB history window, which is delivered to the window sink
// each time it fills and once at the end of the stream.
//
// A decoder is an InflateState: everything it keeps lives there, and it
// reads only the ByteSource and writes only the WindowSink it is handed, so
// any number of decoders can run at once, on one thread or on several (the
// decoding tables come from the heap).
#pragma once

#include <cstddef>
#include <cstdint>

#include "inflate/fast_decode_state.h"
#include "inflate/window.h"

// Results of the engine and of its block routines.
enum InflateResult : int {
  InflateOk = 0,
  InflateBadData = 1,    // invalid code, bad stored length, bad counts, incomplete code
  InflateBadCode = 2,    // block type 3, empty or over-subscribed code
  InflateNoMemory = 3,   // a decoding table could not be allocated
  InflateInputEnded = 4, // the input ended while bits were needed
};

// The decoder's input: the bytes from `next` to `end` are held in memory,
// and those from `start` to `next` are still held behind them (the decoder
// may step back over them). When every byte held has been taken, `refill`
// is asked for more: it sets the three pointers afresh and returns true, or
// returns false at the end of the input. A source without `refill` is a
// span of bytes and nothing more.
struct ByteSource {
  const std::uint8_t *next = nullptr;
  const std::uint8_t *end = nullptr;
  const std::uint8_t *start = nullptr;
  void *context = nullptr;
  bool (*refill)(ByteSource &source) = nullptr;
};

// A span of bytes as a source.
inline ByteSource byte_span(const std::uint8_t *data, std::size_t size) {
  ByteSource source;
  source.next = source.start = data;
  source.end = data + size;
  return source;
}

struct InflateState {
  Window window;
  std::uint32_t bit_buffer = 0;   // unconsumed bits, next bit in bit 0
  std::uint16_t bit_count = 0;    // valid bits in bit_buffer
  std::uint16_t fetched_byte = 0; // byte left by fetch_byte
  FastDecodeState fast;
  // The input and the sink of the stream being decoded.
  ByteSource *input = nullptr;
  const WindowSink *sink = nullptr;
};

// Decodes one whole Deflate stream from `input` into `sink`, the window
// written from the start of the slot it finds (its history kept). Returns
// InflateOk or the result of the first failing block: nothing is delivered
// after a failure, and the input stands where fetching stopped. At the end
// of the input inside the data: InflateInputEnded, with the bytes decoded
// since the last delivery lost; the caller reports it.
InflateResult inflate_stream(InflateState &state, ByteSource &input, const WindowSink &sink);

// Decodes a Deflate stream that starts inside the input: at bit
// `start_bit` (0 to 7, first bit lowest) of the byte at input.next, a block
// boundary, with `history` (up to window_size bytes, its last byte the one
// just before the stream's first) as the bytes that distances reach back
// into. For decoding part of a stream whose start another decoder has
// decoded. Otherwise as inflate_stream.
InflateResult inflate_stream_at(InflateState &state, ByteSource &input, const WindowSink &sink,
                                const std::uint8_t *history, std::uint32_t history_size,
                                unsigned start_bit);

// After a stream: steps `input` back over the whole bytes still held in the
// bit buffer, so that what follows is read right after the last byte that
// holds Deflate data.
void give_back_unused_bytes(InflateState &state, ByteSource &input);
