// The decoder for an unknown history and the block-start finder, on
// streams of the tests' own compressor (and zlib's where it is installed):
// from every true block start the placeholders, once replaced with the 32
// KiB before, give the stream's bytes; the decoder refuses what either the
// project's decoder or zlib refuses; the finder never passes over a true
// block start, and its false starts in random data do not decode far.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "inflate/deflate_writer.h"
#include "parallel/block_finder.h"
#include "parallel/marker_inflate.h"
#include "parallel/test_deflate.h"
#include "support/zlib_control.h"

namespace {

using namespace parallel_test;

// The data compressed in several ways, with where the blocks start.
struct Made {
  std::string name;
  Bytes stream;
  // Each entry gives a block's first bit in the stream and the number of output bytes made before
  // it.
  std::vector<BlockStart> starts;
};
// Only the project's own compressor contributes where zlib is absent, so the tests built on this
// must hold for those three streams alone.
std::vector<Made> streams_of(const Bytes &data) {
  std::vector<Made> out;
  const struct {
    const char *name;
    Blocks blocks;
    std::size_t symbols;
    unsigned depth;
  } kinds[] = {
      {"best", Blocks::Best, 20000, 16},
      {"dynamic", Blocks::Dynamic, 8000, 32},
      {"dynamic, short matches", Blocks::Dynamic, 30000, 1},
  };
  for (const auto &k : kinds) {
    Deflated d = own_deflate_stream(data, k.blocks, k.symbols, {}, k.depth);
    out.push_back({k.name, std::move(d.stream), std::move(d.starts)});
  }
#ifdef QUELLBOX_HAVE_ZLIB
  for (int level : {1, 6, 9}) {
    Bytes stream = zlib_deflate(data, level);
    // zlib reports no block positions, so they are read back from its finished stream. This has to
    // happen before the stream is moved into the result.
    std::vector<BlockStart> starts = block_starts(stream);
    out.push_back({"zlib level " + std::to_string(level), std::move(stream), std::move(starts)});
  }
#endif
  return out;
}

// Keeps every piece's new output as bytes (placeholders kept as symbols).
struct CollectChannel final : PieceChannel {
  // Bytes are widened to 16 bits here, so pieces of either width join into one sequence; a value
  // of marker_first or more is still a placeholder.
  std::vector<std::uint16_t> symbols;
  // One entry per piece, in the order handed over: true for 16-bit symbols, false for plain bytes.
  std::vector<bool> widths;
  // Every piece taken lives until the channel is destroyed, whether it was put or dropped.
  std::vector<std::unique_ptr<std::uint8_t[]>> owned;
  std::uint8_t *take_piece() override {
    owned.emplace_back(new std::uint8_t[piece_bytes]);
    return owned.back().get();
  }
  // A piece begins with marker_window elements of history, and the new output follows them. Both
  // are counted in elements of the piece's own width, so the output starts twice as many bytes in
  // when the piece is wide.
  bool put_piece(std::uint8_t *piece, bool wide, std::uint32_t count) override {
    widths.push_back(wide);
    for (std::uint32_t i = 0; i < count; ++i)
      symbols.push_back(wide ? reinterpret_cast<const std::uint16_t *>(piece)[marker_window + i]
                             : piece[marker_window + i]);
    return true;
  }
  // Nothing to free: the piece still belongs to the list of owned ones.
  void drop_piece(std::uint8_t *) override {}
};

// Adds zero bytes after the data so that the decoder and the finder may read ahead. Callers still
// pass the unpadded size, which is what marks the end of the input.
Bytes padded(Bytes b) {
  b.resize(b.size() + marker_input_padding);
  return b;
}

TEST(MarkerInflate, FromEveryBlockStartWithUnknownHistory) {
  // Text from a small vocabulary copies from far back all along; noise
  // between its stretches clears the window of placeholders.
  Bytes data;
  for (unsigned k = 0; k < 4; ++k) {
    Bytes text = text_data(300000, 3 + k);
    Bytes noise = noise_data(50000, 30 + k);
    data.insert(data.end(), text.begin(), text.end());
    data.insert(data.end(), noise.begin(), noise.end());
  }
  // Eight copies of 32 KiB of noise can only be matched at distance 32768, the farthest deflate
  // allows, so a match reaches the very oldest byte of the window.
  Bytes period = noise_data(32768, 4);
  for (int i = 0; i < 8; ++i)
    data.insert(data.end(), period.begin(), period.end());
  for (const Made &made : streams_of(data)) {
    const Bytes &stream = made.stream;
    const Bytes input = padded(stream);
    const std::vector<BlockStart> &starts = made.starts;
    // Six blocks or more make sure that some runs stop at a boundary and others reach the end of
    // the stream.
    ASSERT_GT(starts.size(), 5u);
    bool saw_wide = false, saw_narrow_after = false;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const BlockStart &s = starts[i];
      SCOPED_TRACE(testing::Message() << made.name << " block " << i);
      // Each run covers three blocks and must stop exactly at the start of the fourth. The last
      // three starts have no such block, so they run without a stop to the end of the stream.
      std::uint64_t stop = i + 3 < starts.size() ? starts[i + 3].bit : ~0ull;
      std::uint64_t expect_end = i + 3 < starts.size() ? starts[i + 3].output : data.size();
      CollectChannel channel;
      // The null history makes the decoder write placeholders for whatever it copies from before
      // the block.
      MarkerResult r = marker_inflate(input.data(), stream.size(), s.bit, stop, nullptr, channel);
      ASSERT_EQ(r.end, i + 3 < starts.size() ? MarkerEnd::Boundary : MarkerEnd::StreamEnd);
      if (i + 3 < starts.size()) {
        EXPECT_EQ(r.end_bit, stop);
      }
      ASSERT_EQ(r.output, expect_end - s.output);
      // The 32 KiB before the block (zeros before the stream's start).
      std::uint8_t window[marker_window] = {};
      for (std::uint32_t j = 0; j < marker_window; ++j) {
        // The subtraction is done signed so that positions before the stream come out negative.
        // With 100 bytes of output before the block, entries 0 to 32667 are zero and the last 100
        // hold data[0] to data[99].
        std::int64_t at = static_cast<std::int64_t>(s.output) - marker_window + j;
        window[j] = at >= 0 ? data[static_cast<std::size_t>(at)] : 0;
      }
      for (std::size_t k = 0; k < channel.symbols.size(); ++k) {
        std::uint16_t v = channel.symbols[k];
        // A placeholder's distance above marker_first is its index in the window: 0 is the oldest
        // byte, marker_window - 1 the one just before the block.
        std::uint8_t b = v < marker_first ? static_cast<std::uint8_t>(v) : window[v - marker_first];
        ASSERT_EQ(b, data[static_cast<std::size_t>(s.output + k)]) << "at " << k;
      }
      // With no history the first piece of a run has to be wide; narrow pieces are looked for only
      // after it, which shows that the decoder changed over within a run.
      saw_wide = saw_wide || (!channel.widths.empty() && channel.widths[0]);
      for (std::size_t k = 1; k < channel.widths.size(); ++k)
        saw_narrow_after = saw_narrow_after || !channel.widths[k];
    }
    EXPECT_TRUE(saw_wide);
    EXPECT_TRUE(saw_narrow_after); // bytes once the window holds no placeholder
  }
}

