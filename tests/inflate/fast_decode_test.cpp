// The hot loop against the careful loop: the same streams, valid, damaged
// and cut short, decoded with the hot loop allowed and with it switched off,
// must give the same result, the same bytes in the same pieces, the same
// messages, the same engine state and leave the archive stream at the same
// place.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#ifdef QUELLBOX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "inflate/deflate_writer.h"
#include "inflate/fast_decode.h"
#include "inflate/sink_probe.h"

#ifdef QUELLBOX_HAVE_ZLIB

namespace {

using namespace deflate_test;
using Bytes = std::vector<std::uint8_t>;
using Lengths = std::vector<std::uint16_t>;

struct Outcome {
  DecodeRun run;
  std::string out;
  std::string err;
  std::uint32_t bit_buffer = 0;
  std::uint16_t bit_count = 0;
  std::uint16_t window_pos = 0;
  Bytes rest; // what the archive stream holds from where the engine left it
};

enum class Path { Careful, Fast, FastPlainCopies };

// Decodes the archive by the careful loop alone, or with the hot loop (with
// its 32-byte words where the processor has them, or without). From a file
// (the stream's buffer then ends and refills inside the data) or from
// memory.
Outcome run_engine(const Bytes &archive, Path way, bool from_file) {
  reset_engine();
  fast_decode.allowed = way != Path::Careful;
  fast_decode.wide_allowed = way != Path::FastPlainCopies;
  std::string path;
  Outcome o;
  if (from_file) {
    path = ::testing::TempDir() + "fast_decode_input.bin";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(archive.data(), 1, archive.size(), f), archive.size());
    std::fclose(f);
    // decode() serves memory; this does the same from the file.
    static std::uint8_t buffer[output_buffer_size];
    output_state.output_buffer = buffer;
    output_state.output_fill = 0;
    update_crc(nullptr, 0);
    EXPECT_TRUE(in_open(path.c_str()));
    SinkProbe probe;
    probe.open();
    try {
      o.run.result = inflate_stream();
      o.run.fill_after = output_state.output_fill;
      flush_output();
    } catch (const RunExit &stop) {
      o.run.exit_status = stop.status;
    }
    probe.close();
    o.run.output = probe.bytes;
    o.run.pieces = probe.pieces;
    o.run.crc = crc_state.stream_crc ^ 0xFFFFFFFFu;
    o.run.live_blocks = platform_fake.live_blocks;
  } else {
    o.run = decode(archive);
  }
  o.out = platform_fake.out;
  o.err = platform_fake.err;
  o.bit_buffer = inflate_state.bit_buffer;
  o.bit_count = inflate_state.bit_count;
  o.window_pos = inflate_state.window_pos;
  // After a failure the trailer is read from wherever fetching stopped;
  // after success, from where give_back_unused_bytes puts the stream.
  if (o.run.result == InflateOk)
    give_back_unused_bytes();
  std::uint8_t chunk[4096];
  std::size_t n;
  while ((n = in_read(chunk, 1, sizeof chunk)) > 0)
    o.rest.insert(o.rest.end(), chunk, chunk + n);
  if (from_file)
    std::remove(path.c_str());
  fast_decode.allowed = true;
  fast_decode.wide_allowed = true;
  return o;
}

void expect_same_outcome(const Outcome &careful, const Outcome &fast) {
  EXPECT_EQ(careful.run.result, fast.run.result);
  EXPECT_EQ(careful.run.exit_status, fast.run.exit_status);
  EXPECT_TRUE(careful.run.output == fast.run.output);
  EXPECT_EQ(careful.run.pieces, fast.run.pieces);
  EXPECT_EQ(careful.run.fill_after, fast.run.fill_after);
  EXPECT_EQ(careful.run.crc, fast.run.crc);
  EXPECT_EQ(careful.run.live_blocks, fast.run.live_blocks);
  EXPECT_EQ(careful.out, fast.out);
  EXPECT_EQ(careful.err, fast.err);
  EXPECT_EQ(careful.bit_buffer, fast.bit_buffer);
  EXPECT_EQ(careful.bit_count, fast.bit_count);
  EXPECT_EQ(careful.window_pos, fast.window_pos);
  EXPECT_EQ(careful.rest.size(), fast.rest.size());
  EXPECT_TRUE(careful.rest == fast.rest);
}

// Both builds of the hot loop end exactly as the careful loop does.
void expect_same(const Outcome &careful, const Bytes &archive, bool from_file) {
  for (Path path : {Path::Fast, Path::FastPlainCopies}) {
    SCOPED_TRACE(path == Path::Fast ? "hot loop" : "hot loop, plain copies");
    expect_same_outcome(careful, run_engine(archive, path, from_file));
  }
}

