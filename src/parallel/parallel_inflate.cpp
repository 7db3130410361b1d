#include "parallel/parallel_inflate.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "common/crc32.h"
#include "parallel/block_finder.h"
#include "platform/heap.h"
#include "platform/workers.h"

namespace {

// Every block of the engine comes from the program's heap, where the fault
// build can make any one of them fail.
struct HeapFree {
  void operator()(void *block) const { heap_free(block); }
};
template <class T> using HeapArray = std::unique_ptr<T[], HeapFree>;
template <class T> T *heap_array(std::size_t count) {
  return static_cast<T *>(heap_alloc(count * sizeof(T)));
}
template <class T> T *heap_new() {
  void *block = heap_alloc(sizeof(T));
  return block == nullptr ? nullptr : new (block) T;
}
template <class T> void heap_delete(T *object) {
  if (object == nullptr)
    return;
  object->~T();
  heap_free(object);
}

constexpr std::uint64_t no_stop = ~std::uint64_t{0};

std::uint32_t crc_run(std::uint32_t reg, const std::uint8_t *bytes, std::size_t count) {
  return update_crc(reg, bytes, count);
}

// The bytes in order on their way to the sink: the CRC, the last 32 KiB
// (the history of what comes next), the hold-back to whole delivery units,
// and the bytes that a decoder run again hands over a second time.
struct Delivery {
  OutputSink *sink = nullptr;
  std::uint32_t unit = 1;
  bool crc_on = true;
  std::uint32_t reg = crc_start;
  std::vector<std::uint8_t> pending;
  std::uint64_t received = 0;  // bytes taken in, the held-back ones too
  std::uint64_t delivered = 0; // bytes the sink has
  std::uint64_t skip = 0;      // bytes to drop: taken in already
  bool stopped = false;
  std::uint8_t window[marker_window] = {};

  bool give(const std::uint8_t *p, std::size_t n) {
    if (stopped || n == 0)
      return !stopped;
    if (crc_on)
      reg = crc_run(reg, p, n);
    delivered += n;
    if (!sink->put(p, n))
      stopped = true;
    return !stopped;
  }

  void track_window(const std::uint8_t *p, std::size_t n) {
    if (n >= marker_window) {
      std::memcpy(window, p + n - marker_window, marker_window);
    } else {
      std::memmove(window, window + n, marker_window - n);
      std::memcpy(window + marker_window - n, p, n);
    }
  }

  bool put(const std::uint8_t *p, std::size_t n) {
    if (skip > 0) {
      std::size_t k = skip < n ? static_cast<std::size_t>(skip) : n;
      skip -= k;
      p += k;
      n -= k;
    }
    if (n == 0)
      return !stopped;
    track_window(p, n);
    received += n;
    if (unit <= 1)
      return give(p, n);
    if (!pending.empty()) {
      std::size_t k = unit - pending.size();
      if (k > n)
        k = n;
      pending.insert(pending.end(), p, p + k);
      p += k;
      n -= k;
      if (pending.size() < unit)
        return !stopped;
      bool ok = give(pending.data(), pending.size());
      pending.clear();
      if (!ok)
        return false;
    }
    std::size_t whole = n - n % unit;
    if (whole > 0 && !give(p, whole))
      return false;
    pending.insert(pending.end(), p + whole, p + n);
    return !stopped;
  }

