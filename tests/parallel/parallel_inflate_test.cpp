// The parallel engine against the program's own decoder (and zlib where it
// is installed): whatever the stream, the engine must deliver exactly the
// bytes of a decode from the start, end at the same bit, and on damaged data
// deliver the bytes before the failure and then the ordinary decoder's
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/crc32.h"
#include "parallel/strict_sequential.h"
#include "parallel/test_deflate.h"
#include "platform/fake.h"
#include "support/zlib_control.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using namespace parallel_test;

constexpr std::uint64_t no_end = ~std::uint64_t{0};

struct Outcome {
  ParallelResult result;
  Bytes bytes;
};

// The engine with the given ordinary decoder (null: the marker decoder's).
Outcome run_parallel(const Bytes &stream, ParallelOptions options, std::uint64_t stop_after = ~0ull,
                     std::size_t read_piece = 1 << 20, SequentialDecoder *sequential = nullptr) {
  MemorySource source(stream, read_piece);
  StrictSequentialDecoder strict;
  CollectSink sink;
  sink.stop_after = stop_after;
  Bytes zeros(32768, 0);
  Outcome run{
      parallel_inflate(source, 0, zeros.data(), sequential ? *sequential : strict, sink, options),
      {}};
  run.bytes = std::move(sink.bytes);
  return run;
}

std::uint32_t crc_of(const Bytes &bytes) {
  return finish_crc(update_crc(crc_start, bytes.data(), bytes.size()));
}

ParallelOptions small_chunks(unsigned threads = 4, std::size_t chunk = std::size_t{64} * 1024) {
  ParallelOptions o;
  o.threads = threads;
  o.chunk_bytes = chunk;
  o.overhang_bytes = std::size_t{64} * 1024;
  o.pieces_per_chunk = 3;
  return o;
}

// The stream decodes to `data` by the program's decoder, and the engine
// delivers the same with each ordinary decoder there is, ending at
// `end_bit` (when known).
void expect_same(const Bytes &stream, const Bytes &data, std::uint64_t end_bit,
                 const ParallelOptions &options, const char *what, bool expect_parallel) {
  SCOPED_TRACE(what);
  OwnDecoded control = own_whole(stream);
  ASSERT_TRUE(control.ok);
  ASSERT_TRUE(control.bytes == data);
  Outcome run = run_parallel(stream, options);
  ASSERT_EQ(run.result.end, ParallelEnd::StreamEnd);
  if (end_bit != no_end) {
    EXPECT_EQ(run.result.end_bit, end_bit);
  }
  ASSERT_EQ(run.bytes.size(), data.size());
  EXPECT_TRUE(run.bytes == data);
  EXPECT_EQ(run.result.size, data.size());
  EXPECT_EQ(run.result.crc, crc_of(data));
  if (expect_parallel) {
    EXPECT_GT(run.result.parallel_chunks, 1u);
  }
#ifdef QUELLBOX_HAVE_ZLIB
  ZlibSequential zlib;
  Outcome z = run_parallel(stream, options, ~0ull, 1 << 20, &zlib);
  ASSERT_EQ(z.result.end, ParallelEnd::StreamEnd);
  EXPECT_TRUE(z.bytes == data);
  if (end_bit != no_end) {
    EXPECT_EQ((z.result.end_bit + 7) / 8, (end_bit + 7) / 8);
  }
#endif
}

void expect_same(const Deflated &d, const Bytes &data, const ParallelOptions &options,
                 const char *what, bool expect_parallel) {
  expect_same(d.stream, data, d.end_bit, options, what, expect_parallel);
}