// The window learnt while the decoder runs: from the next piece on, the
// decoder goes on in plain bytes, and every byte is still the true one.
TEST(MarkerInflate, GoesOnInBytesOnceTheWindowIsKnown) {
  // Text from a small vocabulary alone keeps placeholders in the window.
  const Bytes data = text_data(1500000, 5);
  const Deflated made = own_deflate_stream(data, Blocks::Dynamic);
  const Bytes &stream = made.stream;
  const Bytes input = padded(stream);
  const std::vector<BlockStart> &starts = made.starts;
  ASSERT_GT(starts.size(), 3u);
  // The second block, since the first has no bytes before it and its window would be all zeros.
  const BlockStart &s = starts[1];
  std::uint8_t window[marker_window] = {};
  for (std::uint32_t j = 0; j < marker_window; ++j) {
    std::int64_t at = static_cast<std::int64_t>(s.output) - marker_window + j;
    window[j] = at >= 0 ? data[static_cast<std::size_t>(at)] : 0;
  }
  // Collects like CollectChannel, and also answers the decoder's question whether the window has
  // become known.
  struct LearningChannel final : PieceChannel {
    CollectChannel collect;
    const std::uint8_t *window = nullptr;
    unsigned asked = 0;
    std::uint8_t *take_piece() override { return collect.take_piece(); }
    bool put_piece(std::uint8_t *piece, bool wide, std::uint32_t count) override {
      return collect.put_piece(piece, wide, count);
    }
    void drop_piece(std::uint8_t *piece) override { collect.drop_piece(piece); }
    // The first call always says unknown, and later ones give the window. Where the test leaves
    // the window null, every answer is null and the decoder must keep its placeholders.
    const std::uint8_t *known_window() override { return ++asked > 1 ? window : nullptr; }
  };
  for (bool learn : {false, true}) {
    SCOPED_TRACE(learn ? "window learnt" : "window never known");
    LearningChannel channel;
    channel.window = learn ? window : nullptr;
    MarkerResult r = marker_inflate(input.data(), stream.size(), s.bit, ~0ull, nullptr, channel);
    ASSERT_EQ(r.end, MarkerEnd::StreamEnd);
    const std::vector<std::uint16_t> &symbols = channel.collect.symbols;
    ASSERT_EQ(symbols.size(), data.size() - s.output);
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      std::uint16_t v = symbols[k];
      // Both runs are resolved with the true window; in the learning run only the early wide
      // pieces can still hold placeholders.
      std::uint8_t b = v < marker_first ? static_cast<std::uint8_t>(v) : window[v - marker_first];
      ASSERT_EQ(b, data[static_cast<std::size_t>(s.output + k)]) << "at " << k;
    }
    const std::vector<bool> &widths = channel.collect.widths;
    // Enough pieces for the check from piece 2 onwards to cover several of them.
    ASSERT_GT(widths.size(), 4u);
    // Pieces 0 and 1 are wide even when the window is learnt, because the first answer is null;
    // the change shows from piece 2.
    EXPECT_TRUE(widths[0]);
    EXPECT_TRUE(widths[1]);
    // Without the window the placeholders stay to the end.
    EXPECT_EQ(widths.back(), !learn);
    if (learn) {
      for (std::size_t k = 2; k < widths.size(); ++k)
        EXPECT_FALSE(widths[k]) << "piece " << k;
    }
  }
}