  // The stream has ended: the held-back bytes go too.
  bool finish() {
    bool ok = give(pending.data(), pending.size());
    pending.clear();
    return ok;
  }
};

struct DeliverySink final : OutputSink {
  Delivery *delivery;
  explicit DeliverySink(Delivery *d) : delivery(d) {}
  bool put(const std::uint8_t *bytes, std::size_t count) override {
    return delivery->put(bytes, count);
  }
};

// A piece's bytes: placeholders still in it (wide, from memory + 2 *
// 32768), being replaced by a worker, or plain bytes (from memory +
// offset).
enum PieceState : std::uint8_t { piece_wide, piece_resolving, piece_plain };

struct Piece {
  std::uint8_t *memory;
  std::uint32_t count;
  std::uint8_t state;
  std::uint32_t offset;
};

enum class JobState { Reading, Queued, Finding, Decoding, Done, Failed, NoStart };

struct Engine;
struct Job;
bool same_start(const Job &job, std::uint64_t bit);

// One chunk: its input (its own bytes, then the overhang), and the pieces
// its worker has decoded.
struct Job final : PieceChannel {
  Engine *engine = nullptr;
  std::uint64_t index = 0;
  std::uint64_t base = 0; // the source byte of input[0]
  HeapArray<std::uint8_t> input;
  std::size_t main_size = 0; // the chunk's own bytes
  std::size_t size = 0;      // with the overhang
  JobState state = JobState::Reading;
  std::uint64_t start = 0; // bit, counted from input[0]
  BlockKind kind = BlockKind::None;
  bool claimed = false;
  // cancel and redo are set with the lock held; atomic because a search
  // also glances at them without it, to give up early.
  std::atomic<bool> cancel{false};
  // The chunk before ended at `hint` (a bit of this chunk): decode from
  // there instead of the guess.
  std::atomic<bool> redo{false};
  std::uint64_t hint = 0;
  // Its worker gave it up for a chunk before it (see take_piece).
  bool yielded = false;
  std::uint64_t search_from = 0;
  bool busy = false;    // a worker decodes it
  unsigned holders = 0; // workers replacing placeholders in its pieces
  // Its start is the true position and `window` holds the 32 KiB before
  // it: its placeholders may be replaced as soon as they come.
  bool verified = false;
  bool window_ready = false;
  HeapArray<std::uint8_t> window;
  // The last 32768 symbols of its output (wide), once it is done.
  bool tail_ready = false;
  HeapArray<std::uint16_t> tail;
  bool retired = false;
  std::deque<Piece> pieces;
  unsigned held = 0; // pieces taken and not yet given back
  // Its worker waits here for room (a piece given back): a wake-up for
  // this chunk alone, so that the caller's every piece does not wake all.
  WorkerSignal *room = nullptr;
  MarkerResult result{};

  std::uint8_t *take_piece() override;
  bool put_piece(std::uint8_t *piece, bool wide, std::uint32_t count) override;
  void drop_piece(std::uint8_t *piece) override;
  void last_window(const std::uint8_t *symbols, bool wide) override;
  const std::uint8_t *known_window() override;
};

struct Engine {
  ~Engine();
  ParallelOptions options;
  unsigned workers_wanted = 0;
  unsigned jobs_in_flight = 0;
  std::size_t chunk = 0;
  std::size_t overhang = 0;
  CompressedSource *source = nullptr;
  bool source_end = false;
  bool no_memory = false;
  std::uint64_t start_bit = 0;
  const std::uint8_t *initial_window = nullptr;
  WorkerLock *lock = nullptr;
  WorkerSignal *signal = nullptr;          // workers wait here
  WorkerSignal *consumer_signal = nullptr; // the caller's thread waits here
  void wake_both() {
    worker_wake_all(signal);
    worker_wake_all(consumer_signal);
  }
  std::deque<Job *> jobs; // live jobs by index
  std::uint64_t created = 0;
  bool shutdown = false;
  std::vector<std::uint8_t *> free_pieces;
  std::size_t pieces_made = 0;             // pieces in existence (free or held)
  unsigned piece_budget = 0;               // pieces all chunks may hold together
  unsigned chunk_cap = 0;                  // pieces one chunk may hold
  std::vector<std::uint8_t *> free_inputs; // input buffers to use again
  std::vector<WorkerThread *> workers;
  // The caller's side: the bytes in order, the window a claimed chunk is
  // resolved against, its bytes, and the window of the stream's start.
  Delivery delivery;
  HeapArray<std::uint8_t> chunk_window;
  HeapArray<std::uint8_t> resolved;
  HeapArray<std::uint8_t> start_window;
  HeapArray<std::uint8_t> run_window; // a sequential run's history

  // With the lock held.
  void release_piece(std::uint8_t *piece) { free_pieces.push_back(piece); }
  void free_job(Job *job) {
    for (const Piece &p : job->pieces)
      release_piece(p.memory);
    job->pieces.clear();
    if (job->input)
      free_inputs.push_back(job->input.release());
    worker_signal_destroy(job->room);
    heap_delete(job);
  }
  // Takes a job out of the live ones; freed now or when its worker lets go.
  void retire(Job *job) {
    job->retired = true;
    job->cancel = true;
    if (!job->busy && job->holders == 0)
      free_job(job);
  }
  bool earlier_waiting(std::uint64_t index) const {
    for (const Job *job : jobs) {
      if (job->index >= index)
        break;
      if (job->state == JobState::Queued && !job->cancel)
        return true;
    }
    return false;
  }
  Job *find(std::uint64_t index) {
    for (Job *job : jobs)
      if (job->index == index)
        return job;
    return nullptr;
  }
  void retire_below(std::uint64_t index) {
    while (!jobs.empty() && jobs.front()->index < index) {
      Job *job = jobs.front();
      jobs.pop_front();
      retire(job);
    }
  }