// Mixed data: text, random stretches (stored blocks and false starts),
// runs of zeros, repeats at distance 32768.
Bytes mixed_data(unsigned seed) {
  Bytes out = text_data(700000, seed);
  Bytes noise = noise_data(300000, seed + 1);
  out.insert(out.end(), noise.begin(), noise.end());
  out.insert(out.end(), 200000, 0);
  Bytes period = noise_data(32768, seed + 2);
  for (int i = 0; i < 12; ++i)
    out.insert(out.end(), period.begin(), period.end());
  Bytes more = text_data(500000, seed + 3);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST(ParallelInflate, MatchesOnStreamsOfEveryBlockKind) {
  const Bytes data = mixed_data(1);
  struct Case {
    const char *name;
    Blocks blocks;
    std::size_t block_symbols;
    unsigned depth;
    bool parallel; // chunks found and taken from the workers
  } cases[] = {
      {"best", Blocks::Best, 20000, 16, true},
      {"dynamic", Blocks::Dynamic, 20000, 16, true},
      {"small dynamic blocks", Blocks::Dynamic, 1500, 4, true},
      {"large dynamic blocks", Blocks::Dynamic, 200000, 1, false},
      {"stored", Blocks::Stored, 20000, 1, true},
      {"fixed only", Blocks::Fixed, 20000, 16, false},
  };
  for (const Case &c : cases) {
    Deflated d = own_deflate_stream(data, c.blocks, c.block_symbols, {}, c.depth);
    expect_same(d, data, small_chunks(), c.name, c.parallel);
  }
#ifdef QUELLBOX_HAVE_ZLIB
  struct ZlibCase {
    const char *name;
    int level;
    int strategy;
    bool parallel;
  } zlib_cases[] = {
      {"zlib level 1", 1, Z_DEFAULT_STRATEGY, true},
      {"zlib level 6", 6, Z_DEFAULT_STRATEGY, true},
      {"zlib level 9", 9, Z_DEFAULT_STRATEGY, true},
      {"zlib huffman only", 6, Z_HUFFMAN_ONLY, true},
      {"zlib rle", 6, Z_RLE, true},
      {"zlib stored", 0, Z_DEFAULT_STRATEGY, true},
      {"zlib fixed only", 6, Z_FIXED, false},
  };
  for (const ZlibCase &c : zlib_cases)
    expect_same(zlib_deflate(data, c.level, c.strategy), data, no_end, small_chunks(), c.name,
                c.parallel);
#endif
}

TEST(ParallelInflate, ChunkSizesThreadsAndReadPieces) {
  const Bytes data = mixed_data(2);
  const Deflated d = own_deflate_stream(data);
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{40000}, std::size_t{1 << 20}}) {
      for (std::size_t piece : {std::size_t{1000}, std::size_t{1 << 22}}) {
        SCOPED_TRACE(testing::Message()
                     << threads << " threads, chunk " << chunk << ", read " << piece);
        ParallelOptions o = small_chunks(threads, chunk);
        Outcome run = run_parallel(d.stream, o, ~0ull, piece);
        ASSERT_EQ(run.result.end, ParallelEnd::StreamEnd);
        EXPECT_TRUE(run.bytes == data);
        EXPECT_EQ(run.result.end_bit, d.end_bit);
      }
    }
  }
}

// Random bytes hold many false block starts; already-compressed members in
// a stream hold true-looking ones (the inner streams' own blocks).
TEST(ParallelInflate, CompressedDataInside) {
  Bytes inner;
  for (unsigned i = 0; i < 6; ++i) {
    Deflated member = own_deflate_stream(text_data(300000, 10 + i),
                                         i % 2 == 0 ? Blocks::Dynamic : Blocks::Best, 3000 << i);
    inner.insert(inner.end(), member.stream.begin(), member.stream.end());
    Bytes noise = noise_data(50000, 20 + i);
    inner.insert(inner.end(), noise.begin(), noise.end());
  }
  for (Blocks blocks : {Blocks::Best, Blocks::Dynamic})
    expect_same(own_deflate_stream(inner, blocks), inner, small_chunks(6, std::size_t{32} * 1024),
                "compressed inside", false);
}

// Matches of length 258 at distance 32768 from the very first byte of
// every chunk: placeholders copied from placeholders.
TEST(ParallelInflate, FarMatchesRightAfterChunkStarts) {
  Bytes period = noise_data(32768, 5);
  Bytes data;
  for (int i = 0; i < 80; ++i)
    data.insert(data.end(), period.begin(), period.end());
  const Deflated d = own_deflate_stream(data, Blocks::Dynamic);
  for (std::size_t chunk : {std::size_t{4096}, std::size_t{7000}})
    expect_same(d, data, small_chunks(4, chunk), "period 32768", false);
  // Zeros expand a thousandfold: pieces go out as they are made.
  Bytes zeros(40u << 20, 0);
  expect_same(own_deflate_stream(zeros, Blocks::Dynamic, 20000, {}, 1), zeros,
              small_chunks(4, 4096), "zeros", false);
}

