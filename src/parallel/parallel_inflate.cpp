#include "parallel/parallel_inflate.h"

#include <cstring>
#include <memory>

#include "parallel/engine.h"
#include "parallel/worker_loop.h"

namespace parallel_engine {
namespace {

// The ordinary decoder's bytes, from the chunks' input buffers, reading on
// from the source past them.
struct JobFeed final : ByteFeed {
  Engine *engine;
  std::uint64_t byte; // the next source byte to hand out
  JobFeed(Engine *e, std::uint64_t first) : engine(e), byte(first) {}
  bool next(const std::uint8_t **data, std::size_t *size) override {
    Engine &e = *engine;
    std::uint64_t index = byte / e.chunk;
    worker_lock(e.lock);
    // Only a block longer than the chunks in flight takes the decoder this
    // far: what lies well behind the bytes it reads is of no more use, and
    // memory stays bounded.
    const std::uint64_t behind = std::uint64_t{2} * e.jobs_in_flight;
    if (index > behind)
      e.retire_below(index - behind);
    e.wake_workers();
    worker_unlock(e.lock);
    while (e.created <= index)
      if (!e.read_next_job())
        break;
    worker_lock(e.lock);
    Job *job = e.find(index);
    worker_unlock(e.lock);
    if (job == nullptr)
      return false;
    std::size_t offset = static_cast<std::size_t>(byte - job->base);
    if (offset >= job->main_size)
      return false;
    *data = job->input.get() + offset;
    *size = job->main_size - offset;
    byte += *size;
    return true;
  }
};

// The caller's side of the run: the true position, the stretches the
// ordinary decoder takes, and the chunks it claims from the workers.
struct Caller {
  Engine &e;
  Delivery &d;
  SequentialDecoder &sequential;
  ParallelResult &result;
  DeliverySink delivery_sink;
  // The claimed chunk's window, as resolve_markers reads it.
  std::uint8_t *const chunk_table;
  std::uint8_t *const resolved;

  std::uint64_t pos;   // the true position: bit of the source's data
  std::uint64_t h = 0; // the chunk that holds it

  // Where the ordinary decoder decodes on its own: after a chunk that
  // expanded very much (runs of zeros) the handling of its pieces costs
  // more than the decoding saved, so the next chunks go to the ordinary
  // decoder (their workers are called off), and the chunk after them is
  // looked at again; twice as many each time it expands as much.
  static constexpr std::uint64_t expansion_limit = 16;
  static constexpr std::uint64_t max_sequential_chunks = std::uint64_t{1} << 20;
  std::uint64_t sequential_chunks = 2;
  // The head chunk starts at the true position: the caller decodes it
  // itself, and the workers start after it unless it expanded so much.
  std::uint64_t sequential_until;

  Caller(Engine &engine, SequentialDecoder &decoder, ParallelResult &r, std::uint64_t start_bit)
      : e(engine), d(engine.delivery), sequential(decoder), result(r), delivery_sink(&d),
        chunk_table(engine.chunk_window.get()), resolved(engine.resolved.get()), pos(start_bit),
        sequential_until(border(1)) {}