  // Reads the next chunk from the source; the one before it gets its
  // overhang and may be decoded. False when the source has no more.
  bool read_next_job() {
    if (source_end)
      return false;
    // Held here until the chunk is in the queue: a source that throws
    // leaves nothing behind.
    struct Fresh {
      Engine *engine;
      Job *job;
      ~Fresh() {
        if (job == nullptr)
          return;
        worker_lock(engine->lock);
        engine->free_job(job);
        worker_unlock(engine->lock);
      }
    } fresh{this, heap_new<Job>()};
    Job *job = fresh.job;
    std::uint8_t *input = nullptr;
    worker_lock(lock);
    if (!free_inputs.empty()) {
      input = free_inputs.back();
      free_inputs.pop_back();
    }
    worker_unlock(lock);
    if (input == nullptr)
      input = heap_array<std::uint8_t>(chunk + overhang + marker_input_padding);
    if (job != nullptr) {
      job->input.reset(input);
      job->room = worker_signal_create();
    } else {
      heap_free(input);
    }
    if (job == nullptr || input == nullptr || job->room == nullptr) {
      no_memory = true;
      source_end = true;
      return false;
    }
    job->engine = this;
    job->index = created;
    job->base = created * chunk;
    std::size_t got = 0;
    while (got < chunk) {
      std::size_t n = source->read(input + got, chunk - got);
      if (n == 0)
        break;
      got += n;
    }
    std::memset(input + got, 0, marker_input_padding);
    worker_lock(lock);
    Job *previous = jobs.empty() ? nullptr : jobs.back();
    if (previous != nullptr && previous->index + 1 != created)
      previous = nullptr;
    if (previous != nullptr && previous->state == JobState::Reading) {
      std::size_t tail = got < overhang ? got : overhang;
      std::memcpy(previous->input.get() + previous->main_size, input, tail);
      previous->size = previous->main_size + tail;
      std::memset(previous->input.get() + previous->size, 0, marker_input_padding);
      previous->state = JobState::Queued;
    }
    if (got < chunk)
      source_end = true;
    if (got == 0) {
      worker_unlock(lock);
      worker_wake_all(signal); // workers
      return false;
    }
    job->main_size = got;
    job->size = got;
    job->state = source_end ? JobState::Queued : JobState::Reading;
    jobs.push_back(job);
    fresh.job = nullptr;
    ++created;
    worker_unlock(lock);
    worker_wake_all(signal); // workers
    return true;
  }

