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

#include "common/messages.h"
#include "inflate/decode_run.h"
#include "inflate/deflate_writer.h"
#include "inflate/fast_decode.h"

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
// its 32-byte words where the processor has them, or without). In chunks
// as a file's buffer serves them (the input then ends and is refilled
// inside the data) or as one span.
Outcome run_engine(const Bytes &archive, Path way, bool in_chunks) {
  reset_engine();
  auto state = new_decoder();
  state->fast.allowed = way != Path::Careful;
  state->fast.wide_allowed = way != Path::FastPlainCopies;
  // The input buffer of the archive stream: 32 KiB, keeping 64 bytes of the
  // last when it starts over.
  ChunkedBytes chunks(archive, in_chunks ? 32768 : archive.size() + 1, 64);
  Outcome o;
  o.run = decode_with(*state, chunks.source);
  o.out = platform_fake.out;
  o.err = platform_fake.err;
  o.bit_buffer = state->bit_buffer;
  o.bit_count = state->bit_count;
  o.window_pos = state->window.pos;
  // After a failure the trailer is read from wherever fetching stopped;
  // after success, from where give_back_unused_bytes puts the input.
  if (o.run.result == InflateOk)
    give_back_unused_bytes(*state, chunks.source);
  o.rest = chunks.rest();
  return o;
}

void expect_same_outcome(const Outcome &careful, const Outcome &fast) {
  EXPECT_EQ(careful.run.result, fast.run.result);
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
void expect_same(const Outcome &careful, const Bytes &archive, bool in_chunks) {
  for (Path path : {Path::Fast, Path::FastPlainCopies}) {
    SCOPED_TRACE(path == Path::Fast ? "hot loop" : "hot loop, plain copies");
    expect_same_outcome(careful, run_engine(archive, path, in_chunks));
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
  static const char *words[] = {"inflate ", "window ",   "the ", "block ", "of ",      "code\n",
                                "length ",  "distance ", "a ",   "tar ",   "quellbox "};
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
  const Way ways[] = {{1, Z_DEFAULT_STRATEGY, 8},
                      {6, Z_DEFAULT_STRATEGY, 8},
                      {9, Z_DEFAULT_STRATEGY, 9},
                      {6, Z_FIXED, 8},
                      {6, Z_RLE, 8},
                      {6, Z_HUFFMAN_ONLY, 8},
                      {0, Z_DEFAULT_STRATEGY, 8},
                      {9, Z_FILTERED, 1}};
  unsigned seed = 1;
  for (const Way &way : ways) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{32768}, std::size_t{200000}}) {
      SCOPED_TRACE(::testing::Message()
                   << "level " << way.level << " strategy " << way.strategy << " size " << size);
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
TEST(FastDecodeTest, StreamsLongerThanTheInputBufferDecodeAlikeInChunks) {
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
// types; cuts give the end of the input. Either way both paths end alike,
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

// zlib's inflate as the control: what a raw Deflate stream decodes to.
Bytes inflate_raw(const Bytes &archive, std::size_t expected) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out(expected + 1);
  z.next_in = const_cast<Bytef *>(archive.data());
  z.avail_in = static_cast<uInt>(archive.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Decodes by the careful loop and both builds of the hot loop, from memory
// and in chunks, checks the careful result against zlib, and expects the
// hot loop to end exactly as the careful loop.
void expect_matches_zlib(const Bytes &archive, const Bytes &data) {
  Bytes with_trailer = archive;
  with_trailer.insert(with_trailer.end(), kTrailer.begin(), kTrailer.end());
  ASSERT_TRUE(inflate_raw(archive, data.size()) == data);
  for (bool in_chunks : {false, true}) {
    SCOPED_TRACE(in_chunks ? "in 32 KiB chunks" : "as one span");
    Outcome careful = run_engine(with_trailer, Path::Careful, in_chunks);
    ASSERT_EQ(careful.run.result, InflateOk);
    ASSERT_TRUE(careful.run.output == data);
    ASSERT_EQ(careful.rest, kTrailer);
    expect_same(careful, with_trailer, in_chunks);
  }
}

// A block of short codes: the literal/length code takes at most three bits
// (literals 'a' and 'b', the end of the block, lengths 227 to 258), the
// distance code one to fourteen bits, so the distance root is wider than
// the literal/length root and the longer distance codes pass through
// sub-tables. Returns the stream; `data` gets what it decodes to.
Bytes short_code_stream(unsigned seed, std::size_t symbols, Bytes &data) {
  std::vector<std::uint16_t> literal(286, 0);
  literal['a'] = 2;
  literal['b'] = 2;
  literal[256] = 2;
  literal[284] = 3; // lengths 227 to 257
  literal[285] = 3; // length 258
  std::vector<std::uint16_t> distance(30, 0);
  for (unsigned d = 0; d < 14; ++d)
    distance[d] = static_cast<std::uint16_t>(d + 1);
  distance[14] = 14;
  const Code literals(literal);
  const Code distances(distance);
  BitWriter w;
  put_dynamic_header(w, true, literal, distance);
  std::mt19937 random(seed);
  data.clear();
  for (std::size_t i = 0; i < symbols; ++i) {
    if (data.size() < 2 || random() % 4 == 0) {
      std::uint8_t byte = random() % 2 ? 'a' : 'b';
      literals.put(w, byte);
      data.push_back(byte);
      continue;
    }
    unsigned length = random() % 3 == 0 ? 258u : 227u + static_cast<unsigned>(random() % 31);
    // Distance codes 0 to 14 cover distances 1 to 192; shorter ones come
    // more often, as their codes are shorter.
    unsigned code = 0;
    while (code < 14 && random() % 2)
      ++code;
    unsigned dist =
        kDistanceBase[code] + static_cast<unsigned>(random() % (1u << kDistanceExtra[code]));
    if (dist > data.size())
      dist = static_cast<unsigned>(data.size());
    put_match(w, literals, distances, length, dist);
    for (unsigned k = 0; k < length; ++k)
      data.push_back(data[data.size() - dist]);
  }
  literals.put(w, 256);
  return w.bytes;
}

TEST(FastDecodeTest, ShortCodeBlocksDecodeAlikeOnBothPathsAndAsZlib) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Bytes data;
    Bytes archive = short_code_stream(seed, 3000 + seed * 7000, data);
    expect_matches_zlib(archive, data);
  }
  // zlib's own short codes: runs of zeros, and a four-letter alphabet.
  Bytes zeros(1 << 20, 0);
  Bytes letters(300000);
  std::mt19937 random(9);
  for (auto &b : letters)
    b = static_cast<std::uint8_t>("acgt"[random() % 4]);
  for (const Bytes *data : {&zeros, &letters})
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_RLE, Z_HUFFMAN_ONLY}) {
      SCOPED_TRACE(::testing::Message() << "size " << data->size() << " strategy " << strategy);
      expect_matches_zlib(deflate_raw(*data, 6, strategy), *data);
    }
}

