/*
 * Checks how decoded bytes travel from a window through the output buffer to a sink, and what CRC
 * and size are kept on the way. Each test delivers generated bytes, flushes the remainder, then
 * compares what arrived and the finished CRC with a copy of the input. The earlier tests record
 * pieces in a probe; the later ones swap in the sink chosen by run mode, to cover CRC-only runs,
 * failing writes, a missing output file and an unknown mode. The fixture's setup has to run before
 * every case, since state, messages and recorded pieces carry over otherwise.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/messages.h"
#include "driver/driver.h"
#include "driver/pipeline.h"
#include "driver/run_state.h"
#include "fileout/file_create.h"
#include "inflate/decode_run.h"
#include "output/output_stage.h"
#include "portable.h"

namespace {

using namespace deflate_test;
using Bytes = std::vector<std::uint8_t>;

// Compared with the whole captured output, so the wording, the order and the final count of 2 must
// all match.
const std::string kDiskFullStop = "\nquellbox: error - can't write file, disk full?"
                                  "\nquellbox: error - aborted, file may be corrupt."
                                  "\nquellbox: found 2 errors\n";

// The reference value takes all bytes in one pass, so a match shows that cutting the data into
// pieces did not change the CRC.
std::uint32_t crc_of(const Bytes &bytes) {
  return finish_crc(update_crc(crc_start, bytes.data(), bytes.size()));
}

class OutputStageTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_engine();
    // Resetting the state clears the buffer pointer and the sink, so both are set again
    // afterwards.
    output_state = OutputState{};
    output_state.output_buffer = buffer_;
    start_output_crc(output_state);
    probe_ = PieceProbe{};
    output_state.sink = probe_.sink();
  }
  // Fills the start of the window with fresh bytes and delivers them;
  // returns what was delivered.
  Bytes deliver(std::uint32_t count) {
    // The count must not exceed window_size, because the copy below always starts at window_[0].
    // As next_ runs on between calls, a later delivery continues the pattern (7, 138, 13, ...)
    // instead of restarting it.
    Bytes bytes(count);
    for (auto &b : bytes)
      b = static_cast<std::uint8_t>(next_++ * 131u + 7u);
    std::copy(bytes.begin(), bytes.end(), window_);
    deliver_window(output_state, window_, count, 0);
    return bytes;
  }
  std::uint8_t buffer_[output_buffer_size] = {};
  std::uint8_t window_[window_size] = {};
  unsigned next_ = 0;
  PieceProbe probe_;
  OutputState output_state;
};

TEST_F(OutputStageTest, TheSinkGetsWholePiecesAndOneShortLastPiece) {
  struct Case {
    const char *what;
    std::vector<std::uint32_t> deliveries;
    std::vector<std::size_t> pieces; // after the final flush_output
  };
  // 70000 = 34 * 2048 + 368, so 34 whole pieces are followed by one of 368. Likewise the small
  // deliveries below add up to 7101 = 3 * 2048 + 957.
  std::vector<std::size_t> p70000(34, 2048);
  p70000.push_back(368);
  std::vector<Case> cases = {
      {"nothing", {0}, {}},
      {"one byte", {1}, {1}},
      {"an exact multiple of 2048", {32768, 4096}, std::vector<std::size_t>(18, 2048)},
      {"70000 bytes as the engine delivers them", {32768, 32768, 4464}, p70000},
      {"small deliveries gather into whole pieces",
       {100, 2000, 5000, 0, 1},
       {2048, 2048, 2048, 957}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // GoogleTest calls this only once per test, so each further case in the loop needs its own
    // call.
    SetUp();
    Bytes expected;
    for (auto n : c.deliveries) {
      Bytes part = deliver(n);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(flush_output(output_state), 0);
    EXPECT_EQ(output_state.output_fill, 0);
    EXPECT_EQ(flush_output(output_state), 0); // an empty buffer passes nothing on
    EXPECT_EQ(probe_.pieces, c.pieces);
    EXPECT_EQ(probe_.bytes, expected);
    EXPECT_EQ(output_crc(output_state), crc_of(expected));
    EXPECT_EQ(platform_fake.out, "");
  }
}

// A gzip member may end anywhere in a piece: its CRC and size are settled
// there and the next member's start afresh behind them, while the sink
// still gets the stream in whole pieces.
TEST_F(OutputStageTest, MembersEndingInsideAPieceHaveTheirOwnCrcAndSize) {
  struct Case {
    const char *what;
    std::vector<std::vector<std::uint32_t>> members; // deliveries of each member
  };
  // In the last case 2047 bytes are settled while still buffered, and the next member's single
  // byte completes that piece. The total of 4099 bytes then arrives as 2048, 2048 and 3.
  std::vector<Case> cases = {
      {"members within one piece", {{100}, {200}, {0}, {300}}},
      {"a member ending on a piece boundary", {{2048}, {10}}},
      {"members over many pieces", {{32768, 1000}, {32768, 32768, 7}, {5000}}},
      {"a settled piece filled by the next member", {{2047}, {1}, {2048, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Bytes all;
    for (const auto &deliveries : c.members) {
      start_output_crc(output_state);
      Bytes member;
      for (auto n : deliveries) {
        Bytes part = deliver(n);
        member.insert(member.end(), part.begin(), part.end());
      }
      // No flush happens between members, so settling has to count the bytes still waiting in the
      // buffer without sending them on.
      settle_output_crc(output_state);
      EXPECT_EQ(output_crc(output_state), crc_of(member));
      EXPECT_EQ(output_state.stream_size, member.size());
      all.insert(all.end(), member.begin(), member.end());
    }
    std::uint32_t last_crc = output_state.stream_crc;
    flush_output(output_state);
    EXPECT_EQ(output_state.stream_crc, last_crc); // the last bytes are not taken twice
    EXPECT_EQ(probe_.bytes, all);
    // Piece sizes follow from the total alone, not from member borders: members of 2048 and 10
    // bytes give pieces of 2048 and 10, while 100, 200, 0 and 300 give a single piece of 600.
    std::vector<std::size_t> pieces(all.size() / output_buffer_size, output_buffer_size);
    if (all.size() % output_buffer_size != 0)
      pieces.push_back(all.size() % output_buffer_size);
    EXPECT_EQ(probe_.pieces, pieces);
  }
}

TEST_F(OutputStageTest, NothingDeliveredLeavesTheCrcAtItsResetValue) {
  deliver(0);
  flush_output(output_state);
  EXPECT_EQ(output_state.stream_crc, crc_start);
}

TEST_F(OutputStageTest, TestModeOnlyRunsTheBytesThroughTheCrc) {
  output_state.sink = piece_sink_for(RunMode::Test);
  Bytes a = deliver(3000);
  flush_output(output_state);
  EXPECT_EQ(output_crc(output_state), crc_of(a));
  EXPECT_EQ(platform_fake.out, "");
  EXPECT_EQ(platform_fake.bytes_written, 0);
}

TEST_F(OutputStageTest, AShortWriteToTheOutputFileStopsTheRun) {
  // In a folder of its own: other runs of the suite may share the current one.
  const std::filesystem::path old_dir = std::filesystem::current_path();
  // A writable array, since mkdtemp replaces the X characters in place; afterwards it holds the
  // folder's name.
  char pattern[] = "/tmp/qb-output-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::current_path(pattern);
  const std::string path = "out.bin";
  // With room for 3000 bytes the first piece fits and the second is cut after 952; with 4096 the
  // first two fit and the third gets nothing.
  for (long long room : {0LL, 3000LL, 4096LL}) {
    SCOPED_TRACE(room);
    SetUp();
    // The file left by the previous round would make the exclusive creation fail.
    std::remove(path.c_str());
    run.file_create.output_handle = file_create_exclusive(path.c_str());
    ASSERT_GE(run.file_create.output_handle, 0);
    output_state.sink = piece_sink_for(RunMode::DecompressOnly);
    platform_fake.fail_write_after = room;
    try {
      deliver(32768);
      flush_output(output_state);
      FAIL() << "the run went on";
    } catch (const RunExit &stop) {
      EXPECT_EQ(stop.status, 2);
    }
    file_close(run.file_create.output_handle);
    run.file_create.output_handle = -1;
    EXPECT_EQ(platform_fake.out, kDiskFullStop);
    EXPECT_EQ(messages.error_count, 2);
    std::ifstream written(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    Bytes stored((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(room));
  }
  std::remove(path.c_str());
  // Leaves the temporary folder before it is deleted.
  std::filesystem::current_path(old_dir);
  std::filesystem::remove_all(pattern);
}

TEST_F(OutputStageTest, WithoutAnOutputFileNothingIsWrittenAndDecodingGoesOn) {
  run.file_create.output_handle = -1;
  output_state.sink = piece_sink_for(RunMode::DecompressOnly);
  Bytes a = deliver(32768);
  Bytes b = deliver(100);
  flush_output(output_state);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(platform_fake.out, "");
  EXPECT_EQ(messages.error_count, 0);
  EXPECT_EQ(output_crc(output_state), crc_of(a));
}

// 4106 bytes make two full pieces and a last one of 10, hence three flushes and three copies of
// the message.
TEST_F(OutputStageTest, AnUnknownRunModeSaysSoAtEveryFlushAndStillCountsTheCrc) {
  output_state.sink = piece_sink_for(static_cast<RunMode>(2));
  Bytes a = deliver(4096 + 10);
  flush_output(output_state);
  const std::string line = "\nquellbox: internal error - nothing to do.\n";
  EXPECT_EQ(platform_fake.out, line + line + line);
  EXPECT_EQ(output_crc(output_state), crc_of(a));
}

} // namespace