  // The workers start once a stretch shows they may pay (see below).
  void start_workers() {
    for (unsigned i = 0; i < e.workers_wanted; ++i) {
      WorkerThread *w = worker_start(worker_loop, &e);
      if (w == nullptr)
        break;
      e.workers.push_back(w);
    }
    worker_lock(e.lock);
    e.wake_workers();
    worker_unlock(e.lock);
  }
  std::uint64_t border(std::uint64_t index) const { return index * e.chunk * 8; }
  SequentialResult run_sequential(std::uint64_t from, std::uint64_t stop,
                                  const std::uint8_t *window, std::uint64_t offset) {
    ++result.sequential_runs;
    JobFeed feed(&e, from / 8);
    return sequential.decode(feed, from, stop, window, offset, delivery_sink);
  }
  void finish(ParallelEnd end) {
    result.end = end;
    if (end == ParallelEnd::StreamEnd)
      d.finish();
    if (d.stopped)
      result.end = ParallelEnd::Stopped;
  }
  // Takes a sequential run's end; true when the run is over.
  bool take_sequential(const SequentialResult &r) {
    if (r.end == SequentialEnd::Boundary) {
      pos = r.end_bit;
      if (pos / (e.chunk * 8) > h)
        h = pos / (e.chunk * 8);
      return false;
    }
    if (r.end == SequentialEnd::StreamEnd) {
      result.end_bit = r.end_bit;
      finish(ParallelEnd::StreamEnd);
    } else if (r.end == SequentialEnd::NoMemory ||
               (r.end == SequentialEnd::Failed && e.no_memory)) {
      // A failure is one too when its data ended because the next chunk
      // found no memory.
      finish(ParallelEnd::NoMemory);
    } else if (r.end == SequentialEnd::Failed) {
      result.failure = r.failure;
      finish(ParallelEnd::Failed);
    } else {
      finish(ParallelEnd::Stopped);
    }
    return true;
  }
  // The ordinary decoder from the true position to `stop`, in a window of
  // its own; true when the run is over.
  bool sequential_to(std::uint64_t stop) {
    std::memcpy(e.run_window.get(), d.window, marker_window);
    return take_sequential(run_sequential(pos, stop, e.run_window.get(), d.received));
  }
  // The workers leave the chunks from `first` to before `end` alone, those
  // read later too.
  void call_off(std::uint64_t first, std::uint64_t end) {
    worker_lock(e.lock);
    for (Job *j : e.jobs)
      if (j->index >= first && j->index < end)
        j->cancel = true;
    e.called_off_below = end;
    worker_unlock(e.lock);
  }
  // The chunks from `first` go to the ordinary decoder, up to twice as
  // many as the last time.
  void go_sequential(std::uint64_t first) {
    call_off(first, h + 1 + sequential_chunks);
    sequential_until = border(h + 1 + sequential_chunks);
    if (sequential_chunks < max_sequential_chunks)
      sequential_chunks *= 2;
  }

  void run() {
    if (e.workers_wanted == 0) {
      // One processor: the ordinary decoder alone.
      take_sequential(run_sequential(pos, no_stop, d.window, 0));
      return;
    }
    while (!step()) {
    }
  }

  // One turn of the caller's loop; true when the run is over.
  bool step() {
    if (d.stopped) {
      finish(ParallelEnd::Stopped);
      return true;
    }
    if (pos < sequential_until)
      return sequential_stretch();
    worker_lock(e.lock);
    e.retire_below(h);
    worker_unlock(e.lock);
    if (e.workers.empty()) {
      start_workers();
      if (e.workers.empty()) {
        // No thread to be had: the ordinary decoder alone.
        sequential_to(no_stop);
        return true;
      }
    }
    while (e.created < h + e.jobs_in_flight && e.read_next_job()) {
    }
    if (e.no_memory) {
      result.end = ParallelEnd::NoMemory;
      return true;
    }
    worker_lock(e.lock);
    Job *job = e.find(h);
    if (job == nullptr) {
      // No chunk holds the position: the data ends before the stream.
      worker_unlock(e.lock);
      return sequential_to(no_stop);
    }
    wait_for_start(*job);
    const std::uint64_t job_base = job->base * 8;
    const bool has_start =
        !job->cancel && (job->state == JobState::Decoding || job->state == JobState::Done);
    if (has_start && pos >= job_base && same_start(*job, pos - job_base))
      return claim(*job, job_base);
    // The chunk does not start where the stream stands (yet).
    std::uint64_t stop = border(h + 1);
    if (has_start && job_base + job->start > pos) {
      stop = job_base + job->start;
    } else if (has_start) {
      job->cancel = true; // a start before the true position: a false one
    }
    e.consumer_waits_for = no_stop;
    e.wake_workers();
    worker_unlock(e.lock);
    return sequential_to(stop);
  }

  // A stretch the ordinary decoder takes on its own; true when the run is
  // over.
  bool sequential_stretch() {
    const std::uint64_t stretch_pos = pos;
    const std::uint64_t stretch_out = d.received;
    if (sequential_to(sequential_until))
      return true;
    // A stretch that expanded as much again is followed by a longer one:
    // its chunks are not handed to the workers at all.
    if (pos >= sequential_until &&
        (d.received - stretch_out) / expansion_limit > (pos - stretch_pos) / 8)
      go_sequential(h);
    return false;
  }