// The same short-code blocks damaged and cut: the hot loop hands over in
// the middle of them and must leave the stream where the careful loop
// alone does, though it fetched the distance codes' tables further.
TEST(FastDecodeTest, DamagedShortCodeBlocksEndAlikeOnBothPaths) {
  std::mt19937 random(4242u);
  Bytes data;
  Bytes good = short_code_stream(7, 20000, data);
  good.insert(good.end(), kTrailer.begin(), kTrailer.end());
  for (int round = 0; round < 300; ++round) {
    Bytes bad = good;
    int flips = 1 + static_cast<int>(random() % 2);
    for (int f = 0; f < flips; ++f) {
      // Past the block header, mostly: a damaged header is refused early.
      std::size_t at = 40 + random() % (good.size() - kTrailer.size() - 40);
      bad[at] = static_cast<std::uint8_t>(bad[at] ^ (1u << (random() % 8)));
    }
    if (round % 3 == 2)
      bad.resize(40 + random() % (bad.size() - 40));
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expect_same(run_engine(bad, Path::Careful, false), bad, false);
    if (::testing::Test::HasFailure())
      return;
  }
}

// A block of short codes that ends within a few symbols, followed by a
// reserved block type: the run fails there and the trailer is read from
// wherever fetching stopped, which the code-length code's lookups decided
// when the hot loop stops at once.
TEST(FastDecodeTest, ShortCodeBlockEndingAtOnceLeavesTheStreamAlike) {
  std::vector<std::uint16_t> literal(286, 0);
  literal['a'] = 2;
  literal['b'] = 2;
  literal[256] = 2;
  literal[284] = 3;
  literal[285] = 3;
  std::vector<std::uint16_t> distance(30, 0);
  distance[0] = 1;
  distance[1] = 1;
  const Code literals(literal);
  for (unsigned symbols = 0; symbols < 12; ++symbols)
    for (unsigned filler = 0; filler < 8; ++filler) {
      SCOPED_TRACE(::testing::Message() << symbols << " literals, " << filler << " filler bits");
      BitWriter w;
      // Fixed blocks of 19 bits first, so that the short-code block starts
      // at every bit offset.
      for (unsigned f = 0; f < filler; ++f) {
        w.put_bits(0, 1);
        w.put_bits(1, 2);
        fixed_literal_code().put(w, 144);
        fixed_literal_code().put(w, 256);
      }
      // A code-length code of 1 to 7 bits: its lookups fetch up to six
      // bits beyond the last length, further than the block's own.
      w.put_bits(0, 1);
      w.put_bits(2, 2);
      w.put_bits(286 - 257, 5);
      w.put_bits(30 - 1, 5);
      w.put_bits(19 - 4, 4);
      std::vector<std::uint16_t> cl(19, 0);
      cl[0] = 1;
      cl[2] = 2;
      cl[3] = 3;
      cl[1] = 4;
      cl[16] = 5;
      cl[17] = 6;
      cl[18] = 7;
      cl[4] = 7;
      for (unsigned j = 0; j < 19; ++j)
        w.put_bits(cl[kCodeLengthOrder[j]], 3);
      const Code lengths_code(cl);
      for (auto l : literal)
        lengths_code.put(w, l);
      for (auto l : distance)
        lengths_code.put(w, l);
      for (unsigned i = 0; i < symbols; ++i)
        literals.put(w, i % 2 ? 'a' : 'b');
      literals.put(w, 256);
      w.put_bits(1, 1);
      w.put_bits(3, 2); // reserved
      Bytes archive = w.bytes;
      archive.insert(archive.end(), 40, 0x5A);
      expect_same(run_engine(archive, Path::Careful, false), archive, false);
    }
}

