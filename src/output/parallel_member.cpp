#include "output/parallel_member.h"

#include <cstring>
#include <new>

#include "inflate/window.h"
#include "parallel/parallel_inflate.h"
#include "platform/archive_input.h"
#include "platform/heap.h"
#include "platform/thread.h"

namespace {

// Decoding threads from which the engine is faster than the ordinary
// decoder: with two, its workers take the processors that the helper and
// the sink would have, and it is no faster (0.47 s against 0.49 s for
// -t of a 172 MB archive).
constexpr int parallel_min_threads = 3;

// The archive stream from where the stream starts, counting what it hands
// out so that the bytes read past the end can be given back.
class ArchiveSource final : public CompressedSource {
public:
  std::size_t read(std::uint8_t *to, std::size_t room) override {
    std::size_t n = in_read(to, 1, room);
    taken += n;
    return n;
  }
  long long taken = 0;
};

// The engine's bytes into the decoder's window, delivered to the window
// sink each time it fills, exactly as the ordinary decoder delivers it.
class WindowFill final : public OutputSink {
public:
  WindowFill(InflateState &state, const WindowSink &sink) : state_(state), sink_(sink) {}
  bool put(const std::uint8_t *bytes, std::size_t count) override {
    if (sink_.between_blocks != nullptr)
      sink_.between_blocks(sink_.context);
    while (count > 0) {
      std::uint32_t pos = state_.window.pos;
      std::size_t n = window_size - pos;
      if (n > count)
        n = count;
      std::memcpy(window_start(state_.window) + pos, bytes, n);
      bytes += n;
      count -= n;
      pos += static_cast<std::uint32_t>(n);
      if (pos == window_size) {
        state_.window.pos = 0;
        deliver_full_window(state_.window, sink_);
      } else {
        state_.window.pos = static_cast<std::uint16_t>(pos);
      }
    }
    return true;
  }

private:
  InflateState &state_;
  const WindowSink &sink_;
};

// The program's decoder as the engine's ordinary decoder. Its window is
// placed as a decoder from the stream's start would have it (the same
// offset in the window), so that it delivers at the same points, and a
// failure shows what the decoder from the start shows.
class ProgramSequential final : public SequentialDecoder {
public:
  explicit ProgramSequential(InflateState &state) : state_(state) {}
  SequentialResult decode(ByteFeed &feed, std::uint64_t start_bit, std::uint64_t stop_bit,
                          const std::uint8_t *history, std::uint64_t output_offset,
                          OutputSink &sink) override;
  // The byte of the source where the last failing run stood.
  std::uint64_t failure_byte = 0;

private:
  struct AtBoundary {};
  struct SinkStopped {};
  struct Stretch {
    ProgramSequential *self;
    ByteFeed *feed;
    OutputSink *sink;
    ByteSource source;
    const std::uint8_t *history;
    std::uint64_t first_byte; // the source byte the feed starts at
    std::uint64_t before = 0; // bytes of the stretches before the one held
    const std::uint8_t *begin = nullptr;
    std::uint64_t stop_bit = 0;
    std::uint32_t offset = 0; // where the window starts, as from the start
    std::uint32_t skip = 0;   // bytes at the window's start delivered before
    bool started = false;
    std::uint64_t bit() const;
  };
  static bool refill(ByteSource &source);
  static void deliver(void *context, const std::uint8_t *window, std::uint32_t count, unsigned);
  static void at_block(void *context);
  InflateState &state_;
};

std::uint64_t ProgramSequential::Stretch::bit() const {
  std::uint64_t bytes = first_byte + before + static_cast<std::uint64_t>(source.next - begin);
  return bytes * 8 - self->state_.bit_count;
}

bool ProgramSequential::refill(ByteSource &source) {
  auto &s = *static_cast<Stretch *>(source.context);
  const std::uint8_t *data = nullptr;
  std::size_t size = 0;
  do {
    if (!s.feed->next(&data, &size))
      return false;
  } while (size == 0);
  s.before += static_cast<std::uint64_t>(source.end - s.begin);
  s.begin = source.next = source.start = data;
  source.end = data + size;
  return true;
}

void ProgramSequential::deliver(void *context, const std::uint8_t *window, std::uint32_t count,
                                unsigned) {
  auto &s = *static_cast<Stretch *>(context);
  std::uint32_t skip = s.skip < count ? s.skip : count;
  s.skip = 0;
  if (count > skip && !s.sink->put(window + skip, count - skip))
    throw SinkStopped{};
}

void ProgramSequential::at_block(void *context) {
  auto &s = *static_cast<Stretch *>(context);
  Window &window = s.self->state_.window;
  if (!s.started) {
    // Before the first block: the window moved on by the offset, the
    // history's last bytes at its start, the older ones just before it.
    s.started = true;
    std::uint32_t at = s.offset;
    if (at > 0) {
      std::uint8_t *start = window_start(window);
      std::memcpy(start, s.history + window_size - at, at);
      std::memcpy(start - window_size + at, s.history, window_size - at);
      window.pos = static_cast<std::uint16_t>(at);
    }
  }
  if (s.bit() >= s.stop_bit)
    throw AtBoundary{};
}

SequentialResult ProgramSequential::decode(ByteFeed &feed, std::uint64_t start_bit,
                                           std::uint64_t stop_bit, const std::uint8_t *history,
                                           std::uint64_t output_offset, OutputSink &sink) {
  Stretch s{this, &feed, &sink, ByteSource{}, history, start_bit / 8};
  s.source.context = &s;
  s.source.refill = refill;
  s.stop_bit = stop_bit;
  s.offset = static_cast<std::uint32_t>(output_offset % window_size);
  s.skip = s.offset;
  WindowSink window_sink;
  window_sink.context = &s;
  window_sink.deliver = deliver;
  window_sink.between_blocks = at_block;
  InflateResult result = InflateOk;
  try {
    result = inflate_stream_at(state_, s.source, window_sink, history, window_size,
                               static_cast<unsigned>(start_bit & 7));
  } catch (const AtBoundary &) {
    // Every byte decoded goes on: the next stretch starts here.
    std::uint32_t pos = state_.window.pos;
    if (pos > s.skip && !sink.put(window_start(state_.window) + s.skip, pos - s.skip))
      return {SequentialEnd::Stopped, 0, 0};
    return {SequentialEnd::Boundary, s.bit(), 0};
  } catch (const SinkStopped &) {
    return {SequentialEnd::Stopped, 0, 0};
  }
  switch (result) {
  case InflateOk:
    return {SequentialEnd::StreamEnd, s.bit(), 0};
  case InflateNoMemory:
    return {SequentialEnd::NoMemory, 0, 0};
  default:
    failure_byte = s.first_byte + s.before + static_cast<std::uint64_t>(s.source.next - s.begin);
    return {SequentialEnd::Failed, 0, result};
  }
}

} // namespace