TEST(ParallelInflate, DeliversInWholeUnitsUntilTheEnd) {
  const Bytes data = mixed_data(3);
  const Deflated d = own_deflate_stream(data);
  ParallelOptions o = small_chunks();
  o.delivery_unit = 32768;
  MemorySource source(d.stream, 1 << 20);
  StrictSequentialDecoder sequential;
  struct UnitSink final : OutputSink {
    Bytes bytes;
    bool aligned = true;
    bool put(const std::uint8_t *bytes_in, std::size_t count) override {
      if (bytes.size() % 32768 != 0)
        aligned = false;
      bytes.insert(bytes.end(), bytes_in, bytes_in + count);
      return true;
    }
  } sink;
  Bytes zeros(32768, 0);
  ParallelResult r = parallel_inflate(source, 0, zeros.data(), sequential, sink, o);
  ASSERT_EQ(r.end, ParallelEnd::StreamEnd);
  EXPECT_TRUE(sink.aligned);
  EXPECT_TRUE(sink.bytes == data);
}

// Damaged or cut streams: the bytes before the failure, then the ordinary
// decoder's failure, exactly as the ordinary decoder alone (one thread)
// ends; with whole units only the units before it.
TEST(ParallelInflate, DamageAndCutsAtManyOffsets) {
  const Bytes data = mixed_data(4);
  const Deflated d = own_deflate_stream(data, Blocks::Best, 6000);
  const Bytes &good = d.stream;
  ASSERT_GT(d.starts.size(), 20u);
  std::mt19937 rng(7);
  int failures = 0;
  for (int trial = 0; trial < 60; ++trial) {
    Bytes bad = good;
    std::size_t at = rng() % good.size();
    if (trial % 4 == 1) // at a block header: the counts and code lengths
      at = static_cast<std::size_t>(d.starts[rng() % d.starts.size()].bit / 8 + rng() % 8);
    if (trial % 3 == 0) {
      bad.resize(at);
    } else {
      // A flipped byte in Huffman-coded data is mostly decoded past (the
      // codes resynchronise); a stretch of noise mostly breaks the stream.
      std::size_t length = trial % 2 == 0 ? 1 : 64;
      for (std::size_t k = 0; k < length; ++k)
        bad[(at + k) % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << " at " << at);
    for (std::uint32_t unit : {1u, 32768u}) {
      ParallelOptions alone = small_chunks(1, std::size_t{16} * 1024);
      alone.delivery_unit = unit;
      Outcome control = run_parallel(bad, alone);
      ParallelOptions o = small_chunks(5, std::size_t{16} * 1024);
      o.delivery_unit = unit;
      Outcome run = run_parallel(bad, o);
      ASSERT_EQ(run.result.end, control.result.end);
      EXPECT_TRUE(run.bytes == control.bytes);
      EXPECT_EQ(run.result.crc, crc_of(run.bytes));
      if (control.result.end == ParallelEnd::StreamEnd) {
        EXPECT_EQ(run.result.end_bit, control.result.end_bit);
      } else {
        ++failures;
        ASSERT_EQ(run.result.end, ParallelEnd::Failed);
        EXPECT_EQ(run.bytes.size() % unit, 0u);
        // A cut stream shows its own bytes (damage may show wrong ones
        // before the failure, as the ordinary decoder does).
        ASSERT_LE(run.bytes.size(), data.size());
        if (trial % 3 == 0) {
          EXPECT_TRUE(std::equal(run.bytes.begin(), run.bytes.end(), data.begin()));
        }
      }
#ifdef QUELLBOX_HAVE_ZLIB
      Decoded zlib_control = zlib_whole(bad);
      ZlibSequential zlib;
      Outcome z = run_parallel(bad, o, ~0ull, 1 << 20, &zlib);
      if (zlib_control.ok) {
        ASSERT_EQ(z.result.end, ParallelEnd::StreamEnd);
        EXPECT_TRUE(z.bytes == zlib_control.bytes);
      } else {
        ASSERT_EQ(z.result.end, ParallelEnd::Failed);
        std::size_t shown = zlib_control.bytes.size() / unit * unit;
        ASSERT_EQ(z.bytes.size(), shown);
        EXPECT_TRUE(std::equal(z.bytes.begin(), z.bytes.end(), zlib_control.bytes.begin()));
      }
#endif
    }
  }
  EXPECT_GT(failures, 50);
}

TEST(ParallelInflate, ConsumerStopsTheRun) {
  const Bytes data = mixed_data(5);
  const Deflated d = own_deflate_stream(data);
  for (std::uint64_t stop : {1ull, 100000ull, 1500000ull, 2000000ull}) {
    Outcome run = run_parallel(d.stream, small_chunks(6, std::size_t{16} * 1024), stop);
    EXPECT_EQ(run.result.end, ParallelEnd::Stopped);
    ASSERT_GE(run.bytes.size(), stop);
    EXPECT_TRUE(std::equal(run.bytes.begin(), run.bytes.end(), data.begin()));
  }
}

// The history before the stream is the caller's: a stream whose matches
// reach before its start reads it (a gzip member after another).
TEST(ParallelInflate, PresetHistory) {
  Bytes history = text_data(32768, 9);
  Bytes data = text_data(2000000, 9);
  const Deflated d = own_deflate_stream(data, Blocks::Best, 20000, history);
  ASSERT_EQ(data.size(), 2000000u);
  MemorySource source(d.stream, 1 << 20);
  StrictSequentialDecoder sequential;
  CollectSink sink;
  ParallelResult r =
      parallel_inflate(source, 0, history.data(), sequential, sink, small_chunks(4, 32768));
  ASSERT_EQ(r.end, ParallelEnd::StreamEnd);
  EXPECT_TRUE(sink.bytes == data);
}

// A sink or a source that throws (a fatal stop of the run, or the helper
// thread told to stop) leaves through the engine at any point: its workers
// are stopped and joined and every block is given back.
struct Thrown {};

TEST(ParallelInflate, ThrowingSinkOrSourceAtManyPoints) {
  const Bytes stream = own_deflate_stream(mixed_data(8)).stream;
  const Bytes fixed = own_deflate_stream(text_data(2000000, 8), Blocks::Fixed).stream;
  const long blocks_before = platform_fake.live_blocks;
  struct ThrowingSink final : OutputSink {
    std::uint64_t seen = 0;
    std::uint64_t throw_at = 0;
    bool put(const std::uint8_t *, std::size_t count) override {
      seen += count;
      if (seen >= throw_at)
        throw Thrown{};
      return true;
    }
  };
  struct ThrowingSource final : CompressedSource {
    const Bytes *data;
    std::size_t at = 0;
    unsigned reads = 0;
    unsigned throw_at = 0;
    std::size_t read(std::uint8_t *to, std::size_t room) override {
      if (++reads == throw_at)
        throw Thrown{};
      std::size_t n = std::min(room, std::min<std::size_t>(data->size() - at, 5000));
      std::memcpy(to, data->data() + at, n);
      at += n;
      return n;
    }
  };
  Bytes zeros(32768, 0);
  for (const Bytes *s : {&stream, &fixed}) {
    for (std::uint64_t at : {1ull, 1000ull, 65536ull, 300000ull, 900000ull, 1700000ull}) {
      for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << "sink throws at " << at << ", " << threads);
        MemorySource source(*s, 7000);
        StrictSequentialDecoder sequential;
        ThrowingSink sink;
        sink.throw_at = at;
        EXPECT_THROW(parallel_inflate(source, 0, zeros.data(), sequential, sink,
                                      small_chunks(threads, 8192)),
                     Thrown);
      }
    }
    for (unsigned at : {1u, 2u, 5u, 20u, 60u}) {
      SCOPED_TRACE(testing::Message() << "source throws at read " << at);
      ThrowingSource source;
      source.data = s;
      source.throw_at = at;
      StrictSequentialDecoder sequential;
      CollectSink sink;
      EXPECT_THROW(
          parallel_inflate(source, 0, zeros.data(), sequential, sink, small_chunks(4, 8192)),
          Thrown);
    }
  }
  EXPECT_EQ(platform_fake.live_blocks, blocks_before);
}