// A literal, then matches of one length at one distance, in a fixed block
// (a complete stream). `data` gets what it decodes to.
Bytes repeat_stream(unsigned distance, unsigned length, unsigned matches, Bytes &data) {
  BitWriter w;
  w.put_bits(1, 1);
  w.put_bits(1, 2);
  data.clear();
  // A pattern of `distance` distinct-ish bytes to repeat.
  for (unsigned i = 0; i < distance; ++i) {
    std::uint8_t byte = static_cast<std::uint8_t>(i * 37 + 11);
    fixed_literal_code().put(w, byte);
    data.push_back(byte);
  }
  for (unsigned m = 0; m < matches; ++m) {
    put_match(w, fixed_literal_code(), fixed_distance_code(), length, distance);
    for (unsigned k = 0; k < length; ++k)
      data.push_back(data[data.size() - distance]);
  }
  fixed_literal_code().put(w, 256);
  return w.bytes;
}

// Overlapping copies move whole words: every length at distance 1, and
// every distance up to 64 with long matches, against zlib and the careful
// loop. The matches run over the window's end, where the exact copy splits
// them.
TEST(FastDecodeTest, RepeatedPatternsOfEveryShortDistanceAndLength) {
  Bytes data;
  for (unsigned length = 3; length <= 258; ++length) {
    SCOPED_TRACE(::testing::Message() << "distance 1 length " << length);
    expect_matches_zlib(repeat_stream(1, length, 40000 / length + 140, data), data);
    if (::testing::Test::HasFailure())
      return;
  }
  for (unsigned distance = 1; distance <= 64; ++distance)
    for (unsigned length : {distance + 1 < 3 ? 3u : distance + 1, 100u, 257u, 258u}) {
      if (length > 258)
        continue;
      SCOPED_TRACE(::testing::Message() << "distance " << distance << " length " << length);
      expect_matches_zlib(repeat_stream(distance, length, 70000 / length, data), data);
      if (::testing::Test::HasFailure())
        return;
    }
}

} // namespace

#endif // QUELLBOX_HAVE_ZLIB