  void run_job(Job *job);
  void discard_pieces(Job *job);
  void hint_next(const Job *job);
  void advance_chain();
  bool resolve_some();
  static void worker_body(void *arg);
};

std::uint8_t *Job::take_piece() {
  Engine &e = *engine;
  worker_lock(e.lock);
  // A chunk ahead of its turn waits for room: it holds no more than
  // chunk_cap pieces, and the chunks not yet taken by the caller together
  // no more than the budget (the caller's chunk may pass it, so that it
  // always moves; so no more than budget + chunk_cap are ever made). But if
  // a chunk before it waits for a worker meanwhile (started over), this one
  // gives its worker up and starts over later, or nothing would move.
  auto no_room = [&] {
    if (held >= e.chunk_cap)
      return true;
    return !claimed && e.pieces_made - e.free_pieces.size() >= e.piece_budget;
  };
  while (no_room() && !cancel && !redo && !e.shutdown) {
    if (!claimed && !verified && e.earlier_waiting(index)) {
      yielded = true;
      break;
    }
    // Meanwhile the pieces of verified chunks are made bytes here, so that
    // the caller's thread need not.
    if (e.resolve_some())
      continue;
    // Other news (a start over, a chunk before waiting, pieces to make
    // bytes) is seen at the next timed wake-up.
    worker_wait_for(room, e.lock, 5);
  }
  if (cancel || redo || yielded || e.shutdown) {
    worker_unlock(e.lock);
    return nullptr;
  }
  std::uint8_t *piece = nullptr;
  if (!e.free_pieces.empty()) {
    piece = e.free_pieces.back();
    e.free_pieces.pop_back();
  } else {
    ++e.pieces_made; // counted before it is made, so the budget holds
  }
  ++held;
  worker_unlock(e.lock);
  if (piece == nullptr) {
    piece = heap_array<std::uint8_t>(piece_bytes);
    if (piece == nullptr) {
      worker_lock(e.lock);
      --e.pieces_made;
      --held;
      worker_unlock(e.lock);
      return nullptr;
    }
  }
  return piece;
}

bool Job::put_piece(std::uint8_t *piece, bool wide, std::uint32_t count) {
  Engine &e = *engine;
  worker_lock(e.lock);
  if (cancel || redo || e.shutdown) {
    e.release_piece(piece);
    --held;
    worker_unlock(e.lock);
    return false;
  }
  bool resolve = wide && verified;
  worker_unlock(e.lock);
  if (resolve) {
    // The window before the chunk is known: bytes at once, on this thread.
    resolve_markers(reinterpret_cast<const std::uint16_t *>(piece) + marker_window, count,
                    window.get(), piece);
  }
  worker_lock(e.lock);
  if (cancel || redo || e.shutdown) {
    e.release_piece(piece);
    --held;
    worker_unlock(e.lock);
    return false;
  }
  if (resolve || !wide)
    pieces.push_back(Piece{piece, count, piece_plain, resolve ? 0u : marker_window});
  else
    pieces.push_back(Piece{piece, count, piece_wide, 0});
  worker_unlock(e.lock);
  worker_wake_all(e.consumer_signal);
  return true;
}

void Job::last_window(const std::uint8_t *symbols, bool wide) {
  if (!tail)
    tail.reset(heap_array<std::uint16_t>(marker_window));
  if (!tail)
    return;
  if (wide) {
    std::memcpy(tail.get(), symbols, marker_window * 2);
  } else {
    for (std::uint32_t i = 0; i < marker_window; ++i)
      tail[i] = symbols[i];
  }
  tail_ready = true;
}

// Once the chunk is verified its window stays as it is: a verified chunk is
// neither redirected nor made to start over.
const std::uint8_t *Job::known_window() {
  Engine &e = *engine;
  worker_lock(e.lock);
  const std::uint8_t *w = verified && window_ready && !cancel && !redo ? window.get() : nullptr;
  worker_unlock(e.lock);
  return w;
}

void Job::drop_piece(std::uint8_t *piece) {
  Engine &e = *engine;
  worker_lock(e.lock);
  e.release_piece(piece);
  --held;
  worker_unlock(e.lock);
}

// Bit positions in [from, to) of job's input, cut into slices so that a
// cancelled or redirected job ends its search soon.
BlockCandidate search(Job *job, std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t slice = 1u << 18;
  for (std::uint64_t at = from; at < to; at += slice) {
    if (job->cancel || job->redo) // read without the lock: only a hurry-up
      break;
    std::uint64_t end = at + slice < to ? at + slice : to;
    BlockCandidate found = find_block_start(job->input.get(), job->size, at, end);
    if (found.kind != BlockKind::None)
      return found;
  }
  return {to, BlockKind::None};
}

void Engine::discard_pieces(Job *job) {
  // Workers may be replacing placeholders in its pieces (resolve_some):
  // they let go soon, and wake the caller's signal when they do.
  while (job->holders > 0)
    worker_wait_for(consumer_signal, lock, 1);
  job->verified = false;
  job->tail_ready = false;
  for (const Piece &p : job->pieces)
    release_piece(p.memory);
  job->held -= static_cast<unsigned>(job->pieces.size());
  job->pieces.clear();
}

// Carries the true position and the window before it along the chunks
// that are done, ahead of the caller's thread: a chunk that starts where a
// verified chunk ended is verified, and its window is that chunk's last
// 32 KiB with their placeholders replaced.
void Engine::advance_chain() {
  for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
    Job *p = jobs[i];
    Job *n = jobs[i + 1];
    if (!p->verified || p->state != JobState::Done || p->result.end != MarkerEnd::Boundary ||
        !p->tail_ready || n->verified || n->redo || n->index != p->index + 1 ||
        (n->state != JobState::Decoding && n->state != JobState::Done))
      continue;
    std::uint64_t end = p->base * 8 + p->result.end_bit;
    if (end < n->base * 8 || !same_start(*n, end - n->base * 8))
      continue;
    if (!n->window)
      n->window.reset(heap_array<std::uint8_t>(marker_window));
    if (!n->window)
      continue;
    resolve_markers(p->tail.get(), marker_window, p->window.get(), n->window.get());
    n->window_ready = true;
    n->verified = true;
  }
}

void Engine::hint_next(const Job *job) {
  Job *next = find(job->index + 1);
  // A verified chunk starts at the true position already.
  if (next == nullptr || next->claimed || next->cancel || next->verified)
    return;
  std::uint64_t end = job->base * 8 + job->result.end_bit;
  std::uint64_t next_base = next->base * 8;
  if (end < next_base || end >= next_base + static_cast<std::uint64_t>(next->main_size) * 8)
    return;
  std::uint64_t rel = end - next_base;
  if (next->redo ? next->hint == rel
                 : (next->state == JobState::Decoding || next->state == JobState::Done) &&
                       same_start(*next, rel))
    return;
  next->hint = rel;
  next->redo = true;
  if (!next->busy && next->state != JobState::Reading) {
    discard_pieces(next);
    next->state = JobState::Queued;
  }
}