// Any one allocation of the engine may fail: the run then ends out of
// memory with the bytes before it right, or goes on by the ordinary
// decoder and delivers them all; nothing is left behind either way.
TEST(ParallelInflate, FailingAllocationAtEveryPoint) {
  Bytes data = text_data(400000, 9);
  Bytes noise = noise_data(100000, 9);
  data.insert(data.end(), noise.begin(), noise.end());
  const Bytes stream = own_deflate_stream(data).stream;
  const long blocks_before = platform_fake.live_blocks;
  const long calls_before = platform_fake.alloc_calls;
  Outcome clean = run_parallel(stream, small_chunks(4, std::size_t{16} * 1024));
  ASSERT_EQ(clean.result.end, ParallelEnd::StreamEnd);
  const long calls = platform_fake.alloc_calls - calls_before;
  ASSERT_GT(calls, 10);
  int out_of_memory = 0;
  for (long k = 1; k <= calls + calls / 2; ++k) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " of " << calls);
    platform_fake.fail_alloc_at = platform_fake.alloc_calls + k;
    Outcome run = run_parallel(stream, small_chunks(4, std::size_t{16} * 1024));
    platform_fake.fail_alloc_at = 0;
    ASSERT_LE(run.bytes.size(), data.size());
    EXPECT_TRUE(std::equal(run.bytes.begin(), run.bytes.end(), data.begin()));
    if (run.result.end == ParallelEnd::NoMemory) {
      ++out_of_memory;
    } else {
      ASSERT_EQ(run.result.end, ParallelEnd::StreamEnd);
      EXPECT_EQ(run.bytes.size(), data.size());
    }
    ASSERT_EQ(platform_fake.live_blocks, blocks_before);
  }
  EXPECT_GT(out_of_memory, 0);
}

