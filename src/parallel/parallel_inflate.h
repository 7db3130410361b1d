// Decoding one Deflate stream on several processors.
//
// The compressed data is cut into chunks of chunk_bytes. Workers find the
// first block start in each chunk (block_finder.h) and decode from there
// with an unknown history (marker_inflate.h) up to the first block that
// starts in the next chunk. The caller's thread takes the chunks in order:
// a chunk counts only when the decoding before it ended exactly where the
// chunk's decoding started; its placeholders are then replaced from the 32
// KiB before it, and its bytes go to the sink. Every other stretch (a chunk
// whose start was a false guess, whose decoding failed, or that found no
// start, as in a stream of fixed-code blocks) is decoded by the ordinary
// decoder (SequentialDecoder) from the true position with the true history.
// So the bytes delivered are exactly those of a decode from the start, and
// on damaged data the ordinary decoder reaches the damage in order and its
// failure is the one reported.
//
// Memory is bounded: chunks in flight (threads + chunks_ahead), their input (chunk
// plus overhang), and output pieces from a budget of pieces_per_chunk per
// chunk in flight (one chunk may hold up to three shares; the chunk being
// delivered may pass the budget by that much); a worker whose chunk finds no
// room waits until there is some, replacing placeholders meanwhile. Once a
// chunk is verified (it starts where the verified chunk before it ended),
// its decoder is given the window and goes on in plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parallel/marker_inflate.h"

// The compressed data, read in order in large pieces.
class CompressedSource {
public:
  // Reads up to `room` bytes into `to`; 0 at the end of the data.
  virtual std::size_t read(std::uint8_t *to, std::size_t room) = 0;

protected:
  ~CompressedSource() = default;
};

// Successive stretches of compressed bytes, handed to the ordinary decoder.
// Each call invalidates the stretch handed out before. The decoder reads no
// more than a few chunks beyond the bit it decodes: the chunks far behind the
// bytes handed out are let go (twice the chunks in flight behind).
class ByteFeed {
public:
  // False at the end of the data.
  virtual bool next(const std::uint8_t **data, std::size_t *size) = 0;

protected:
  ~ByteFeed() = default;
};

// Where decoded bytes go, in order. False stops the run.
class OutputSink {
public:
  virtual bool put(const std::uint8_t *bytes, std::size_t count) = 0;

protected:
  ~OutputSink() = default;
};

enum class SequentialEnd { Boundary, StreamEnd, Failed, Stopped, NoMemory };

struct SequentialResult {
  SequentialEnd end;
  std::uint64_t end_bit; // Boundary, StreamEnd: bit of the stream where it ended
  int failure;           // Failed: the decoder's own result
};

// The ordinary decoder, as the parallel engine uses it.
class SequentialDecoder {
public:
  // Decodes from bit `start_bit` of the stream. `feed` hands out the bytes
  // from the one holding that bit (start_bit / 8) on; `history` holds the
  // 32768 bytes decoded before (oldest first) and `output_offset` says how
  // many bytes were decoded before, so that the decoder shows its output on
  // a failure exactly as a run from the start would. Stops before the
  // first block that starts at or after `stop_bit` (Boundary; every byte
  // decoded has been handed to `sink` then), after the final block
  // (StreamEnd, likewise), at a failure (Failed; `sink` has what the
  // decoder shows of the bytes before it), when `sink` stops it, or when
  // it finds no memory (NoMemory).
  virtual SequentialResult decode(ByteFeed &feed, std::uint64_t start_bit, std::uint64_t stop_bit,
                                  const std::uint8_t *history, std::uint64_t output_offset,
                                  OutputSink &sink) = 0;

protected:
  ~SequentialDecoder() = default;
};

struct ParallelOptions {
  unsigned threads = 0;                              // workers; 0: one per usable processor
  std::size_t chunk_bytes = std::size_t{512} * 1024; // compressed bytes per chunk
  std::size_t overhang_bytes =
      std::size_t{128} * 1024;   // input a chunk's last block may take beyond it
  unsigned pieces_per_chunk = 8; // output pieces per chunk in flight, on average
  unsigned chunks_ahead = 6;     // chunks in flight beyond one per worker
  // Bytes reach the sink in multiples of this (counted from the stream's
  // start) until the stream ends; on a failure the bytes past the last
  // multiple are not shown. 32768 for a decoder that shows only whole
  // windows before a failure, 1 for one that shows every byte.
  std::uint32_t delivery_unit = 1;
  bool crc = true; // compute the CRC-32 of the bytes delivered
};

enum class ParallelEnd { StreamEnd, Failed, Stopped, NoMemory };

struct ParallelResult {
  ParallelEnd end;
  std::uint64_t end_bit; // StreamEnd: the bit after the final block
  int failure;           // Failed: the ordinary decoder's result
  std::uint64_t size;    // bytes delivered
  std::uint32_t crc;     // their CRC-32
  // How the stream was decoded: chunks taken from the workers, and
  // stretches the ordinary decoder decoded.
  std::uint64_t parallel_chunks;
  std::uint64_t sequential_runs;
};

// Decodes the stream that starts at bit `start_bit` of the source's data,
// with `history` (32768 bytes, oldest first; null: zeros) before it. With
// threads 1 (or a single usable processor) it is the ordinary decoder
// alone.
ParallelResult parallel_inflate(CompressedSource &source, std::uint64_t start_bit,
                                const std::uint8_t *history, SequentialDecoder &sequential,
                                OutputSink &sink, const ParallelOptions &options);