// A dynamic block built field by field: its code-length code gives 4-bit
// codes to 0..12 and 16..18; literals 0..254 have 8 bits, 255 and 256 nine.
struct DynamicBlock {
  // The field as written, which is the number of literal/length codes less 257; 0 therefore means
  // 257 codes, up to the end-of-block symbol.
  unsigned hlit_field = 0;
  // The count itself, not the field: build() writes it less one. It has to match the size of
  // dist_lengths, which nothing checks.
  unsigned hdist = 1;
  // Sixteen codes of 4 bits fill the code space exactly, so taking any one away leaves the code
  // incomplete.
  std::vector<unsigned> cl_symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 17, 18};
  // Left empty, build() puts in the default set of 257 lengths.
  std::vector<unsigned> lit_lengths;
  // A lone 1-bit code leaves half the code space unused, and is the incomplete distance code that
  // the first case expects to be accepted.
  std::vector<unsigned> dist_lengths = {1};
  bool start_with_repeat = false;
  unsigned type = 2;

  // Writes one final block with no data but its end-of-block code, so a valid block decodes to
  // nothing and any refusal comes from its header.
  Bytes build() const {
    deflate_test::BitWriter w;
    w.put_bits(1, 1);
    w.put_bits(type, 2);
    w.put_bits(hlit_field, 5);
    w.put_bits(hdist - 1, 5);
    // The field holds the count less 4; all 19 code-length lengths are sent, including the zeros.
    w.put_bits(19 - 4, 4);
    // Deflate's fixed order for sending the code-length lengths.
    static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    unsigned cl_code[19] = {};
    bool has[19] = {};
    unsigned next = 0;
    // Canonical codes of equal length count up in symbol order, so the outer loop goes over the
    // symbols: 0 to 12 get codes 0 to 12, and 16, 17 and 18 get 13, 14 and 15.
    for (unsigned s = 0; s < 19; ++s)
      for (unsigned c : cl_symbols)
        if (c == s) {
          has[s] = true;
          cl_code[s] = next++;
        }
    for (unsigned j = 0; j < 19; ++j)
      w.put_bits(has[order[j]] ? 4 : 0, 3);
    std::vector<unsigned> lengths = lit_lengths;
    if (lengths.empty()) {
      // 255 codes of 8 bits and two of 9 fill the space exactly: 255/256 + 2/512 = 1. The 8-bit
      // codes are 0 to 254, so the 9-bit ones are 510 for symbol 255 and 511 for symbol 256.
      lengths.assign(257, 8);
      lengths[255] = lengths[256] = 9;
    }
    // Deflate sends the literal and distance lengths as one run, with no break between them.
    lengths.insert(lengths.end(), dist_lengths.begin(), dist_lengths.end());
    if (start_with_repeat) {
      // Symbol 16 with extra bits 0 repeats the previous length three times, but none has been
      // sent yet. Three lengths are removed to make up for it, so the total still matches the
      // header's counts.
      w.put_code(cl_code[16], 4);
      w.put_bits(0, 2);
      lengths.erase(lengths.begin(), lengths.begin() + 3);
    }
    // Each length must be among cl_symbols: one that is missing has no code of its own, and its
    // entry of 0 would be written as the code of symbol 0.
    for (unsigned l : lengths)
      w.put_code(cl_code[l], 4);
    // The end-of-block code: 9 bits, the last code of that length.
    w.put_code(511, 9);
    return w.bytes;
  }
};

