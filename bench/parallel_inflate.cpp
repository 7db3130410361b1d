// Decodes the Deflate data of a gzip file's first member with the parallel
// engine and prints the time taken, the speed and how the stream was
// decoded. The ordinary decoder here is StrictSequentialDecoder.
//
//   parallel_inflate_bench FILE.gz [-t THREADS] [-c CHUNK_KIB] [-o OVERHANG_KIB]
//                          [-p PIECES] [-a CHUNKS_AHEAD] [-r RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>

#include "parallel/parallel_inflate.h"
#include "parallel/strict_sequential.h"

namespace {

// Times the decoder alone: each run opens the file again, steps over the gzip header and lets
// parallel_inflate pull bytes through FileSource and push its output into NullSink. The time
// therefore includes reading the compressed data but no writing of output. Afterwards main uses
// the reported end bit to find the stored CRC and compares it with the one in the result.
class FileSource final : public CompressedSource {
public:
  explicit FileSource(std::FILE *f) : file_(f) {}
  std::size_t read(std::uint8_t *to, std::size_t room) override {
    return std::fread(to, 1, room, file_);
  }

private:
  // Borrowed: main opens and closes it, so it must stay open until parallel_inflate returns.
  std::FILE *file_;
};

class NullSink final : public OutputSink {
public:
  // True lets decoding go on; the size and CRC printed later come from the ParallelResult, not
  // from here.
  bool put(const std::uint8_t *, std::size_t) override { return true; }
};

// Returns the offset of the first Deflate byte, or -1 if the ten fixed bytes are short or don't
// match. The file position it leaves is not that offset, so the caller must seek.
long header_size(std::FILE *f) {
  unsigned char h[10];
  if (std::fread(h, 1, 10, f) != 10 || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8)
    return -1;
  long at = 10;
  int flags = h[3];
  if (flags & 4) {
    int lo = std::fgetc(f), hi = std::fgetc(f);
    // The length is low byte first: bytes 6 and 1 give 262, so `at` becomes 10 + 2 + 262 = 274.
    at += 2 + (lo | hi << 8);
    std::fseek(f, at, SEEK_SET);
  }
  // Two optional zero-terminated strings, in this order; `at` counts the terminator too.
  for (int bit : {8, 16})
    if (flags & bit) {
      int c;
      do {
        c = std::fgetc(f);
        ++at;
      } while (c != 0 && c != EOF);
    }
  if (flags & 2)
    at += 2;
  return at;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.gz [-t N] [-c KIB] [-o KIB] [-p N] [-a N] [-r RUNS]\n",
                 argv[0]);
    return 1;
  }
  ParallelOptions options;
  int runs = 1;
  // Options go in pairs: a last option without a value is ignored, and an unknown one is skipped
  // with its value.
  for (int i = 2; i + 1 < argc; i += 2) {
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "-t"))
      options.threads = static_cast<unsigned>(v);
    else if (!std::strcmp(argv[i], "-c"))
      options.chunk_bytes = static_cast<std::size_t>(v) * 1024;
    else if (!std::strcmp(argv[i], "-o"))
      options.overhang_bytes = static_cast<std::size_t>(v) * 1024;
    else if (!std::strcmp(argv[i], "-p"))
      options.pieces_per_chunk = static_cast<unsigned>(v);
    else if (!std::strcmp(argv[i], "-a"))
      options.chunks_ahead = static_cast<unsigned>(v);
    else if (!std::strcmp(argv[i], "-r"))
      runs = static_cast<int>(v);
  }
  for (int run = 0; run < runs; ++run) {
    std::FILE *f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
      std::perror(argv[1]);
      return 1;
    }
    long start = header_size(f);
    if (start < 0) {
      std::fprintf(stderr, "%s: not a gzip file\n", argv[1]);
      return 1;
    }
    std::fseek(f, start, SEEK_SET);
    std::setvbuf(f, nullptr, _IONBF, 0);
    FileSource source(f);
    StrictSequentialDecoder sequential;
    NullSink sink;
    auto t0 = std::chrono::steady_clock::now();
    ParallelResult r = parallel_inflate(source, 0, nullptr, sequential, sink, options);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The trailer: CRC-32 and size after the Deflate data.
    unsigned char trailer[8] = {};
    // The source may have read past the end of the stream, hence the seek. A partly used last byte
    // counts whole: end bit 81 gives 11 bytes.
    std::fseek(f, start + static_cast<long>((r.end_bit + 7) / 8), SEEK_SET);
    bool crc_ok = std::fread(trailer, 1, 8, f) == 8 &&
                  (trailer[0] | trailer[1] << 8 | trailer[2] << 16 |
                   static_cast<std::uint32_t>(trailer[3]) << 24) == r.crc;
    std::fclose(f);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak of the whole process, so with several runs it never falls from one
    // line to the next.
    std::printf("threads %u  %.3f s  %.2f GB/s  %llu bytes  crc %s  end %d  chunks %llu  "
                "sequential %llu  peak %.1f MB\n",
                options.threads, seconds, static_cast<double>(r.size) / seconds / 1e9,
                static_cast<unsigned long long>(r.size), crc_ok ? "ok" : "BAD",
                static_cast<int>(r.end), static_cast<unsigned long long>(r.parallel_chunks),
                static_cast<unsigned long long>(r.sequential_runs),
                static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return 0;
}
