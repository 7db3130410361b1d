// The parallel engine against a plain decode from the start: on any input,
// with small chunks so that most inputs span several, it must deliver the
// same bytes, end the same way and at the same bit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parallel/parallel_inflate.h"
#include "parallel/strict_sequential.h"

namespace {

class MemorySource final : public CompressedSource {
public:
  MemorySource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::size_t read(std::uint8_t *to, std::size_t room) override {
    // Odd-sized reads, so that chunks are put together from several.
    std::size_t n = size_ - at_;
    if (n > room)
      n = room;
    if (n > 3000)
      n = 3000;
    std::memcpy(to, data_ + at_, n);
    at_ += n;
    return n;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Collect final : public OutputSink {
public:
  std::vector<std::uint8_t> bytes;
  bool put(const std::uint8_t *data, std::size_t count) override {
    bytes.insert(bytes.end(), data, data + count);
    return bytes.size() < (64u << 20); // a bound on what a small input may expand to
  }
};

struct Outcome {
  ParallelResult result;
  std::vector<std::uint8_t> bytes;
};

Outcome run(const std::uint8_t *data, std::size_t size, unsigned threads) {
  MemorySource source(data, size);
  StrictSequentialDecoder sequential;
  Collect sink;
  ParallelOptions options;
  options.threads = threads;
  options.chunk_bytes = 4096;
  options.overhang_bytes = 2048;
  options.pieces_per_chunk = 2;
  Outcome o{parallel_inflate(source, 0, nullptr, sequential, sink, options), {}};
  o.bytes = std::move(sink.bytes);
  return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Outcome plain = run(data, size, 1);
  Outcome parallel = run(data, size, 3);
  if (plain.result.end == ParallelEnd::Stopped || parallel.result.end == ParallelEnd::Stopped)
    return 0; // the output bound was reached
  if (plain.result.end != parallel.result.end || plain.bytes != parallel.bytes ||
      plain.result.crc != parallel.result.crc)
    std::abort();
  if (plain.result.end == ParallelEnd::StreamEnd && plain.result.end_bit != parallel.result.end_bit)
    std::abort();
  return 0;
}
