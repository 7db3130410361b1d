// The parallel engine's state, shared by its parts: the chunks in flight
// and their pieces (engine.cpp schedules them: reading, the chain of
// verified chunks, hints, retiring), the workers that decode them
// (worker_loop.cpp), and the caller's thread that delivers their bytes in
// order (parallel_inflate.cpp, delivery.h). Everything here is guarded by
// the engine's lock unless said otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "parallel/block_finder.h"
#include "parallel/delivery.h"
#include "parallel/heap_blocks.h"
#include "parallel/marker_inflate.h"
#include "parallel/parallel_inflate.h"
#include "platform/heap.h"
#include "platform/thread.h"

namespace parallel_engine {

constexpr std::uint64_t no_stop = ~std::uint64_t{0};

// A piece's bytes: placeholders still in it (wide, from memory + 2 *
// 32768), being replaced by a worker, or plain bytes (from memory +
// offset).
enum PieceState : std::uint8_t { piece_wide, piece_resolving, piece_plain };

struct Piece {
  std::uint8_t *memory;
  std::uint32_t count;
  std::uint8_t state;
  std::uint32_t offset;
  std::uint32_t crc0 = 0; // of a plain piece's bytes, from a register of 0
};

enum class JobState { Reading, Queued, Finding, Decoding, Done, Failed, NoStart };

struct Engine;
struct Job;
// Whether decoding from `bit` of `job`'s input and from the job's start
// give the same.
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
  // Its worker waits for room in the budget (not in the chunk).
  bool waiting_for_budget = false;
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
  WorkerSignal *signal = nullptr;          // workers without a signal of their own wait here
  WorkerSignal *consumer_signal = nullptr; // the caller's thread waits here
  // Workers with nothing to do wait on signals of their own, listed here:
  // a new chunk wakes one of them, not all.
  std::vector<WorkerSignal *> idle;
  // The chunk the caller's thread waits for (no_stop: none): news of other
  // chunks does not wake it.
  std::uint64_t consumer_waits_for = no_stop;

  // With the lock held.
  void wake_one_worker() {
    worker_wake_all(signal);
    if (!idle.empty()) {
      worker_wake_all(idle.back());
      idle.pop_back();
    }
  }
  void wake_workers() {
    worker_wake_all(signal);
    for (WorkerSignal *s : idle)
      worker_wake_all(s);
    idle.clear();
  }
  void wake_consumer_for(std::uint64_t index) {
    if (index == consumer_waits_for)
      worker_wake_all(consumer_signal);
  }
  void wake_both(std::uint64_t index) {
    wake_workers();
    wake_consumer_for(index);
  }
  std::deque<Job *> jobs; // live jobs by index
  std::uint64_t created = 0;
  // Chunks below this one are read for the ordinary decoder alone: no
  // worker takes them.
  std::uint64_t called_off_below = 0;
  bool shutdown = false;
  std::vector<std::uint8_t *> free_pieces;
  std::size_t pieces_made = 0;             // pieces in existence (free or held)
  unsigned piece_budget = 0;               // pieces all chunks may hold together
  unsigned chunk_cap = 0;                  // pieces one chunk may hold
  unsigned budget_waiters = 0;             // chunks waiting for room in the budget
  unsigned discard_waiters = 0;            // threads in discard_pieces waiting for holders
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
  // A piece given back is room in the budget: the first chunk waiting for
  // some is woken (the one nearest the caller), not all of them, and not at
  // their next timed wake-up.
  void release_piece(std::uint8_t *piece) {
    free_pieces.push_back(piece);
    if (budget_waiters == 0)
      return;
    for (Job *job : jobs)
      if (job->waiting_for_budget) {
        worker_wake_all(job->room);
        return;
      }
  }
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
    worker_wake_all(job->room);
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
  bool read_next_job();

  // With the lock held.
  void discard_pieces(Job *job);
  void hint_next(const Job *job);
  void advance_chain();
  // Worker side (worker_loop.cpp).
  void run_job(Job *job);
  // With the lock held: the steps of run_job.
  bool known_start(Job *job, BlockCandidate &found, const std::uint8_t *&window);
  bool try_job(Job *job, std::uint64_t stop);
  bool take_outcome(Job *job, const MarkerResult &r, bool known, std::uint64_t start);
  void let_go(Job *job);
  bool resolve_some();
};

} // namespace parallel_engine