Bytes deflate_raw(const Bytes &data, int level, int strategy, int mem_level = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef *>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text, runs, short repeated patterns, random stretches and bytes of a
// skewed distribution (which give codes longer than the hot loop's
// tables), mixed by the seed.
Bytes mixed_data(std::size_t n, unsigned seed) {
  static const char *words[] = {"inflate ", "window ", "the ", "block ", "of ", "code\n",
                                "length ", "distance ", "a ", "tar ", "quellbox "};
  std::mt19937 random(seed);
  std::geometric_distribution<int> skew(0.08);
  Bytes b;
  while (b.size() < n) {
    switch (random() % 6) {
    case 0:
      for (int i = 0; i < 200; ++i) {
        const char *w = words[random() % 11];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
      }
      break;
    case 1:
      b.insert(b.end(), 1 + random() % 600, static_cast<std::uint8_t>(random()));
      break;
    case 2:
      for (int i = 0; i < 3000; ++i)
        b.push_back(static_cast<std::uint8_t>(random()));
      break;
    case 3:
      for (int i = 0; i < 4000; ++i)
        b.push_back(static_cast<std::uint8_t>(skew(random) & 0xFF));
      break;
    case 4: {
      // A short pattern repeated: matches whose distance is below their
      // length, with every period a word can hold and a few beyond.
      std::size_t period = 2 + random() % 30;
      std::size_t run = period + 1 + random() % 700;
      for (std::size_t i = 0; i < period; ++i)
        b.push_back(static_cast<std::uint8_t>(random()));
      for (std::size_t i = period; i < run; ++i)
        b.push_back(b[b.size() - period]);
      break;
    }
    default:
      // A copy from far back, near the window's reach.
      if (b.size() > 33000) {
        std::size_t from = b.size() - 32000 - random() % 760;
        for (int i = 0; i < 1000; ++i)
          b.push_back(b[from + static_cast<std::size_t>(i)]);
      }
      break;
    }
  }
  b.resize(n);
  return b;
}

const Bytes kTrailer = {'T', 'R', 'A', 'I', 'L', 'E', 'R', '!'};

TEST(FastDecodeTest, ValidStreamsDecodeAlikeOnBothPaths) {
  struct Way {
    int level, strategy, mem_level;
  };
  const Way ways[] = {{1, Z_DEFAULT_STRATEGY, 8}, {6, Z_DEFAULT_STRATEGY, 8},
                      {9, Z_DEFAULT_STRATEGY, 9}, {6, Z_FIXED, 8},
                      {6, Z_RLE, 8},              {6, Z_HUFFMAN_ONLY, 8},
                      {0, Z_DEFAULT_STRATEGY, 8}, {9, Z_FILTERED, 1}};
  unsigned seed = 1;
  for (const Way &way : ways) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32768}, std::size_t{200000}}) {
      SCOPED_TRACE(::testing::Message() << "level " << way.level << " strategy " << way.strategy
                                        << " size " << size);
      Bytes data = mixed_data(size, seed++);
      Bytes archive = deflate_raw(data, way.level, way.strategy, way.mem_level);
      archive.insert(archive.end(), kTrailer.begin(), kTrailer.end());
      Outcome careful = run_engine(archive, Path::Careful, false);
      ASSERT_EQ(careful.run.result, InflateOk);
      ASSERT_TRUE(careful.run.output == data);
      ASSERT_EQ(careful.rest, kTrailer);
      expect_same(careful, archive, false);
    }
  }
}

// Larger than the archive stream's buffer, so that the hot loop hands over
// at every buffer end and takes over again after the refill.
TEST(FastDecodeTest, StreamsLongerThanTheInputBufferDecodeAlikeFromAFile) {
  Bytes data = mixed_data(3000000, 77);
  for (int level : {1, 6}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    Bytes archive = deflate_raw(data, level, Z_DEFAULT_STRATEGY);
    ASSERT_GT(archive.size(), std::size_t{600000});
    archive.insert(archive.end(), kTrailer.begin(), kTrailer.end());
    Outcome careful = run_engine(archive, Path::Careful, true);
    ASSERT_EQ(careful.run.result, InflateOk);
    ASSERT_TRUE(careful.run.output == data);
    expect_same(careful, archive, true);
  }
}