void Engine::run_job(Job *job) {
  const std::uint64_t stop = static_cast<std::uint64_t>(job->main_size) * 8;
  worker_lock(lock);
  for (;;) {
    // A start that is no guess: the stream's own, or where the chunk
    // before ended.
    bool known = false;
    const std::uint8_t *window = nullptr;
    BlockCandidate found{0, BlockKind::None};
    if (job->redo) {
      job->redo = false;
      known = true;
      found.bit = job->hint;
    } else if (job->index == 0) {
      known = true;
      found.bit = start_bit;
      window = initial_window;
      job->window.reset(heap_array<std::uint8_t>(marker_window));
      if (job->window) {
        std::memcpy(job->window.get(), initial_window, marker_window);
        job->window_ready = true;
        job->verified = true;
      }
    }
    if (!known) {
      std::uint64_t from = job->search_from;
      worker_unlock(lock);
      found = search(job, from, stop);
      worker_lock(lock);
      if (job->redo)
        continue;
    }
    if (job->cancel) {
      job->state = JobState::Failed;
      break;
    }
    if (!known && found.kind == BlockKind::None) {
      job->state = JobState::NoStart;
      break;
    }
    job->start = found.bit;
    job->kind = found.kind;
    job->state = JobState::Decoding;
    advance_chain();
    worker_unlock(lock);
    wake_both();
    MarkerResult r = marker_inflate(job->input.get(), job->size, found.bit, stop, window, *job);
    worker_lock(lock);
    job->result = r;
    // A guess that meets a final block is taken only at the end of the
    // data: false starts (in stored data, say) often run into one soon.
    bool last = source_end && job->size == job->main_size && job->index + 1 == created;
    if (job->yielded && !job->claimed && !job->cancel) {
      job->yielded = false;
      discard_pieces(job);
      job->state = JobState::Queued;
      break;
    }
    if (job->redo && !job->claimed && !job->cancel) {
      // The chunk before ended elsewhere meanwhile: start over from there.
      discard_pieces(job);
      continue;
    }
    if (r.end == MarkerEnd::Boundary || (r.end == MarkerEnd::StreamEnd && (known || last))) {
      job->state = JobState::Done;
      if (r.end == MarkerEnd::Boundary)
        hint_next(job);
      advance_chain();
      break;
    }
    if (job->claimed || job->cancel) {
      job->state = JobState::Failed;
      break;
    }
    // Not taken yet: its output goes, and it starts over.
    discard_pieces(job);
    if (job->redo)
      continue;
    if (known) {
      job->state = JobState::Failed;
      break;
    }
    job->search_from = found.bit + 1;
    job->state = JobState::Finding;
  }
  // The worker lets go here, with the lock still held: a chunk put back in
  // the queue may be taken by another worker as soon as it is released.
  job->busy = false;
  // The chunk before may have ended elsewhere while this worker finished
  // (hint_next leaves a busy chunk to its worker).
  if (!job->retired && job->redo && !job->claimed && !job->cancel &&
      job->state != JobState::Queued) {
    discard_pieces(job);
    job->state = JobState::Queued;
  }
  if (job->retired && job->holders == 0)
    free_job(job);
  worker_unlock(lock);
  wake_both();
}

// With the lock held: replaces the placeholders of one piece of a verified
// chunk (its window is known; the pieces put before it was verified are
// still wide). False when there is none.
bool Engine::resolve_some() {
  for (Job *job : jobs) {
    if (!job->verified || !job->window_ready || job->cancel || job->retired)
      continue;
    for (Piece &p : job->pieces) {
      if (p.state != piece_wide)
        continue;
      p.state = piece_resolving;
      ++job->holders;
      worker_unlock(lock);
      resolve_markers(reinterpret_cast<const std::uint16_t *>(p.memory) + marker_window, p.count,
                      job->window.get(), p.memory);
      worker_lock(lock);
      p.state = piece_plain;
      p.offset = 0;
      --job->holders;
      if (job->retired && job->holders == 0 && !job->busy)
        free_job(job);
      worker_wake_all(consumer_signal);
      return true;
    }
  }
  return false;
}

void Engine::worker_body(void *arg) {
  Engine &e = *static_cast<Engine *>(arg);
  worker_lock(e.lock);
  for (;;) {
    if (e.resolve_some())
      continue;
    Job *job = nullptr;
    for (Job *j : e.jobs) {
      if (j->state == JobState::Queued && !j->cancel) {
        job = j;
        break;
      }
    }
    if (job == nullptr) {
      if (e.shutdown)
        break;
      worker_wait_for(e.signal, e.lock, 50);
      continue;
    }
    job->state = JobState::Finding;
    job->busy = true;
    worker_unlock(e.lock);
    e.run_job(job);
    worker_lock(e.lock);
  }
  worker_unlock(e.lock);
}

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
    const std::uint64_t behind = 2 * e.jobs_in_flight;
    if (index > behind)
      e.retire_below(index - behind);
    worker_unlock(e.lock);
    worker_wake_all(e.signal);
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

