// The engine's in-order delivery: whatever the pieces it is handed, the
// sink gets the bytes in whole units until the end, bytes handed over a
// second time are dropped, the CRC is that of the bytes delivered and the
// window is the last 32 KiB taken in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "common/crc32.h"
#include "parallel/delivery.h"

namespace {

using parallel_engine::crc_after_zeros;
using parallel_engine::Delivery;
using Bytes = std::vector<std::uint8_t>;

struct Collect final : OutputSink {
  Bytes bytes;
  std::vector<std::size_t> puts;
  std::size_t stop_after = ~std::size_t{0};
  bool put(const std::uint8_t *data, std::size_t count) override {
    puts.push_back(count);
    bytes.insert(bytes.end(), data, data + count);
    return bytes.size() < stop_after;
  }
};

TEST(Delivery, WholeUnitsSkipsCrcAndWindow) {
  std::mt19937 rng(3);
  Bytes data(300000);
  for (auto &b : data)
    b = static_cast<std::uint8_t>(rng());
  for (std::uint32_t unit : {1u, 7u, 32768u}) {
    for (bool finish : {true, false}) {
      SCOPED_TRACE(testing::Message() << "unit " << unit << (finish ? ", finished" : ""));
      Collect sink;
      auto d = std::make_unique<Delivery>();
      d->sink = &sink;
      d->unit = unit;
      std::size_t at = 0;
      while (at < data.size()) {
        std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 70000);
        // Now and then a decoder run again hands some bytes over once more.
        std::size_t again = at > 0 && rng() % 3 == 0 ? std::min<std::size_t>(at, rng() % 5000) : 0;
        d->skip = again;
        ASSERT_TRUE(d->put(data.data() + at - again, n + again));
        EXPECT_EQ(d->skip, 0u);
        at += n;
      }
      if (finish) {
        ASSERT_TRUE(d->finish());
      }
      const std::size_t shown = finish ? data.size() : data.size() / unit * unit;
      ASSERT_EQ(sink.bytes.size(), shown);
      EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), data.begin()));
      for (std::size_t i = 0; i + 1 < sink.puts.size(); ++i)
        EXPECT_EQ(sink.puts[i] % unit, 0u);
      EXPECT_EQ(d->received, data.size());
      EXPECT_EQ(d->delivered, shown);
      EXPECT_EQ(finish_crc(d->reg), finish_crc(update_crc(crc_start, data.data(), shown)));
      EXPECT_TRUE(std::equal(d->window, d->window + marker_window, data.end() - marker_window));
    }
  }
}

TEST(Delivery, StopsWhenTheSinkSays) {
  Bytes data(100000, 'a');
  Collect sink;
  sink.stop_after = 50000;
  auto d = std::make_unique<Delivery>();
  d->sink = &sink;
  EXPECT_TRUE(d->put(data.data(), 40000));
  EXPECT_FALSE(d->put(data.data(), 40000));
  EXPECT_TRUE(d->stopped);
  EXPECT_FALSE(d->put(data.data(), 10));
  EXPECT_EQ(sink.bytes.size(), 80000u);
}

} // namespace

// A piece's CRC taken elsewhere from a register of 0, put after the bytes
// before it, gives the CRC of the whole; so does the delivery given it.
TEST(Delivery, CrcOfAPieceTakenApart) {
  std::mt19937 rng(5);
  Bytes data(200000);
  for (auto &b : data)
    b = static_cast<std::uint8_t>(rng());
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096},
                          std::size_t{65537}, data.size()}) {
    SCOPED_TRACE(testing::Message() << "cut " << cut);
    const std::uint32_t head = update_crc(crc_start, data.data(), cut);
    const std::uint32_t tail0 = update_crc(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc_after_zeros(head, data.size() - cut) ^ tail0,
              update_crc(crc_start, data.data(), data.size()));
  }
  for (std::uint32_t unit : {1u, 32768u}) {
    Collect sink;
    auto d = std::make_unique<Delivery>();
    d->sink = &sink;
    d->unit = unit;
    std::size_t at = 0;
    for (std::size_t n :
         {std::size_t{1000}, std::size_t{70000}, std::size_t{3}, std::size_t{128997}}) {
      d->put(data.data() + at, n, update_crc(0, data.data() + at, n));
      at += n;
    }
    d->finish();
    EXPECT_TRUE(sink.bytes == data);
    EXPECT_EQ(finish_crc(d->reg), finish_crc(update_crc(crc_start, data.data(), data.size())));
    EXPECT_TRUE(std::equal(d->window, d->window + 32768, data.end() - 32768));
  }
}