// Flipped bits give invalid codes, bad lengths, wrong distances and block
// types; cuts give the end-of-file stop. Either way both paths end alike,
// and the stream is left where the careful loop alone leaves it.
TEST(FastDecodeTest, DamagedAndCutStreamsEndAlikeOnBothPaths) {
  std::mt19937 random(2024u);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
    Bytes good = deflate_raw(mixed_data(40000, 5 + static_cast<unsigned>(strategy)), 6, strategy);
    good.insert(good.end(), kTrailer.begin(), kTrailer.end());
    for (int round = 0; round < 250; ++round) {
      Bytes bad = good;
      int flips = 1 + static_cast<int>(random() % 3);
      for (int f = 0; f < flips; ++f) {
        std::size_t at = random() % (good.size() - kTrailer.size());
        bad[at] = static_cast<std::uint8_t>(bad[at] ^ (1u << (random() % 8)));
      }
      if (round % 4 == 3)
        bad.resize(random() % bad.size());
      SCOPED_TRACE(::testing::Message() << "strategy " << strategy << " round " << round);
      expect_same(run_engine(bad, Path::Careful, false), bad, false);
      if (::testing::Test::HasFailure())
        return;
    }
  }
}

// Dynamic blocks whose distance code is one of the two incomplete sets
// RFC 1951 allows: one 1-bit code after unused ones (as Go's compress/flate
// writes), or no code at all. Literals 'a' to 'p' take 5 bits each, the
// other literals, the end of block and the length symbols up to 271
// (lengths 3 to 30) 9 bits: a complete code, wide enough for the hot loop.
struct SparseDistanceStream {
  Bytes archive;
  Bytes data;
};

SparseDistanceStream sparse_distance_stream(unsigned seed, bool literals_only, std::size_t bad_at) {
  std::mt19937 random(seed);
  Lengths literal(272, 9);
  for (unsigned s = 'a'; s <= 'p'; ++s)
    literal[s] = 5;
  // Code 5: distances 7 and 8.
  Lengths distance = literals_only ? Lengths(30, 0) : Lengths{0, 0, 0, 0, 0, 1};
  Code lit(literal);
  Code dist(distance);
  SparseDistanceStream out;
  BitWriter w;
  std::size_t symbols = 0;
  for (int block = 0; block < 4; ++block) {
    put_dynamic_header(w, block == 3, literal, distance);
    for (int i = 0; i < 30000; ++i, ++symbols) {
      if (symbols == bad_at) {
        if (literals_only) {
          lit.put(w, 257); // a length, with no distance code to follow
        } else {
          lit.put(w, 257);
          w.put_code(1, 1); // the pattern the one distance code leaves free
        }
        // Well before the end of the input, where the hot loop still runs.
        for (int k = 0; k < 16; ++k)
          w.put_bits(0, 32);
        out.archive = w.bytes;
        return out;
      }
      if (literals_only || out.data.size() < 8 || random() % 3 != 0) {
        unsigned byte = random() % 50 == 0 ? static_cast<unsigned>(random() % 256)
                                           : 'a' + static_cast<unsigned>(random() % 16);
        lit.put(w, byte);
        out.data.push_back(static_cast<std::uint8_t>(byte));
      } else {
        unsigned length = 3 + static_cast<unsigned>(random() % 28);
        unsigned d = 7 + static_cast<unsigned>(random() % 2);
        put_match(w, lit, dist, length, d);
        for (unsigned k = 0; k < length; ++k)
          out.data.push_back(out.data[out.data.size() - d]);
      }
    }
    lit.put(w, 256);
  }
  w.align();
  w.bytes.insert(w.bytes.end(), kTrailer.begin(), kTrailer.end());
  out.archive = w.bytes;
  return out;
}

TEST(FastDecodeTest, SparseDistanceCodesDecodeAlikeOnBothPaths) {
  for (bool literals_only : {false, true}) {
    SCOPED_TRACE(literals_only ? "no distance code" : "one 1-bit distance code");
    SparseDistanceStream good = sparse_distance_stream(11, literals_only, SIZE_MAX);
    Outcome careful = run_engine(good.archive, Path::Careful, false);
    ASSERT_EQ(careful.run.result, InflateOk);
    ASSERT_TRUE(careful.run.output == good.data);
    ASSERT_EQ(careful.rest, kTrailer);
    expect_same(careful, good.archive, false);
    // zlib takes the same stream to the same bytes.
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes theirs(good.data.size() + 16);
    z.next_in = good.archive.data();
    z.avail_in = static_cast<uInt>(good.archive.size());
    z.next_out = theirs.data();
    z.avail_out = static_cast<uInt>(theirs.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    theirs.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_TRUE(theirs == good.data);
    // A distance that decodes as invalid, deep inside a block where the hot
    // loop runs, ends both paths alike.
    for (std::size_t bad_at : {std::size_t{20000}, std::size_t{75001}}) {
      SCOPED_TRACE(::testing::Message() << "invalid distance at symbol " << bad_at);
      Bytes bad = sparse_distance_stream(11, literals_only, bad_at).archive;
      Outcome careful_bad = run_engine(bad, Path::Careful, false);
      EXPECT_EQ(careful_bad.run.result, InflateBadData);
      expect_same(careful_bad, bad, false);
    }
  }
}

} // namespace

#endif // QUELLBOX_HAVE_ZLIB