// Decodes from bit 0 with a known window of zeros, so no placeholders arise, and returns only how
// the run ended.
MarkerEnd decode_all(const Bytes &stream) {
  Bytes input = padded(stream);
  CollectChannel channel;
  std::uint8_t window[marker_window] = {};
  return marker_inflate(input.data(), stream.size(), 0, ~0ull, window, channel).end;
}

TEST(MarkerInflate, RefusesWhatEitherDecoderRefuses) {
  struct Case {
    const char *name;
    DynamicBlock block;
    MarkerEnd end;
  };
  std::vector<Case> cases;
  cases.push_back({"valid, one 1-bit distance code", {}, MarkerEnd::StreamEnd});
  {
    DynamicBlock b;
    b.hdist = 2;
    b.dist_lengths = {1, 1};
    cases.push_back({"valid, two distance codes", b, MarkerEnd::StreamEnd});
  }
  {
    DynamicBlock b;
    // Field 30 means 287 literal/length codes, one more than the 286 that deflate allows.
    b.hlit_field = 30;
    cases.push_back({"HLIT field 30", b, MarkerEnd::BadData});
  }
  {
    DynamicBlock b;
    b.start_with_repeat = true;
    b.lit_lengths.assign(257, 8);
    b.lit_lengths[255] = b.lit_lengths[256] = 9;
    cases.push_back({"repeat before any length", b, MarkerEnd::BadData});
  }
  {
    DynamicBlock b;
    // Drops symbol 18, which leaves 15 of the 16 codes. No length sent uses it, so the incomplete
    // code is the only flaw.
    b.cl_symbols.pop_back();
    cases.push_back({"incomplete code-length code", b, MarkerEnd::BadData});
  }
  {
    DynamicBlock b;
    b.lit_lengths.assign(257, 8);
    // The other 256 codes of 8 bits are complete by themselves, so only the missing end-of-block
    // code is wrong.
    b.lit_lengths[256] = 0;
    cases.push_back({"no end-of-block code", b, MarkerEnd::BadData});
  }
  {
    DynamicBlock b;
    b.hdist = 2;
    // Again a single 1-bit code, but a second length of 0 is sent with it; unlike the first case,
    // this must be refused.
    b.dist_lengths = {1, 0};
    cases.push_back({"one distance code of two", b, MarkerEnd::BadData});
  }
  {
    DynamicBlock b;
    // One 2-bit code fills only a quarter of the space; the exception for a lone code holds for 1
    // bit only.
    b.dist_lengths = {2};
    cases.push_back({"one 2-bit distance code", b, MarkerEnd::BadData});
  }
  {
    DynamicBlock b;
    // The deflate format lets a block of literals alone send a single zero distance length; the
    // decoder is expected to refuse it all the same.
    b.dist_lengths = {0};
    cases.push_back({"no distance code", b, MarkerEnd::BadData});
  }
  {
    DynamicBlock b;
    b.type = 3;
    cases.push_back({"block type 3", b, MarkerEnd::BadData});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_all(c.block.build()), c.end);
  }
  // Stored blocks: LEN and NLEN must agree.
  EXPECT_EQ(decode_all({0x01, 0x02, 0x00, 0xFD, 0xFF, 'a', 'b'}), MarkerEnd::StreamEnd);
  // NLEN must be the complement of LEN: for 0x0002 that is 0xFFFD, and here it is 0xFFFC.
  EXPECT_EQ(decode_all({0x01, 0x02, 0x00, 0xFC, 0xFF, 'a', 'b'}), MarkerEnd::BadData);
  // Cut short: the input ran out.
  EXPECT_EQ(decode_all({0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}), MarkerEnd::OutOfInput);
}

