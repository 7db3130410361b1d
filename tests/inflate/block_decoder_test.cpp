/*
 * Checks a raw Deflate decoder against hand-built bit streams and, where zlib is compiled in,
 * against zlib's own encoder and decoder. Small helpers write block headers, codes and bodies into
 * a BitWriter, and two tables of rows pair such a stream with the result or the bytes it must
 * give. A decode call returns a DecodeRun with the result code, the delivered output, its piece
 * sizes and the number of tables still allocated, which the tests compare. The fakes behind
 * reset_engine are shared between runs, so loops reset them before each new stream, and allocation
 * faults are set after that reset. Later tests cover the history window, the end of the input, and
 * the position the byte source is left at.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef QUELLBOX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "inflate/bit_input.h"
#include "inflate/block_decoder.h"
#include "inflate/decode_run.h"
#include "inflate/deflate_writer.h"

namespace {

using namespace deflate_test;
using Bytes = std::vector<std::uint8_t>;
using Lengths = std::vector<std::uint16_t>;

// The generator is seeded by the caller, so a failing case can be repeated exactly. Bytes are the
// low 8 bits of each draw, which leaves next to nothing for a compressor to match.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto &x : b)
    x = static_cast<std::uint8_t>(random());
  return b;
}

// Compressible input: ten short words drawn at random, so that matches of varied length and
// distance turn up. Its callers stand inside the zlib sections, hence the maybe_unused mark for
// builds without zlib.
[[maybe_unused]] Bytes text_bytes(std::size_t n, unsigned seed) {
  static const char *words[] = {"inflate ", "window ", "the ",      "block ", "of ",
                                "code\n",   "length ", "distance ", "a ",     "tar "};
  std::mt19937 random(seed);
  Bytes b;
  while (b.size() < n) {
    const char *w = words[random() % 10];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  // The loop stops once the size reaches n or more, so the last word can run over; the cut makes
  // the length exact.
  b.resize(n);
  return b;
}

// A stored block of `data` (at most 65535 bytes).
void put_stored(BitWriter &w, bool final_block, const Bytes &data) {
  // Header bits go lowest first: one bit for the final block, then two for the type, 0 for stored.
  w.put_bits(final_block ? 1 : 0, 1);
  w.put_bits(0, 2);
  // The length words of a stored block start on a byte boundary, so the rest of the header byte is
  // padding.
  w.align();
  std::uint32_t len = static_cast<std::uint32_t>(data.size());
  // Length, then its complement, both low byte first: 40000 is 0x9C40 and gives 40 9C BF 63. The
  // second byte is len >> 8 without a mask, which is right only up to the 65535 limit.
  for (std::uint32_t v : {len & 0xFF, len >> 8, ~len & 0xFF, (~len >> 8) & 0xFF})
    w.put_byte(static_cast<std::uint8_t>(v));
  for (auto b : data)
    w.put_byte(b);
}

// Type 1 has no tables in the stream: the first code follows right behind these three bits,
// without alignment.
void put_fixed_start(BitWriter &w, bool final_block) {
  w.put_bits(final_block ? 1 : 0, 1);
  w.put_bits(1, 2);
}

// The bytes a match appends, by the definition of RFC 1951: each byte is
// the one `distance` back, so an overlap repeats what was just appended.
void append_match(Bytes &out, std::size_t length, std::size_t distance) {
  // The index is taken from the size at that moment, so the source moves along with the growing
  // output: "a" with length 3 and distance 1 becomes "aaaa". The distance must lie between 1 and
  // the current size.
  for (std::size_t i = 0; i < length; ++i)
    out.push_back(out[out.size() - distance]);
}

#ifdef QUELLBOX_HAVE_ZLIB
// zlib's raw inflate over the same bytes: Z_STREAM_END when it accepts them.
int zlib_inflate(const Bytes &input, Bytes *output = nullptr) {
  // A negative window size tells zlib to expect raw Deflate data without header or checksum, here
  // with a 32 KiB window.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK)
    return Z_MEM_ERROR;
  Bytes padded = input;
  padded.resize(input.size() + 64, 0); // let zlib see the fault, not the end
  z.next_in = padded.data();
  z.avail_in = static_cast<uInt>(padded.size());
  Bytes out(1 << 20);
  int rc;
  Bytes all;
  // Each turn offers a fresh 1 MiB of room and appends what zlib wrote into it. Anything but Z_OK
  // ends the loop, be it the end of the stream or an error.
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    all.insert(all.end(), out.data(), z.next_out);
  } while (rc == Z_OK && z.avail_in > 0);
  inflateEnd(&z);
  // The bytes are handed over on failure too, so the caller has to look at the return code before
  // comparing them.
  if (output != nullptr)
    *output = all;
  return rc;
}

// Compresses in one call, or with flush_every above 0 in pieces of that many bytes with a flush
// between them. The flushes put empty stored blocks into the stream, which a plain run would not
// contain.
Bytes zlib_deflate(const Bytes &data, int level, int strategy, int mem_level = 8,
                   int flush_every = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  // One deflate call per piece has to fit all its output, since the loop offers no further room.
  // deflateBound does not count the flushes, so 16 bytes are added per piece: 70000 bytes at 3001
  // each make 23 + 1 pieces and 384 bytes more.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 1024 +
            (flush_every > 0 ? 16 * (data.size() / static_cast<std::size_t>(flush_every) + 1) : 0));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t pos = 0;
  // Without flushing, the step is the whole input. For empty data it is 0, and the do-while still
  // makes its one pass with Z_FINISH, so a complete empty stream comes out.
  std::size_t step = flush_every > 0 ? static_cast<std::size_t>(flush_every) : data.size();
  int piece = 0;
  do {
    std::size_t n = std::min(step, data.size() - pos);
    z.next_in = const_cast<Bytef *>(data.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    // Moved on before the flush is chosen, so the piece that reaches the end gets Z_FINISH even
    // when the size is an exact multiple of the step.
    pos += n;
    // Pieces before the last alternate between the two flushes, starting with sync. A full flush
    // also makes the compressor forget its history, so later matches do not reach back over it.
    int flush = pos == data.size() ? Z_FINISH : (piece++ % 2 == 0 ? Z_SYNC_FLUSH : Z_FULL_FLUSH);
    int rc = deflate(&z, flush);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END);
  } while (pos < data.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
#endif

// Starts each test from fresh fakes. Tests that decode several streams call reset_engine again
// themselves, as SetUp runs once per test and not once per row.
class BlockDecoderTest : public ::testing::Test {
protected:
  void SetUp() override { reset_engine(); }
};

// --------------------------------------------------------------- failures

struct FailureRow {
  const char *what;
  // Called after reset_engine for its row, so a stream is built just before it is decoded.
  std::function<Bytes()> make;
  int result;
  bool zlib_accepts; // RFC 1951 permits it; this decoder refuses it all the same
  // Which allocation of the run is to fail, counted from 1; 0 asks for no failure.
  long fail_alloc_at = 0;
  // Picks the failing allocation by its size instead of its number; 0 leaves this off.
  std::size_t fail_alloc_size = 0;
};

// Literal/length code 'A' (65) 1 bit, end of block 1 bit; used where only
// the distance code matters.
Lengths two_symbol_literals() {
  // 257 lengths are the fewest a block can state, covering symbols 0 to 256. Two 1-bit codes fill
  // the code space exactly (1/2 + 1/2), so the literal side is valid and a refusal comes from
  // elsewhere.
  Lengths l(257, 0);
  l[65] = 1;
  l[256] = 1;
  return l;
}

// 'A' and 'B' 2 bits each, end of block 2 bits, length 3 (symbol 257) 2 bits.
Lengths literals_with_a_length() {
  // One entry more than the minimum, to reach symbol 257. Four 2-bit codes fill the code space: 4
  // * 1/4 = 1.
  Lengths l(258, 0);
  l[65] = 2;
  l[66] = 2;
  l[256] = 2;
  l[257] = 2;
  return l;
}

// The fields hold the counts less 257 and less 1, so 30 means 287 literal/length codes or 31
// distance codes, above the 286 and 30 that Deflate defines. The stream stops after 17 bits, so
// the refusal has to come from the counts themselves, before the 12 bits of code-length lengths
// are wanted.
Bytes header_only(unsigned hlit_field, unsigned hdist_field) {
  BitWriter w;
  w.put_bits(1, 1); // final
  w.put_bits(2, 2); // dynamic
  w.put_bits(hlit_field, 5);
  w.put_bits(hdist_field, 5);
  w.put_bits(0, 4); // HCLEN 4
  return w.bytes;
}

// HCLEN 4: lengths of code-length symbols 16, 17, 18, 0.
Bytes code_length_code_only(std::initializer_list<unsigned> four) {
  BitWriter w;
  w.put_bits(1, 1);
  w.put_bits(2, 2);
  w.put_bits(0, 5);
  w.put_bits(0, 5);
  w.put_bits(0, 4);
  // Three bits per length. With {0, 0, 1, 0} symbol 18 alone gets a 1-bit code and half the code
  // space stays free; {1, 1, 1, 0} asks for 3/2 of it.
  for (unsigned l : four)
    w.put_bits(l, 3);
  w.put_bits(0, 16); // what follows is never read
  return w.bytes;
}

// Writes one final dynamic block. The header and the two Code objects come from the same lengths,
// so what the body writes matches the tables the decoder builds. The body has to write the
// end-of-block code itself; rows whose header is refused leave it empty.
Bytes dynamic_block(const Lengths &literal, const Lengths &distance,
                    const std::function<void(BitWriter &, const Code &, const Code &)> &body) {
  BitWriter w;
  put_dynamic_header(w, true, literal, distance);
  Code lit(literal);
  Code dist(distance);
  body(w, lit, dist);
  return w.bytes;
}

// Start of a dynamic block of 257 + 1 lengths written by `lengths`.
Bytes repeats(const std::function<void(BitWriter &)> &lengths) {
  BitWriter w;
  put_dynamic_start(w, true, 0, 0);
  lengths(w);
  // Spare bits let the lookups go on, so that a bad repeat shows as bad data and not as the end of
  // the input.
  w.put_bits(0, 16);
  return w.bytes;
}

// Puts a good literal in front of the fault, so the failure strikes when a byte has already been
// decoded. The zero bits at the end keep the input from running out first.
Bytes fixed_fault(const std::function<void(BitWriter &)> &body) {
  BitWriter w;
  put_fixed_start(w, true);
  fixed_literal_code().put(w, 'x');
  body(w);
  w.put_bits(0, 16);
  return w.bytes;
}

// The smallest useful body: one literal and the end of the block. Without a match the distance
// code is not used, so a failure in such a row comes from building the tables.
const auto end_with_a = [](BitWriter &w, const Code &lit, const Code &) {
  lit.put(w, 65);
  lit.put(w, 256);
};

// NOLINTNEXTLINE(readability-function-size): one table of cases, read row by row
std::vector<FailureRow> failure_rows() {
  // Rows follow the order in which a block is read: type, stored lengths, counts, repeats, the
  // three codes, then the symbols in the body, and last the allocations. Over-subscribed and empty
  // codes expect InflateBadCode, incomplete ones InflateBadData; the distance code has exceptions,
  // listed in accept_rows.
  return {
      {"block type 3 is reserved",
       [] {
         BitWriter w;
         w.put_bits(1, 1);
         w.put_bits(3, 2);
         return w.bytes;
       },
       InflateBadCode, false},
      {"stored block whose second length word is not the complement",
       [] {
         BitWriter w;
         w.put_bits(1, 1);
         w.put_bits(0, 2);
         // The length is 5 and the second word 0x1234, where the complement would be 0xFFFA. Five
         // data bytes follow, so the mismatch is the one thing wrong.
         for (int b : {0x05, 0x00, 0x34, 0x12, 1, 2, 3, 4, 5})
           w.put_byte(static_cast<std::uint8_t>(b));
         return w.bytes;
       },
       InflateBadData, false},
      {"HLIT field 30", [] { return header_only(30, 0); }, InflateBadData, false},
      {"HLIT field 31", [] { return header_only(31, 0); }, InflateBadData, false},
      {"HDIST field 30", [] { return header_only(0, 30); }, InflateBadData, false},
      {"HDIST field 31", [] { return header_only(0, 31); }, InflateBadData, false},
      {"code 18 repeating past the lengths",
       [] {
         // The extra field of code 18 holds the repeat count less 11, so 127 stands for 138. Both
         // repeats together overrun the 257 + 1 lengths announced.
         return repeats([](BitWriter &w) {
           put_length_symbol(w, 18, 127); // 138 zeros
           put_length_symbol(w, 18, 127); // 276 > 258
         });
       },
       InflateBadData, false},
      {"code 17 repeating past the lengths",
       [] {
         // Codes 17 and 16 store their count less 3, so a field of 0 already means three lengths.
         // One place is left after 257, and the shortest repeat of code 17 overruns it by two.
         return repeats([](BitWriter &w) {
           put_length_symbol(w, 18, 127); // 138
           put_length_symbol(w, 18, 108); // 257
           put_length_symbol(w, 17, 0);   // 260 > 258
         });
       },
       InflateBadData, false},
      {"code 16 repeating past the lengths",
       [] {
         // Code 16 copies the length before it, so a real length of 8 goes first. Two places are
         // left after 256, one too few for the shortest repeat.
         return repeats([](BitWriter &w) {
           put_length_symbol(w, 18, 127); // 138
           put_length_symbol(w, 18, 106); // 255
           put_length_symbol(w, 8);       // 256
           put_length_symbol(w, 16, 0);   // 259 > 258
         });
       },
       InflateBadData, false},
      {"code-length code incomplete",
       [] {
         return code_length_code_only({0, 0, 1, 0});
       },
       InflateBadData, false},
      {"code-length code lengths all zero",
       [] {
         return code_length_code_only({0, 0, 0, 0});
       },
       InflateBadCode, false},
      {"code-length code over-subscribed",
       [] {
         return code_length_code_only({1, 1, 1, 0});
       },
       InflateBadCode, false},
      {"literal/length code incomplete",
       [] {
         Lengths l = two_symbol_literals();
         // Now 1/2 + 1/4 of the code space is used, which leaves a quarter of the bit patterns
         // without a symbol.
         l[256] = 2;
         return dynamic_block(l, {1}, [](BitWriter &, const Code &, const Code &) {});
       },
       InflateBadData, false},
      {"literal/length lengths all zero",
       [] {
         return repeats([](BitWriter &w) {
           put_length_symbol(w, 18, 127); // 138
           put_length_symbol(w, 18, 108); // 257 zeros: every literal/length
           put_length_symbol(w, 1);       // the one distance
         });
       },
       InflateBadCode, false},
      {"literal/length code over-subscribed",
       [] {
         Lengths l = two_symbol_literals();
         // A third 1-bit code, where only two can exist: 3/2 of the code space.
         l[66] = 1;
         return dynamic_block(l, {1}, [](BitWriter &, const Code &, const Code &) {});
       },
       InflateBadCode, false},
      {"distance code incomplete",
       [] {
         // Three 2-bit codes fill 3/4. The literals are valid and no match is written, so the
         // distance code is refused while its table is built, not on use.
         return dynamic_block(two_symbol_literals(), {2, 2, 2, 0}, end_with_a);
       },
       InflateBadData, false},
      {"distance code over-subscribed",
       [] {
         return dynamic_block(two_symbol_literals(), {1, 1, 1}, end_with_a);
       },
       InflateBadCode, false},
      // Of the incomplete distance codes only a single 1-bit code is taken.
      {"one 2-bit distance code with HDIST 4, after three zero lengths",
       [] {
         return dynamic_block(two_symbol_literals(), {0, 0, 0, 2}, end_with_a);
       },
       InflateBadData, false},
      {"one 1-bit and one 2-bit distance code",
       [] {
         // Adds up to 1/2 + 1/4. The exception for a lone code does not help, as two codes are in
         // use.
         return dynamic_block(two_symbol_literals(), {1, 0, 2}, end_with_a);
       },
       InflateBadData, false},
      {"two 1-bit distance codes and a third length",
       [] {
         // The two 1-bit codes already fill the space, so the further 5-bit code makes it 33/32.
         return dynamic_block(two_symbol_literals(), {1, 1, 5}, end_with_a);
       },
       InflateBadCode, false},
      // zlib takes a literal/length code of one 1-bit code; it stays refused.
      {"literal/length code of the end-of-block code alone, 1 bit",
       [] {
         Lengths l(257, 0);
         l[256] = 1;
         return dynamic_block(l, {1},
                              [](BitWriter &w, const Code &lit, const Code &) { lit.put(w, 256); });
       },
       InflateBadData, true},
      {"a length in a block without distance codes",
       [] {
         // A block may come without distance codes as long as it holds no match (see the rows of
         // literals only in accept_rows). The failure is therefore due at symbol 257, after a
         // literal has been decoded.
         return dynamic_block(literals_with_a_length(), {0, 0, 0, 0},
                              [](BitWriter &w, const Code &lit, const Code &) {
                                lit.put(w, 65);
                                lit.put(w, 257);
                                w.put_bits(0, 16);
                              });
       },
       InflateBadData, false},
      {"a length in a block without distance codes, HDIST 1",
       [] {
         return dynamic_block(literals_with_a_length(), {0},
                              [](BitWriter &w, const Code &lit, const Code &) {
                                lit.put(w, 65);
                                lit.put(w, 257);
                                w.put_bits(0, 16);
                              });
       },
       InflateBadData, false},
      {"the free pattern of a single 1-bit distance code after unused ones",
       [] {
         // The lone distance code has the pattern 0, and pattern 1 belongs to no symbol. The block
         // is accepted and has to fail when the match reads that bit.
         return dynamic_block(literals_with_a_length(), {0, 0, 0, 1},
                              [](BitWriter &w, const Code &lit, const Code &) {
                                lit.put(w, 65);
                                lit.put(w, 257);
                                w.put_code(1, 1); // the code is 0
                                w.put_bits(0, 16);
                              });
       },
       InflateBadData, false},
      {"fixed literal/length symbol 286",
       [] { return fixed_fault([](BitWriter &w) { fixed_literal_code().put(w, 286); }); },
       InflateBadData, false},
      {"fixed literal/length symbol 287",
       [] { return fixed_fault([](BitWriter &w) { fixed_literal_code().put(w, 287); }); },
       InflateBadData, false},
      {"fixed distance code 30",
       [] {
         // The fixed distance code gives all 32 five-bit patterns a symbol, but Deflate defines
         // distances for 0 to 29. Symbols 30 and 31 can thus be written and must be refused when
         // read.
         return fixed_fault([](BitWriter &w) {
           fixed_literal_code().put(w, 257);
           fixed_distance_code().put(w, 30);
         });
       },
       InflateBadData, false},
      {"fixed distance code 31",
       [] {
         return fixed_fault([](BitWriter &w) {
           fixed_literal_code().put(w, 257);
           fixed_distance_code().put(w, 31);
         });
       },
       InflateBadData, false},
      {"the free pattern of a single 1-bit distance code",
       [] {
         return dynamic_block(literals_with_a_length(), {1},
                              [](BitWriter &w, const Code &lit, const Code &) {
                                lit.put(w, 65);
                                lit.put(w, 257);
                                w.put_code(1, 1); // the code is 0
                                w.put_bits(0, 16);
                              });
       },
       InflateBadData, false},
      {"out of memory for the first fixed table",
       [] {
         // A valid empty block, so the failed allocation is the one possible cause of the result.
         BitWriter w;
         put_fixed_start(w, true);
         fixed_literal_code().put(w, 256);
         return w.bytes;
       },
       InflateNoMemory, true, 1},
      {"out of memory inside the fixed literal/length tables",
       [] {
         // Fails at the 40th allocation, when 39 have succeeded. The check on live_blocks then
         // shows that a half-built set of tables is released.
         BitWriter w;
         put_fixed_start(w, true);
         fixed_literal_code().put(w, 256);
         return w.bytes;
       },
       InflateNoMemory, true, 40},
      {"out of memory for the fixed distance table",
       [] {
         // Chosen by size, so the row does not depend on how many allocations the literal/length
         // tables take before it.
         BitWriter w;
         put_fixed_start(w, true);
         fixed_literal_code().put(w, 256);
         return w.bytes;
       },
       InflateNoMemory, true, 0, 33 * sizeof(DecodeEntry)},
      {"out of memory for the code-length table",
       [] { return dynamic_block(literals_with_a_length(), {1}, end_with_a); }, InflateNoMemory,
       true, 1},
      {"out of memory for the dynamic literal/length table",
       [] { return dynamic_block(literals_with_a_length(), {1}, end_with_a); }, InflateNoMemory,
       true, 2},
      {"out of memory for the dynamic distance table",
       [] { return dynamic_block(literals_with_a_length(), {1}, end_with_a); }, InflateNoMemory,
       true, 3},
  };
}

TEST_F(BlockDecoderTest, EveryFailureGivesItsResultAndReleasesEveryTable) {
  for (const FailureRow &row : failure_rows()) {
    SCOPED_TRACE(row.what);
    reset_engine();
    Bytes input = row.make();
    // Set after reset_engine and after the input is built, so the fault belongs to the decoder's
    // run alone.
    platform_fake.fail_alloc_at = row.fail_alloc_at;
    platform_fake.fail_alloc_size = row.fail_alloc_size;
    DecodeRun run = decode(input);
    EXPECT_EQ(run.result, row.result);
    EXPECT_EQ(run.live_blocks, 0);
    // Holds also for rows that decode a literal before the fault: output leaves the decoder a
    // whole window at a time, and a failed run does not deliver the rest.
    EXPECT_TRUE(run.output.empty());
    EXPECT_EQ(platform_fake.out, "");
    EXPECT_EQ(platform_fake.err, ""); // the caller reports a lack of memory
#ifdef QUELLBOX_HAVE_ZLIB
    // Rows about memory carry valid streams, which say nothing about zlib's verdict.
    if (row.result != InflateNoMemory) {
      EXPECT_EQ(zlib_inflate(input) == Z_STREAM_END, row.zlib_accepts);
    }
#endif
  }
}

// Of the 40000 good bytes the first 32768 fill the window and go out. The other 7232 are still in
// the window when the reserved block type ends the run, and they are dropped.
TEST_F(BlockDecoderTest, AFailureInALaterBlockKeepsOnlyTheWholeWindowsDelivered) {
  Bytes data = random_bytes(40000, 7);
  BitWriter w;
  put_stored(w, false, data);
  w.put_bits(1, 1);
  w.put_bits(3, 2); // reserved type
  DecodeRun run = decode(w.bytes);
  EXPECT_EQ(run.result, InflateBadCode);
  EXPECT_EQ(run.fill_after, 0);
  EXPECT_EQ(run.output, Bytes(data.begin(), data.begin() + 32768));
  // One window of 32768 bytes makes 16 full pieces of 2048, so no partial piece is pending either.
  EXPECT_EQ(run.pieces, std::vector<std::size_t>(16, 2048));
}

// ------------------------------------------------------- accepted streams

struct AcceptRow {
  const char *what;
  std::function<Bytes()> make;
  Bytes expected;
  bool zlib_agrees; // false where RFC 1951 calls the stream invalid
};

// NOLINTNEXTLINE(readability-function-size): one table of cases, read row by row
std::vector<AcceptRow> accept_rows() {
  // 259 bytes: the literal itself and the 258 copies made by the match.
  Bytes a258(259, 'a');
  Bytes zeros_after_a = {'a', 0, 0, 0, 0, 0};
  Bytes ff(300, 0xFF);
  return {
      {"03 00: one final fixed block with only its end code",
       [] {
         // Read from the low end, 0x03 holds the final bit 1 and the type 1; the seven zero bits
         // after them, five here and two in the next byte, are the fixed code for symbol 256.
         return Bytes{0x03, 0x00};
       },
       {},
       true},
      {"stored final block of length 0",
       [] {
         // Final bit and type 0, five bits of padding, then length 0 and its complement 0xFFFF.
         return Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF};
       },
       {},
       true},
      {"stored bytes 0xFF are data",
       [ff] {
         BitWriter w;
         put_stored(w, true, ff);
         return w.bytes;
       },
       ff, true},
      {"length 258 at distance 1 repeats the previous byte",
       [] {
         BitWriter w;
         put_fixed_start(w, true);
         fixed_literal_code().put(w, 'a');
         put_match(w, fixed_literal_code(), fixed_distance_code(), 258, 1);
         fixed_literal_code().put(w, 256);
         return w.bytes;
       },
       a258, true},
      {"a distance beyond the bytes decoded copies zeros",
       [] {
         // One byte has been written when the match asks for distance 100. The decoder reads
         // window places not yet written, which must hold zeros, while zlib rejects the distance.
         BitWriter w;
         put_fixed_start(w, true);
         fixed_literal_code().put(w, 'a');
         put_match(w, fixed_literal_code(), fixed_distance_code(), 5, 100);
         fixed_literal_code().put(w, 256);
         return w.bytes;
       },
       zeros_after_a, false},
      {"a single 1-bit distance code with HDIST 1",
       [] {
         return dynamic_block(literals_with_a_length(), {1},
                              [](BitWriter &w, const Code &lit, const Code &dist) {
                                lit.put(w, 65);
                                lit.put(w, 66);
                                lit.put(w, 257);
                                dist.put(w, 0); // distance 1
                                lit.put(w, 256);
                              });
       },
       Bytes{'A', 'B', 'B', 'B', 'B'}, true},
      // RFC 1951 allows these two distance codes, and zlib takes them: one
      // code of one bit whatever HDIST counts (as Go's compress/flate
      // writes when all matches share one distance code), and no code at all.
      {"a single 1-bit distance code with HDIST 4, after three zero lengths",
       [] {
         // The position of the code gives its symbol: index 3 stands for distance 4 without extra
         // bits. After ABBA, a match of 3 copies ABB.
         return dynamic_block(literals_with_a_length(), {0, 0, 0, 1},
                              [](BitWriter &w, const Code &lit, const Code &dist) {
                                for (unsigned s : {65, 66, 66, 65})
                                  lit.put(w, s);
                                lit.put(w, 257);
                                dist.put(w, 3); // distance 4
                                lit.put(w, 256);
                              });
       },
       Bytes{'A', 'B', 'B', 'A', 'A', 'B', 'B'}, true},
      {"a single 1-bit distance code with HDIST 2, the code first",
       [] {
         return dynamic_block(literals_with_a_length(), {1, 0},
                              [](BitWriter &w, const Code &lit, const Code &dist) {
                                lit.put(w, 65);
                                lit.put(w, 257);
                                dist.put(w, 0); // distance 1
                                lit.put(w, 66);
                                lit.put(w, 256);
                              });
       },
       Bytes{'A', 'A', 'A', 'A', 'B'}, true},
      {"a single 1-bit distance code with HDIST 30",
       [] {
         // 30 is the highest distance count, and symbol 29 starts at 24577. With one byte decoded,
         // the match of 3 lands on unwritten window places and gives three zeros; zlib stops
         // there.
         Lengths d(30, 0);
         d[29] = 1;
         return dynamic_block(
             literals_with_a_length(), d, [](BitWriter &w, const Code &lit, const Code &dist) {
               lit.put(w, 66);
               lit.put(w, 257);
               dist.put(w, 29); // distance 24577 + 13 extra bits: before the first byte
               w.put_bits(0, 13);
               lit.put(w, 65);
               lit.put(w, 256);
             });
       },
       Bytes{'B', 0, 0, 0, 'A'}, false},
      {"distance lengths all zero: a block of literals only",
       [] {
         return dynamic_block(literals_with_a_length(), {0},
                              [](BitWriter &w, const Code &lit, const Code &) {
                                lit.put(w, 66);
                                lit.put(w, 65);
                                lit.put(w, 256);
                              });
       },
       Bytes{'B', 'A'}, true},
      {"thirty zero distance lengths",
       [] { return dynamic_block(two_symbol_literals(), Lengths(30, 0), end_with_a); }, Bytes{'A'},
       true},
      {"a single 3-bit distance code with HDIST 1",
       [] {
         // One 3-bit code fills 1/8 of the space. The decoder takes it when it is the sole
         // distance length stated, whereas failure_rows has a lone 2-bit code among four lengths
         // refused.
         Lengths d1 = {3};
         return dynamic_block(literals_with_a_length(), d1,
                              [](BitWriter &w, const Code &lit, const Code &) {
                                lit.put(w, 65);
                                lit.put(w, 66);
                                lit.put(w, 257);
                                w.put_code(0, 3); // the one code: distance 1
                                lit.put(w, 256);
                              });
       },
       Bytes{'A', 'B', 'B', 'B', 'B'}, false},
      {"a repeat ending exactly at HLIT + HDIST, running into the distance lengths",
       [] {
         // Literal 'A' 1 bit, 255 and end of block 2 bits; four 2-bit distances.
         BitWriter w;
         // Literal/length and distance lengths form one sequence of 257 + 4 = 261, and a repeat
         // may cross the border between them. Code 16 with field 2 copies the length 2 five times,
         // for symbol 256 and the four distances.
         put_dynamic_start(w, true, 0, 3);
         put_length_symbol(w, 18, 54);  // 0..64 zero
         put_length_symbol(w, 1);       // 65
         put_length_symbol(w, 18, 127); // 66..203
         put_length_symbol(w, 18, 40);  // 204..254
         put_length_symbol(w, 2);       // 255
         put_length_symbol(w, 16, 2);   // 256 and the four distances: 261 = total
         // Has to repeat the lengths written by hand above, or the body would not match the tables
         // in the stream.
         Lengths lit(257, 0);
         lit[65] = 1;
         lit[255] = 2;
         lit[256] = 2;
         Code code(lit);
         code.put(w, 65);
         code.put(w, 255);
         code.put(w, 256);
         return w.bytes;
       },
       Bytes{'A', 0xFF}, true},
      {"code 16 as the first length repeats 0",
       [] {
         BitWriter w;
         put_dynamic_start(w, true, 0, 0);
         // There is no length before the first one to copy. The decoder counts it as 0, so symbols
         // 0 to 2 stay unused; zlib calls this an error.
         put_length_symbol(w, 16, 0);   // 0..2
         put_length_symbol(w, 18, 51);  // 3..64
         put_length_symbol(w, 1);       // 65
         put_length_symbol(w, 18, 127); // 66..203
         put_length_symbol(w, 18, 41);  // 204..255
         put_length_symbol(w, 1);       // 256
         put_length_symbol(w, 1);       // the distance
         Code code(two_symbol_literals());
         code.put(w, 65);
         code.put(w, 256);
         return w.bytes;
       },
       Bytes{'A'}, false},
  };
}

TEST_F(BlockDecoderTest, AcceptedStreamsDecodeToTheirBytes) {
  for (const AcceptRow &row : accept_rows()) {
    SCOPED_TRACE(row.what);
    reset_engine();
    Bytes input = row.make();
    DecodeRun run = decode(input);
    EXPECT_EQ(run.result, InflateOk);
    EXPECT_EQ(run.output, row.expected);
    EXPECT_EQ(run.live_blocks, 0);
    EXPECT_EQ(platform_fake.out, "");
#ifdef QUELLBOX_HAVE_ZLIB
    Bytes theirs;
    int rc = zlib_inflate(input, &theirs);
    // Compares the verdicts both ways: zlib has to refuse the rows marked false, so a row cannot
    // be more lenient than it claims.
    EXPECT_EQ(rc == Z_STREAM_END, row.zlib_agrees);
    if (rc == Z_STREAM_END) {
      EXPECT_EQ(theirs, row.expected);
    }
#endif
  }
}

// The same lengths as in the accepted row whose repeat ends exactly at the total, but the last
// field is 3 in place of 2, so six lengths are copied where five fit.
TEST_F(BlockDecoderTest, ARepeatOneLongerThanTheLengthsIsRefused) {
  BitWriter w;
  put_dynamic_start(w, true, 0, 3);
  put_length_symbol(w, 18, 54);
  put_length_symbol(w, 1);
  put_length_symbol(w, 18, 127);
  put_length_symbol(w, 18, 40);
  put_length_symbol(w, 2);
  put_length_symbol(w, 16, 3); // 262 > 261
  w.put_bits(0, 16);
  DecodeRun run = decode(w.bytes);
  EXPECT_EQ(run.result, InflateBadData);
  EXPECT_EQ(run.live_blocks, 0);
}

// ----------------------------------------------------- the history window

TEST_F(BlockDecoderTest, ACopyOverTheWindowEndIsSplitAroundTheDelivery) {
  // Leaves 8 places before the window ends at 32768. The match of 20 writes 8 bytes, the window is
  // delivered, and 12 bytes go to its start, with a source that crosses the same border.
  Bytes data = random_bytes(32760, 3);
  BitWriter w;
  put_stored(w, false, data);
  put_fixed_start(w, true);
  put_match(w, fixed_literal_code(), fixed_distance_code(), 20, 10);
  fixed_literal_code().put(w, 256);
  Bytes expected = data;
  append_match(expected, 20, 10);
  DecodeRun run = decode(w.bytes);
  ASSERT_EQ(run.result, InflateOk);
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(run.fill_after, 12); // 32780 bytes: one full window, 12 left over
}

// The largest distance, equal to the window size, so source and target are the same place in the
// window. The first match starts at 40000 and reads from 7232, a byte that the second pass over
// the window has not yet replaced.
TEST_F(BlockDecoderTest, Distance32768CopiesTheByteWrittenAWindowEarlier) {
  Bytes data = random_bytes(40000, 4);
  BitWriter w;
  put_stored(w, false, data);
  put_fixed_start(w, true);
  put_match(w, fixed_literal_code(), fixed_distance_code(), 258, 32768);
  put_match(w, fixed_literal_code(), fixed_distance_code(), 3, 32768);
  fixed_literal_code().put(w, 256);
  Bytes expected = data;
  append_match(expected, 258, 32768);
  append_match(expected, 3, 32768);
  DecodeRun run = decode(w.bytes);
  ASSERT_EQ(run.result, InflateOk);
  EXPECT_EQ(run.output, expected);
}

TEST_F(BlockDecoderTest, WindowDeliveriesReachTheSinkIn2048BytePieces) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
    std::uint16_t fill_after; // left for the driver's final flush
  };
  // 34 * 2048 + 368 = 70000. The partial piece comes last, and its size is also the expected
  // fill_after; 4096 bytes end on a full piece and leave 0.
  std::vector<std::size_t> p70000(34, 2048);
  p70000.push_back(368);
  std::vector<Case> cases = {
      {0, {}, 0},
      {32768, std::vector<std::size_t>(16, 2048), 0},
      {70000, p70000, 368},
      {4096, {2048, 2048}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    reset_engine();
    Bytes data = random_bytes(c.size, 9);
    BitWriter w;
    std::size_t at = 0;
    // A stored block holds up to 65535 bytes, so 70000 becomes 65535 + 4465, with the final bit on
    // the block that reaches the end. Size 0 still gets its one empty final block.
    do {
      std::size_t n = std::min<std::size_t>(65535, c.size - at);
      put_stored(
          w, at + n == c.size,
          Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
      at += n;
    } while (at < c.size);
    DecodeRun run = decode(w.bytes);
    ASSERT_EQ(run.result, InflateOk);
    EXPECT_EQ(run.fill_after, c.fill_after);
    EXPECT_EQ(run.pieces, c.pieces);
    EXPECT_EQ(run.output, data);
  }
}

// ------------------------------------------------------------- end of input

// The end of the input inside the data is a result; the decoder itself
// says nothing and counts nothing (its caller stops the run).
TEST_F(BlockDecoderTest, TheInputEndingInsideTheDataEndsTheDecoding) {
  // The smallest such case: not even the block header can be read.
  DecodeRun run = decode({});
  EXPECT_EQ(run.result, InflateInputEnded);
  EXPECT_EQ(platform_fake.out + platform_fake.err, "");
  EXPECT_EQ(messages.error_count, 0);
}

TEST_F(BlockDecoderTest, ALookupReachingPastTheLastByteEndsTheDecoding) {
  // Literal/length lengths 1..9 with two 9-bit codes: the root takes 9 bits,
  // and the 1-bit end code is the last thing in the file, so the lookup
  // needs bits the file does not have.
  Lengths lit(257, 0);
  // Lengths 1 to 9 plus a second 9 fill the code space exactly: 1/2 + 1/4 + ... + 1/512 + 1/512 =
  // 1.
  lit[256] = 1;
  for (unsigned s = 0; s < 8; ++s)
    lit[s] = static_cast<std::uint16_t>(s + 2);
  lit[8] = 9;
  Bytes input = dynamic_block(lit, {1}, [](BitWriter &w, const Code &code, const Code &) {
    code.put(w, 3);
    code.put(w, 256);
  });
  DecodeRun run = decode(input);
  EXPECT_EQ(run.result, InflateInputEnded);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(run.live_blocks, 0);

  // One byte more and it decodes; the input is then given back to that byte.
  reset_engine();
  input.push_back(0xA5);
  // The decoder state is kept here, unlike with decode, because giving bytes back needs what the
  // lookups have fetched and not used.
  auto state = new_decoder();
  ByteSource source = byte_span(input.data(), input.size());
  run = decode_with(*state, source);
  EXPECT_EQ(run.result, InflateOk);
  EXPECT_EQ(run.output, Bytes{3});
  // Moves the source back over whole bytes that were fetched ahead but hold no Deflate data;
  // without it the added byte would count as read.
  give_back_unused_bytes(*state, source);
  // An assertion that stops the test, so the next line does not read from an empty range.
  ASSERT_EQ(source.end - source.next, 1);
  EXPECT_EQ(*source.next, 0xA5);
}

#ifdef QUELLBOX_HAVE_ZLIB

struct Sample {
  const char *what;
  Bytes data;
};

std::vector<Sample> samples() {
  Bytes runs;
  // 200 runs of one byte value each, 1 to 900 long: run 0 has 1 byte, run 1 has 38. The long ones
  // need several matches, as one match covers at most 258 bytes.
  for (int i = 0; i < 200; ++i)
    runs.insert(runs.end(), static_cast<std::size_t>(1 + (i * 37) % 900),
                static_cast<std::uint8_t>(i));
  return {
      {"empty", {}},
      {"one byte", {'q'}},
      {"text", text_bytes(150000, 1)},
      {"random", random_bytes(100000, 2)},
      {"long runs", runs},
      {"exactly 32768", text_bytes(32768, 5)},
      {"exactly 70000", text_bytes(70000, 6)},
  };
}

// zlib's streams at every level and strategy, also with sync and full
// flushes (empty stored blocks behind Huffman blocks, read from bytes that
// the lookups fetched ahead): the bytes come out as they went in, and the
// stream is left right behind the last byte of the Deflate data.
TEST_F(BlockDecoderTest, ZlibStreamsDecodeAndLeaveTheStreamAtTheTrailer) {
  // Stands for whatever follows the Deflate data in a container; it must come back whole.
  const Bytes marker = {'T', 'R', 'A', 'I', 'L', 'E', 'R', '!'};
  struct Way {
    int level, strategy, mem_level, flush_every;
  };
  std::vector<Way> ways;
  // Level 0 gives stored blocks, the higher ones Huffman blocks found with growing effort.
  for (int level = 0; level <= 9; ++level)
    ways.push_back({level, Z_DEFAULT_STRATEGY, 8, 0});
  for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
    ways.push_back({6, strategy, 8, 0});
  // The lowest memory level gives the compressor a small symbol buffer, so blocks are short and
  // tables are rebuilt often.
  ways.push_back({9, Z_DEFAULT_STRATEGY, 1, 0});
  ways.push_back({6, Z_DEFAULT_STRATEGY, 8, 3001});
  ways.push_back({1, Z_FIXED, 8, 777});
  for (const Sample &sample : samples()) {
    for (const Way &way : ways) {
      SCOPED_TRACE(::testing::Message() << sample.what << " level " << way.level << " strategy "
                                        << way.strategy << " flush " << way.flush_every);
      reset_engine();
      Bytes input =
          zlib_deflate(sample.data, way.level, way.strategy, way.mem_level, way.flush_every);
      input.insert(input.end(), marker.begin(), marker.end());
      auto state = new_decoder();
      ByteSource source = byte_span(input.data(), input.size());
      DecodeRun run = decode_with(*state, source);
      ASSERT_EQ(run.result, InflateOk);
      // Compared as a bool, so a mismatch prints true or false and not up to 150000 bytes.
      ASSERT_EQ(run.output == sample.data, true);
      EXPECT_EQ(run.crc, crc32(0, sample.data.data(), static_cast<uInt>(sample.data.size())));
      EXPECT_EQ(run.live_blocks, 0);
      // Lookups may already have taken marker bytes, so the source is compared after they are
      // given back.
      give_back_unused_bytes(*state, source);
      EXPECT_EQ(Bytes(source.next, source.end), marker);
    }
  }
}

TEST_F(BlockDecoderTest, AStreamCutAnywhereEndsAtTheEndOfTheInput) {
  Bytes data = text_bytes(60000, 11);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    Bytes whole = zlib_deflate(data, 6, strategy);
    Bytes stored = zlib_deflate(random_bytes(3000, 12), 0, Z_DEFAULT_STRATEGY);
    for (const Bytes *stream : {&whole, &stored}) {
      // The step grows with the position: each of the first nine lengths 0 to 8 is tried, then 10,
      // 12 and so on in widening gaps. Early cuts fall into headers and tables, and the bound
      // keeps at least two bytes missing.
      for (std::size_t cut = 0; cut + 1 < stream->size(); cut += 1 + cut / 8) {
        SCOPED_TRACE(::testing::Message() << "strategy " << strategy << " cut " << cut);
        reset_engine();
        DecodeRun run = decode(Bytes(stream->begin(), stream->begin() + static_cast<long>(cut)));
        ASSERT_EQ(run.result, InflateInputEnded);
        ASSERT_EQ(platform_fake.out, "");
        ASSERT_EQ(run.live_blocks, 0);
      }
    }
  }
}

// Damaged streams end in a result (the end of the input among them), never
// in anything else, and leave no table behind.
TEST_F(BlockDecoderTest, DamagedStreamsEndInAResultOrTheStop) {
  Bytes data = text_bytes(20000, 13);
  Bytes good = zlib_deflate(data, 6, Z_DEFAULT_STRATEGY);
  // A fixed seed makes the round number printed on failure enough to find the same damage again.
  std::mt19937 random(99u);
  for (int round = 0; round < 2000; ++round) {
    reset_engine();
    Bytes bad = good;
    std::size_t at = random() % bad.size();
    // Flips exactly one bit, so the stream surely differs from the good one.
    bad[at] = static_cast<std::uint8_t>(bad[at] ^ (1u << (random() % 8)));
    DecodeRun run = decode(bad);
    // The output is not compared, as a flipped bit can still leave a stream that decodes, to other
    // bytes.
    ASSERT_TRUE(run.result == InflateInputEnded || (run.result >= 0 && run.result <= 2)) << round;
    ASSERT_EQ(run.live_blocks, 0);
  }
}

#endif // QUELLBOX_HAVE_ZLIB

} // namespace