bool parallel_member_pays(long long left, long long previous) {
  if (left < parallel_member_threshold)
    return false;
  return previous < 0 || previous >= parallel_previous_member;
}

bool inflate_member_parallel(InflateState &state, const WindowSink &sink, InflateResult *result) {
  int threads = decoding_threads();
  if (threads < parallel_min_threads || !in_never_waits())
    return false;
  void *block = heap_alloc(sizeof(InflateState));
  if (block == nullptr)
    return false;
  struct Release {
    InflateState *state;
    ~Release() {
      state->~InflateState();
      heap_free(state);
    }
  } own{new (block) InflateState};
  ProgramSequential sequential(*own.state);

  // The stream is written from the start of the window it finds, with the
  // window before it as its history (the engine copies it first).
  if (sink.slot_wanted != nullptr)
    sink.slot_wanted(sink.context, state.window.slot);
  state.window.pos = 0;
  const std::uint8_t *history = window_start(state.window) - window_size;

  ArchiveSource source;
  WindowFill fill(state, sink);
  ParallelOptions options;
  options.threads = static_cast<unsigned>(threads);
  options.delivery_unit = window_size;
  options.crc = false;
  ParallelResult r = parallel_inflate(source, 0, history, sequential, fill, options);
  switch (r.end) {
  case ParallelEnd::StreamEnd: {
    deliver_window_part(state.window, sink, state.window.pos);
    long long used = static_cast<long long>((r.end_bit + 7) / 8);
    in_seek(used - source.taken, true);
    *result = InflateOk;
    return true;
  }
  case ParallelEnd::Failed:
    in_seek(static_cast<long long>(sequential.failure_byte) - source.taken, true);
    *result = static_cast<InflateResult>(r.failure);
    return true;
  default:
    if (r.size == 0 && state.window.pos == 0) {
      // Nothing was delivered: the ordinary decoder starts afresh.
      in_seek(-source.taken, true);
      return false;
    }
    *result = InflateNoMemory;
    return true;
  }
}