TEST(BlockFinder, NeverPassesOverATrueBlockStart) {
  Bytes data = text_data(1000000, 8);
  Bytes noise = noise_data(200000, 9);
  data.insert(data.end(), noise.begin(), noise.end());
  for (const Made &made : streams_of(data)) {
    SCOPED_TRACE(made.name);
    const Bytes &stream = made.stream;
    const Bytes input = padded(stream);
    const std::vector<BlockStart> &starts = made.starts;
    // Each search starts one bit after the previous true start. A false start may turn up before
    // the next true one, but the search may not go beyond it.
    std::uint64_t from = 0;
    for (const BlockStart &s : starts) {
      const auto byte = static_cast<std::size_t>(s.bit / 8);
      // The type's two bits follow the final bit and may straddle two bytes, as when the block
      // starts at bit 6 of a byte; hence the 16-bit value. For a start in the last byte, the
      // second one comes from the padding.
      unsigned type = (input[byte + 1] << 8 | input[byte]) >> (s.bit % 8 + 1) & 3u;
      const bool final_block = (input[byte] >> (s.bit % 8) & 1u) != 0;
      BlockCandidate c = find_block_start(input.data(), stream.size(), from, stream.size() * 8);
      // Only dynamic and stored blocks that are not the last are required to be found; fixed and
      // final blocks are passed over without a check.
      if ((type == 2 || type == 0) && !final_block) {
        EXPECT_LE(c.bit, s.bit);
        // A range of this one bit shows that the true start itself is accepted, and not just some
        // false start before it.
        BlockCandidate exact = find_block_start(input.data(), stream.size(), s.bit, s.bit + 1);
        EXPECT_EQ(exact.bit, s.bit);
        EXPECT_EQ(exact.kind, type == 2 ? BlockKind::Dynamic : BlockKind::Stored);
      }
      from = s.bit + 1;
    }
  }
}

// The search over many positions at once finds the first position that a
// search of that one position alone accepts, wherever the range starts and
// ends.
TEST(BlockFinder, ScanFindsTheFirstStartOfEachPosition) {
  // Noise supplies false starts, and the stream of small blocks after it supplies many true ones.
  Bytes data = noise_data(40000, 12);
  Deflated d = own_deflate_stream(text_data(200000, 12), Blocks::Best, 800);
  data.insert(data.end(), d.stream.begin(), d.stream.end());
  const Bytes input = padded(data);
  const std::uint64_t bits = data.size() * 8;
  // The verdict for every bit position, each found by a search one bit wide; the wider searches
  // below are measured against it.
  std::vector<BlockKind> alone(static_cast<std::size_t>(bits));
  std::size_t found = 0;
  for (std::uint64_t p = 0; p < bits; ++p) {
    BlockCandidate c = find_block_start(input.data(), data.size(), p, p + 1);
    alone[static_cast<std::size_t>(p)] = c.kind;
    found += c.kind != BlockKind::None;
    // A search that finds nothing reports the end of its range as the position.
    ASSERT_EQ(c.bit, c.kind == BlockKind::None ? p + 1 : p);
  }
  ASSERT_GT(found, 10u);
  std::mt19937 rng(13);
  for (int trial = 0; trial < 3000; ++trial) {
    std::uint64_t from = rng() % bits;
    // The length may be 0; an empty range must then give its own start and no candidate.
    std::uint64_t to = std::min(bits, from + rng() % 3000);
    std::uint64_t expect = from;
    // The bound is tested first because the range may end at the last bit, one past the table's
    // end.
    while (expect < to && alone[static_cast<std::size_t>(expect)] == BlockKind::None)
      ++expect;
    BlockCandidate c = find_block_start(input.data(), data.size(), from, to);
    ASSERT_EQ(c.bit, expect) << "from " << from << " to " << to;
    // Reaching the end of the range means nothing was accepted in it, so the table is not read
    // there.
    ASSERT_EQ(c.kind, expect < to ? alone[static_cast<std::size_t>(expect)] : BlockKind::None);
  }
}