// Whether decoding from `bit` of `job`'s input and from the job's start
// give the same: the same bit, or two headers of a stored block (same
// final flag) whose lengths stand at the same byte.
bool same_start(const Job &job, std::uint64_t bit) {
  if (bit == job.start)
    return true;
  if (job.kind != BlockKind::Stored || bit + 3 > static_cast<std::uint64_t>(job.size) * 8)
    return false;
  auto bit_at = [&](std::uint64_t b) { return (job.input[b >> 3] >> (b & 7)) & 1u; };
  return bit_at(bit + 1) == 0 && bit_at(bit + 2) == 0 && bit_at(bit) == bit_at(job.start) &&
         stored_length_byte(bit) == stored_length_byte(job.start);
}

} // namespace

ParallelResult parallel_inflate(CompressedSource &source, std::uint64_t start_bit,
                                const std::uint8_t *history, SequentialDecoder &sequential,
                                OutputSink &sink, const ParallelOptions &options) {
  ParallelResult result{ParallelEnd::Failed, 0, 0, 0, 0, 0, 0};
  struct EngineFree {
    void operator()(Engine *engine) const { heap_delete(engine); }
  };
  std::unique_ptr<Engine, EngineFree> engine(heap_new<Engine>());
  if (!engine) {
    result.end = ParallelEnd::NoMemory;
    return result;
  }
  Engine &e = *engine;
  e.options = options;
  if (e.options.pieces_per_chunk < 2)
    e.options.pieces_per_chunk = 2;
  unsigned threads =
      options.threads != 0 ? options.threads : static_cast<unsigned>(worker_processors());
  e.workers_wanted = threads > 1 ? threads : 0;
  e.jobs_in_flight = e.workers_wanted + 2;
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
  e.chunk_window.reset(heap_array<std::uint8_t>(marker_window));
  e.run_window.reset(heap_array<std::uint8_t>(marker_window));
  e.start_window.reset(heap_array<std::uint8_t>(marker_window));
  e.resolved.reset(heap_array<std::uint8_t>(piece_bytes / 2));
  e.lock = worker_lock_create();
  e.signal = worker_signal_create();
  e.consumer_signal = worker_signal_create();
  if (!e.chunk_window || !e.run_window || !e.start_window || !e.resolved || e.lock == nullptr ||
      e.signal == nullptr || e.consumer_signal == nullptr) {
    result.end = ParallelEnd::NoMemory;
    return result;
  }
  std::memcpy(e.start_window.get(), d.window, marker_window);
  e.initial_window = e.start_window.get();
  e.workers.reserve(e.workers_wanted);
  e.free_pieces.reserve(e.piece_budget + 2 * e.chunk_cap);
  for (unsigned i = 0; i < e.workers_wanted; ++i) {
    WorkerThread *w = worker_start(Engine::worker_body, &e);
    if (w == nullptr)
      break;
    e.workers.push_back(w);
  }
  DeliverySink delivery_sink(&d);
  std::uint8_t *const chunk_window = e.chunk_window.get();
  std::uint8_t *const resolved = e.resolved.get();

  std::uint64_t pos = start_bit; // the true position: bit of the source's data
  std::uint64_t h = 0;           // the chunk that holds it
  auto border = [&](std::uint64_t index) { return index * e.chunk * 8; };
  auto run_sequential = [&](std::uint64_t from, std::uint64_t stop, const std::uint8_t *window,
                            std::uint64_t offset) {
    ++result.sequential_runs;
    JobFeed feed(&e, from / 8);
    return sequential.decode(feed, from, stop, window, offset, delivery_sink);
  };
  auto finish = [&](ParallelEnd end) {
    result.end = end;
    if (end == ParallelEnd::StreamEnd)
      d.finish();
    if (d.stopped)
      result.end = ParallelEnd::Stopped;
  };
  // Takes a sequential run's end; true when the run is over.
  auto take_sequential = [&](const SequentialResult &r) {
    if (r.end == SequentialEnd::Boundary) {
      pos = r.end_bit;
      if (pos / (e.chunk * 8) > h)
        h = pos / (e.chunk * 8);
      return false;
    }
    if (r.end == SequentialEnd::StreamEnd) {
      result.end_bit = r.end_bit;
      finish(ParallelEnd::StreamEnd);
    } else if (r.end == SequentialEnd::Failed) {
      result.failure = r.failure;
      finish(ParallelEnd::Failed);
    } else {
      finish(ParallelEnd::Stopped);
    }
    return true;
  };

  if (e.workers.empty()) {
    // One processor: the ordinary decoder alone.
    take_sequential(run_sequential(pos, no_stop, d.window, 0));
  } else {
    for (;;) {
      if (d.stopped) {
        finish(ParallelEnd::Stopped);
        break;
      }
      worker_lock(e.lock);
      e.retire_below(h);
      worker_unlock(e.lock);
      worker_wake_all(e.signal); // workers waiting for room in a chunk let go
      while (e.created < h + e.jobs_in_flight && e.read_next_job()) {
      }
      if (e.no_memory) {
        result.end = ParallelEnd::NoMemory;
        break;
      }
      worker_lock(e.lock);
      Job *job = e.find(h);
      if (job == nullptr) {
        // No chunk holds the position: the data ends before the stream.
        worker_unlock(e.lock);
        std::memcpy(e.run_window.get(), d.window, marker_window);
        if (take_sequential(run_sequential(pos, no_stop, e.run_window.get(), d.received)))
          break;
        continue;
      }
      // A chunk left waiting with no worker on it for long is given up
      // (its stretch goes to the ordinary decoder): a safety net, so that a
      // slip in the hand-over costs time and never hangs the run.
      int idle_waits = 0;
      while (!job->cancel && (job->redo || job->state == JobState::Reading ||
                              job->state == JobState::Queued || job->state == JobState::Finding)) {
        worker_wait_for(e.consumer_signal, e.lock, 50);
        idle_waits = job->busy ? 0 : idle_waits + 1;
        if (idle_waits > 20 && job->state != JobState::Reading) {
          job->cancel = true;
          break;
        }
      }
      const std::uint64_t job_base = job->base * 8;
      const bool has_start =
          !job->cancel && (job->state == JobState::Decoding || job->state == JobState::Done);
      if (has_start && pos >= job_base && same_start(*job, pos - job_base)) {
        job->claimed = true;
        std::memcpy(chunk_window, d.window, marker_window);
        if (!job->verified) {
          if (!job->window)
            job->window.reset(heap_array<std::uint8_t>(marker_window));
          if (job->window) {
            std::memcpy(job->window.get(), chunk_window, marker_window);
            job->window_ready = true;
            job->verified = true;
            e.advance_chain();
          }
        }
        // Its worker may wait for room: as the caller's chunk it has some now.
        worker_wake_all(job->room);
        worker_unlock(e.lock);
        worker_wake_all(e.signal);
        // The chunk counts: its bytes go out as its pieces come.
        const std::uint64_t offset_at_claim = d.received;
        const std::uint64_t claim_pos = pos;
        for (;;) {
          worker_lock(e.lock);
          while ((job->pieces.empty() && job->state == JobState::Decoding) ||
                 (!job->pieces.empty() && job->pieces.front().state == piece_resolving))
            worker_wait_for(e.consumer_signal, e.lock, 50);
          if (job->pieces.empty()) {
            worker_unlock(e.lock);
            break;
          }
          Piece p = job->pieces.front();
          job->pieces.pop_front();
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
            resolve_markers(reinterpret_cast<const std::uint16_t *>(p.memory) + marker_window,
                            p.count, chunk_window, resolved);
            d.put(resolved, p.count);
          } else {
            d.put(p.memory + p.offset, p.count);
          }
          taken.memory = nullptr;
          worker_lock(e.lock);
          e.release_piece(p.memory);
          bool at_cap = job->held-- >= e.chunk_cap;
          worker_unlock(e.lock);
          if (at_cap)
            worker_wake_all(job->room);
          if (d.stopped)
            break;
        }
        if (d.stopped) {
          finish(ParallelEnd::Stopped);
          break;
        }
        worker_lock(e.lock);
        JobState state = job->state;
        MarkerResult r = job->result;
        worker_unlock(e.lock);
        if (state == JobState::Done) {
          ++result.parallel_chunks;
          if (r.end == MarkerEnd::StreamEnd) {
            result.end_bit = job_base + r.end_bit;
            finish(ParallelEnd::StreamEnd);
            break;
          }
          pos = job_base + r.end_bit;
          h = pos / (e.chunk * 8) > h ? pos / (e.chunk * 8) : h + 1;
          continue;
        }
        // It failed after all (damage, or data this decoder refuses): the
        // ordinary decoder takes the chunk from its start, and the bytes
        // delivered already are not delivered again.
        d.skip = d.received - offset_at_claim;
        if (take_sequential(
                run_sequential(claim_pos, border(h + 1), chunk_window, offset_at_claim)))
          break;
        d.skip = 0;
        continue;
      }
      // The chunk does not start where the stream stands (yet).
      std::uint64_t stop = border(h + 1);
      if (has_start && job_base + job->start > pos) {
        stop = job_base + job->start;
      } else if (has_start) {
        job->cancel = true; // a start before the true position: a false one
      }
      worker_unlock(e.lock);
      worker_wake_all(e.signal);
      std::memcpy(e.run_window.get(), d.window, marker_window);
      if (take_sequential(run_sequential(pos, stop, e.run_window.get(), d.received)))
        break;
    }
  }

  result.size = d.delivered;
  result.crc = finish_crc(d.reg);
  return result;
}