// Streams from the real compressors, where they are installed.
#ifndef _WIN32
TEST(ParallelInflate, StreamsOfOtherCompressors) {
  Bytes data = mixed_data(6);
  char dir[] = "/tmp/qb-parallel-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string plain = std::string(dir) + "/data";
  {
    std::ofstream f(plain, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const char *commands[] = {
      "gzip -1 -c",
      "gzip -9 -c",
      "pigz -6 -c",
      "pigz -11 -c",
      "igzip -0 -c",
      "igzip -3 -c",
      "libdeflate-gzip -1 -c",
      "libdeflate-gzip -12 -c",
      "zopfli -c --i1",
      "7zz a -tgzip -mx=9 -si -so dummy",
  };
  int tried = 0;
  for (const char *command : commands) {
    std::string tool(command, std::strchr(command, ' '));
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0)
      continue;
    std::string gz = std::string(dir) + "/out.gz";
    std::string line = command;
    line += tool == "7zz" ? " < " : " ";
    line += plain;
    line += " > ";
    line += gz;
    line += " 2>/dev/null";
    if (std::system(line.c_str()) != 0)
      continue;
    std::ifstream f(gz, std::ios::binary);
    Bytes member((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(member.size(), 18u);
    // The gzip header: fixed part, then the optional fields.
    std::size_t at = 10;
    std::uint8_t flags = member[3];
    if (flags & 4)
      at += 2 + (member[at] | member[at + 1] << 8);
    if (flags & 8)
      while (member[at++] != 0) {
      }
    if (flags & 16)
      while (member[at++] != 0) {
      }
    if (flags & 2)
      at += 2;
    Bytes stream(member.begin() + static_cast<long>(at), member.end());
    expect_same(stream, data, no_end, small_chunks(6, std::size_t{48} * 1024), command, false);
    ++tried;
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  if (tried == 0)
    GTEST_SKIP() << "no compressor installed";
}
#endif

} // namespace