TEST(BlockFinder, FalseStartsInRandomDataDoNotDecodeFar) {
  const Bytes noise = noise_data(1 << 20, 11);
  const Bytes input = padded(noise);
  std::uint64_t at = 0;
  int candidates = 0, far = 0;
  for (;;) {
    BlockCandidate c = find_block_start(input.data(), noise.size(), at, noise.size() * 8);
    if (c.kind == BlockKind::None)
      break;
    ++candidates;
    CollectChannel channel;
    MarkerResult r = marker_inflate(input.data(), noise.size(), c.bit, ~0ull, nullptr, channel);
    // The limit is above the 65535 bytes that one stored block can hold, so a single false stored
    // start cannot pass it. Runs ending in bad data or at a supposed end of stream are not
    // counted, however long.
    if (r.output > 65536 && (r.end == MarkerEnd::Boundary || r.end == MarkerEnd::OutOfInput))
      ++far;
    // Goes on one bit later, not after the decoded part, so overlapping candidates are tried too.
    at = c.bit + 1;
  }
  EXPECT_GT(candidates, 0);
  EXPECT_EQ(far, 0);
}

// Placeholders replaced in place, as the engine does it (bytes written over
// the start of the 16-bit symbols), wherever they fall among plain bytes:
// alone, in runs, at the edges of a stretch and in its short tail.
TEST(MarkerInflate, ResolvesPlaceholdersInPlace) {
  Bytes window(marker_window);
  // Neighbouring entries differ (3, 10, 17, ...), so an index that is off by one gives a wrong
  // byte.
  for (std::size_t j = 0; j < window.size(); ++j)
    window[j] = static_cast<std::uint8_t>(j * 7 + 3);
  Bytes table(marker_table_size);
  fill_marker_table(table.data(), window.data());
  // Lengths just below, at and above 16 and 32 cover full stretches with and without a tail; 0 is
  // the empty call.
  const std::vector<std::size_t> counts = {0, 1, 15, 16, 17, 31, 32, 33, 1000};
  for (std::size_t count : counts) {
    for (unsigned pattern = 0; pattern < 6; ++pattern) {
      std::vector<std::uint16_t> symbols(count);
      for (std::size_t i = 0; i < count; ++i) {
        // Pattern 0 has no placeholders; the others have them everywhere, first only, last only,
        // at the end of each 16, and scattered over about one in five.
        bool marker = pattern == 1   ? true
                      : pattern == 2 ? i == 0
                      : pattern == 3 ? i + 1 == count
                      : pattern == 4 ? i % 16 == 15
                      : pattern == 5 ? (i * 2654435761u >> 7) % 5 == 0
                                     : false;
        // The factor spreads the placeholders over the window and wraps round: i = 1 gives index
        // 4099, i = 8 gives 32792 - 32768 = 24.
        symbols[i] = marker ? static_cast<std::uint16_t>(marker_first + (i * 4099) % marker_window)
                            : static_cast<std::uint16_t>(i * 31 % 256);
      }
      Bytes expected(count);
      for (std::size_t i = 0; i < count; ++i)
        expected[i] = symbols[i] < marker_first ? static_cast<std::uint8_t>(symbols[i])
                                                : window[symbols[i] - marker_first];
      // Laid out like a wide piece: room for marker_window 16-bit symbols of history, then the
      // symbols. The bytes go to the front, so byte i is written well before symbol i's place and
      // the output never overtakes its input.
      std::vector<std::uint8_t> memory(std::size_t{2} * count + std::size_t{2} * marker_window);
      // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
      if (count > 0)
        std::memcpy(memory.data() + std::size_t{2} * marker_window, symbols.data(),
                    std::size_t{2} * count);
      resolve_markers(
          reinterpret_cast<const std::uint16_t *>(memory.data() + std::size_t{2} * marker_window),
          count, table.data(), memory.data());
      EXPECT_EQ(Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(count)),
                expected)
          << "count " << count << " pattern " << pattern;
    }
  }
}

} // namespace