namespace {

// Whatever way the caller leaves (an end, a stop, a sink or source that
// throws), the workers are told to stop, woken and joined before anything
// they use goes.
Engine::~Engine() {
  if (lock != nullptr) {
    worker_lock(lock);
    shutdown = true;
    for (Job *job : jobs) {
      job->cancel = true;
      worker_wake_all(job->room);
    }
    worker_unlock(lock);
    wake_both();
    for (WorkerThread *w : workers)
      worker_join(w);
    while (!jobs.empty()) {
      Job *job = jobs.front();
      jobs.pop_front();
      free_job(job);
    }
  }
  for (std::uint8_t *piece : free_pieces)
    heap_free(piece);
  for (std::uint8_t *input : free_inputs)
    heap_free(input);
  worker_lock_destroy(lock);
  worker_signal_destroy(signal);
  worker_signal_destroy(consumer_signal);
}

} // namespace

// --- StrictSequentialDecoder ---

namespace {

// Forwards the new bytes of each piece to the sink, past those handed on
// by an earlier try.
struct ForwardChannel final : PieceChannel {
  OutputSink *sink;
  std::uint64_t skip = 0;
  std::uint64_t forwarded = 0;
  bool stopped = false;
  std::vector<HeapArray<std::uint8_t>> owned;
  std::vector<std::uint8_t *> free;
  std::uint8_t *take_piece() override {
    if (!free.empty()) {
      std::uint8_t *p = free.back();
      free.pop_back();
      return p;
    }
    owned.emplace_back(heap_array<std::uint8_t>(piece_bytes));
    return owned.back().get();
  }
  bool put_piece(std::uint8_t *piece, bool, std::uint32_t count) override {
    free.push_back(piece);
    const std::uint8_t *bytes = piece + marker_window;
    std::uint64_t n = count;
    if (skip > 0) {
      std::uint64_t k = skip < n ? skip : n;
      skip -= k;
      bytes += k;
      n -= k;
    }
    forwarded += n;
    if (n > 0 && !sink->put(bytes, static_cast<std::size_t>(n)))
      stopped = true;
    return !stopped;
  }
  void drop_piece(std::uint8_t *piece) override { free.push_back(piece); }
};

} // namespace

