#include "output/parallel_member.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "inflate/window.h"
#include "parallel/test_deflate.h"
#include "platform/archive_input.h"

namespace {

using namespace parallel_test;

void collect(void *context, const std::uint8_t *window, std::uint32_t count, unsigned) {
  auto &out = *static_cast<Bytes *>(context);
  out.insert(out.end(), window, window + count);
}

struct Outcome {
  InflateResult result;
  Bytes bytes;
  long long left = -1; // archive bytes behind the stream, after a clean end
  Bytes next_history;  // the window before the next stream's start
};

// `history` goes before the window, as a member before would have left it.
std::unique_ptr<InflateState> with_history(const Bytes &history) {
  auto state = std::make_unique<InflateState>();
  if (!history.empty())
    preset_history(state->window, history.data(), static_cast<std::uint32_t>(history.size()));
  return state;
}

Bytes window_before(InflateState &state) {
  const std::uint8_t *at = window_start(state.window) - window_size;
  return Bytes(at, at + window_size);
}

Outcome ordinary(const Bytes &archive, const Bytes &history) {
  auto state = with_history(history);
  Outcome o{};
  WindowSink sink;
  sink.context = &o.bytes;
  sink.deliver = collect;
  ByteSource input = byte_span(archive.data(), archive.size());
  o.result = inflate_stream(*state, input, sink);
  if (o.result == InflateOk) {
    give_back_unused_bytes(*state, input);
    o.left = input.end - input.next;
  }
  o.next_history = window_before(*state);
  return o;
}

Outcome parallel(const Bytes &archive, const Bytes &history) {
  auto state = with_history(history);
  Outcome o{};
  WindowSink sink;
  sink.context = &o.bytes;
  sink.deliver = collect;
  in_open_memory(archive.data(), archive.size());
  EXPECT_TRUE(inflate_member_parallel(*state, sink, &o.result));
  if (o.result == InflateOk)
    o.left = in_bytes_left();
  o.next_history = window_before(*state);
  return o;
}

void expect_alike(const Bytes &archive, const Bytes &history, const char *what) {
  Outcome a = ordinary(archive, history);
  Outcome b = parallel(archive, history);
  EXPECT_EQ(b.result, a.result) << what;
  EXPECT_EQ(b.bytes.size(), a.bytes.size()) << what;
  EXPECT_TRUE(b.bytes == a.bytes) << what;
  EXPECT_EQ(b.left, a.left) << what;
  EXPECT_TRUE(b.next_history == a.next_history) << what;
}

// Null: unset.
void set_threads(const char *value) {
#ifdef _WIN32
  _putenv_s("QUELLBOX_THREADS", value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv("QUELLBOX_THREADS", value, 1);
  else
    unsetenv("QUELLBOX_THREADS");
#endif
}

class ParallelMember : public ::testing::Test {
protected:
  void SetUp() override { set_threads("4"); }
  void TearDown() override { set_threads(nullptr); }
};

// A stream of many chunks (the engine's are 512 KiB) with the bytes of a
// trailer and of what follows it behind.
Bytes archive_of(const Bytes &data, const Bytes &history = {}) {
  Bytes archive = own_deflate_stream(data, Blocks::Best, 20000, history).stream;
  const char behind[] = "TRAILER!and the next member";
  archive.insert(archive.end(), behind, behind + sizeof behind);
  return archive;
}

TEST_F(ParallelMember, CleanStreamsEndWhereTheOrdinaryDecoderEnds) {
  Bytes text = text_data(3 << 20, 1);
  Bytes mixed = text_data(1 << 20, 2);
  Bytes noise = noise_data(1 << 20, 3);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  Bytes more = text_data(1 << 20, 4);
  mixed.insert(mixed.end(), more.begin(), more.end());
  expect_alike(archive_of(text), {}, "text");
  expect_alike(archive_of(mixed), {}, "text, noise, text");
  // A stream that reaches back into the window before it.
  Bytes history = text_data(window_size, 5);
  expect_alike(archive_of(text, history), history, "with history");
}

// Text with stretches of noise: about 3 MB of Deflate data, six chunks.
Bytes patchy(unsigned seed) {
  Bytes out;
  for (unsigned i = 0; i < 48; ++i) {
    Bytes text = text_data(64 << 10, seed + i);
    Bytes noise = noise_data(48 << 10, seed + 100 + i);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), noise.begin(), noise.end());
  }
  return out;
}

// Where one is damaged or cut: mostly past the first chunks, where the
// workers' bytes came first.
void damage_alike(bool cut) {
  const Bytes good = archive_of(patchy(6));
  std::mt19937 rng(cut ? 8 : 7);
  for (int round = 0; round < 12; ++round) {
    Bytes bad = good;
    std::size_t at = round < 2 ? rng() % (good.size() - 40)
                               : (1u << 20) + rng() % (good.size() - (1u << 20) - 40);
    if (cut)
      bad.resize(at);
    else
      bad[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    expect_alike(bad, {}, cut ? "cut" : "flipped");
  }
}

TEST_F(ParallelMember, DamagedStreamsShowWhatTheOrdinaryDecoderShows) {
  damage_alike(false);
}

TEST_F(ParallelMember, CutStreamsShowWhatTheOrdinaryDecoderShows) {
  damage_alike(true);
}

} // namespace