  // With the lock held: waits until the chunk's worker has found its start,
  // or given it up.
  void wait_for_start(Job &job) {
    // A chunk left waiting with no worker on it for long is given up
    // (its stretch goes to the ordinary decoder): a safety net, so that a
    // slip in the hand-over costs time and never hangs the run.
    int idle_waits = 0;
    e.consumer_waits_for = job.index;
    while (!job.cancel && (job.redo || job.state == JobState::Reading ||
                           job.state == JobState::Queued || job.state == JobState::Finding)) {
      worker_wait_for(e.consumer_signal, e.lock, 50);
      idle_waits = job.busy ? 0 : idle_waits + 1;
      if (idle_waits > 20 && job.state != JobState::Reading) {
        job.cancel = true;
        break;
      }
    }
  }

  // With the lock held, released: the chunk starts at the true position,
  // and the caller takes it over from its worker. True when the run is
  // over.
  bool claim(Job &job, std::uint64_t job_base) {
    job.claimed = true;
    fill_marker_table(chunk_table, d.window);
    if (!job.verified) {
      if (!job.window)
        job.window.reset(heap_array<std::uint8_t>(marker_table_size));
      if (job.window) {
        std::memcpy(job.window.get(), chunk_table, marker_table_size);
        job.window_ready = true;
        job.verified = true;
        e.advance_chain();
      }
    }
    // Its worker may wait for room: as the caller's chunk it has some now.
    worker_wake_all(job.room);
    e.wake_workers();
    worker_unlock(e.lock);
    // The chunk counts: its bytes go out as its pieces come.
    const std::uint64_t offset_at_claim = d.received;
    const std::uint64_t claim_pos = pos;
    deliver_pieces(job);
    if (d.stopped) {
      finish(ParallelEnd::Stopped);
      return true;
    }
    return claimed_end(job, job_base, offset_at_claim, claim_pos);
  }

  // The claimed chunk's pieces, delivered as they come.
  void deliver_pieces(Job &job) {
    for (;;) {
      worker_lock(e.lock);
      while ((job.pieces.empty() && job.state == JobState::Decoding) ||
             (!job.pieces.empty() && job.pieces.front().state == piece_resolving))
        worker_wait_for(e.consumer_signal, e.lock, 50);
      if (job.pieces.empty()) {
        worker_unlock(e.lock);
        break;
      }
      Piece p = job.pieces.front();
      job.pieces.pop_front();
      worker_unlock(e.lock);
      // The piece goes back to the engine also when the sink throws.
      struct Taken {
        Engine *engine;
        std::uint8_t *memory;
        ~Taken() {
          if (memory == nullptr)
            return;
          worker_lock(engine->lock);
          engine->release_piece(memory);
          worker_unlock(engine->lock);
        }
      } taken{&e, p.memory};
      if (p.state == piece_wide) {
        resolve_markers(reinterpret_cast<const std::uint16_t *>(p.memory) + marker_window, p.count,
                        chunk_table, resolved);
        d.put(resolved, p.count);
      } else {
        d.put(p.memory + p.offset, p.count, p.crc0);
      }
      taken.memory = nullptr;
      worker_lock(e.lock);
      e.release_piece(p.memory);
      bool at_cap = job.held-- >= e.chunk_cap;
      worker_unlock(e.lock);
      if (at_cap)
        worker_wake_all(job.room);
      if (d.stopped)
        break;
    }
  }