SequentialResult StrictSequentialDecoder::decode(ByteFeed &feed, std::uint64_t start_bit,
                                                 std::uint64_t stop_bit,
                                                 const std::uint8_t *history, std::uint64_t,
                                                 OutputSink &sink) {
  const std::uint64_t base_bit = start_bit & ~std::uint64_t{7};
  const std::uint64_t rel_stop = stop_bit == no_stop ? no_stop : stop_bit - base_bit;
  std::vector<std::uint8_t> input;
  bool feed_end = false;
  // Enough input for the stretch, then more whenever it runs out: a little
  // at a time, so that it reads no further ahead than the engine allows.
  constexpr std::uint64_t step = 16 * 1024;
  std::uint64_t want = rel_stop == no_stop ? no_stop : rel_stop / 8 + step;
  ForwardChannel channel;
  channel.sink = &sink;
  std::uint64_t total = 0; // bytes handed on by the tries so far
  for (;;) {
    while (!feed_end && input.size() < want) {
      const std::uint8_t *data;
      std::size_t size;
      if (!feed.next(&data, &size)) {
        feed_end = true;
        break;
      }
      input.insert(input.end(), data, data + size);
    }
    std::size_t real = input.size();
    input.resize(real + marker_input_padding);
    channel.skip = total;
    channel.forwarded = 0;
    MarkerResult r =
        marker_inflate(input.data(), real, start_bit - base_bit, rel_stop, history, channel);
    input.resize(real);
    total += channel.forwarded;
    if (r.end == MarkerEnd::OutOfInput && !feed_end) {
      want = input.size() + step;
      continue;
    }
    switch (r.end) {
    case MarkerEnd::Boundary:
      return {SequentialEnd::Boundary, base_bit + r.end_bit, 0};
    case MarkerEnd::StreamEnd:
      return {SequentialEnd::StreamEnd, base_bit + r.end_bit, 0};
    case MarkerEnd::Stopped:
      return {SequentialEnd::Stopped, 0, 0};
    default:
      return {SequentialEnd::Failed, 0, 1};
    }
  }
}