  // How the claimed chunk ended, its pieces all delivered; true when the
  // run is over.
  bool claimed_end(Job &job, std::uint64_t job_base, std::uint64_t offset_at_claim,
                   std::uint64_t claim_pos) {
    worker_lock(e.lock);
    JobState state = job.state;
    MarkerResult r = job.result;
    worker_unlock(e.lock);
    if (state == JobState::Done) {
      ++result.parallel_chunks;
      if (r.end == MarkerEnd::StreamEnd) {
        result.end_bit = job_base + r.end_bit;
        finish(ParallelEnd::StreamEnd);
        return true;
      }
      pos = job_base + r.end_bit;
      if ((d.received - offset_at_claim) / expansion_limit > (pos - claim_pos) / 8)
        go_sequential(h + 1);
      else
        sequential_chunks = 2;
      h = pos / (e.chunk * 8) > h ? pos / (e.chunk * 8) : h + 1;
      return false;
    }
    // It failed after all (damage, or data this decoder refuses): the
    // ordinary decoder takes the chunk from its start, and the bytes
    // delivered already are not delivered again.
    d.skip = d.received - offset_at_claim;
    if (take_sequential(run_sequential(claim_pos, border(h + 1), marker_table_window(chunk_table),
                                       offset_at_claim)))
      return true;
    d.skip = 0;
    return false;
  }
};

// Sets the engine up for the run; false when memory runs short.
bool set_up(Engine &e, CompressedSource &source, std::uint64_t start_bit,
            const std::uint8_t *history, OutputSink &sink, const ParallelOptions &options) {
  e.options = options;
  if (e.options.pieces_per_chunk < 2)
    e.options.pieces_per_chunk = 2;
  unsigned threads =
      options.threads != 0 ? options.threads : static_cast<unsigned>(worker_processors());
  e.workers_wanted = threads > 1 ? threads : 0;
  e.jobs_in_flight = e.workers_wanted + e.options.chunks_ahead;
  // Chunks differ much in how far they expand: one may hold up to three
  // times its share of the budget while others hold less.
  e.piece_budget = e.jobs_in_flight * e.options.pieces_per_chunk;
  e.chunk_cap = 3 * e.options.pieces_per_chunk;
  e.chunk = options.chunk_bytes < 4096 ? 4096 : options.chunk_bytes;
  e.overhang = options.overhang_bytes;
  e.source = &source;
  e.start_bit = start_bit;
  Delivery &d = e.delivery;
  d.sink = &sink;
  d.unit = options.delivery_unit == 0 ? 1 : options.delivery_unit;
  d.crc_on = options.crc;
  if (history != nullptr)
    std::memcpy(d.window, history, marker_window);
  e.chunk_window.reset(heap_array<std::uint8_t>(marker_table_size));
  e.run_window.reset(heap_array<std::uint8_t>(marker_window));
  e.start_window.reset(heap_array<std::uint8_t>(marker_window));
  e.resolved.reset(heap_array<std::uint8_t>(piece_bytes / 2));
  e.lock = worker_lock_create();
  e.signal = worker_signal_create();
  e.consumer_signal = worker_signal_create();
  if (!e.chunk_window || !e.run_window || !e.start_window || !e.resolved || e.lock == nullptr ||
      e.signal == nullptr || e.consumer_signal == nullptr)
    return false;
  std::memcpy(e.start_window.get(), d.window, marker_window);
  e.initial_window = e.start_window.get();
  e.workers.reserve(e.workers_wanted);
  e.idle.reserve(e.workers_wanted);
  e.free_pieces.reserve(e.piece_budget + 2 * e.chunk_cap);
  // A stream within one chunk gains nothing from the workers: the first
  // two chunks are read before any starts, and such a stream goes to the
  // ordinary decoder alone.
  if (e.workers_wanted > 0) {
    while (e.created < 2 && e.read_next_job()) {
    }
    if (e.no_memory)
      return false;
    if (e.source_end && e.created <= 1)
      e.workers_wanted = 0;
  }
  return true;
}

} // namespace
} // namespace parallel_engine

using namespace parallel_engine;

ParallelResult parallel_inflate(CompressedSource &source, std::uint64_t start_bit,
                                const std::uint8_t *history, SequentialDecoder &sequential,
                                OutputSink &sink, const ParallelOptions &options) {
  ParallelResult result{ParallelEnd::Failed, 0, 0, 0, 0, 0, 0};
  struct EngineFree {
    void operator()(Engine *engine) const { heap_delete(engine); }
  };
  std::unique_ptr<Engine, EngineFree> engine(heap_new<Engine>());
  if (!engine || !set_up(*engine, source, start_bit, history, sink, options)) {
    result.end = ParallelEnd::NoMemory;
    return result;
  }
  Caller caller(*engine, sequential, result, start_bit);
  caller.run();
  result.size = engine->delivery.delivered;
  result.crc = finish_crc(engine->delivery.reg);
  return result;
}
