#include "parallel/worker_loop.h"

#include <cstring>

#include "parallel/engine.h"

namespace parallel_engine {

namespace {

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

} // namespace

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
    // Room is announced on `room`; other news (a start over, a chunk
    // before waiting, pieces to make bytes) is seen at the next timed
    // wake-up.
    const bool for_budget = held < e.chunk_cap;
    if (for_budget) {
      waiting_for_budget = true;
      ++e.budget_waiters;
    }
    worker_wait_for(room, e.lock, 5);
    if (for_budget) {
      waiting_for_budget = false;
      --e.budget_waiters;
    }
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
  // Under the lock: a chunk called off meanwhile gives the piece back.
  auto called_off = [&] {
    if (!(cancel || redo || e.shutdown))
      return false;
    e.release_piece(piece);
    --held;
    worker_unlock(e.lock);
    return true;
  };
  worker_lock(e.lock);
  if (called_off())
    return false;
  bool resolve = wide && verified;
  worker_unlock(e.lock);
  if (resolve) {
    // The window before the chunk is known: bytes at once, on this thread.
    resolve_markers(reinterpret_cast<const std::uint16_t *>(piece) + marker_window, count,
                    window.get(), piece);
  }
  // The CRC of plain bytes is taken here, while they are at hand.
  std::uint32_t crc0 = 0;
  if (e.options.crc && (resolve || !wide))
    crc0 = update_crc(0, resolve ? piece : piece + marker_window, count);
  worker_lock(e.lock);
  if (called_off())
    return false;
  if (resolve || !wide)
    pieces.push_back(Piece{piece, count, piece_plain, resolve ? 0u : marker_window, crc0});
  else
    pieces.push_back(Piece{piece, count, piece_wide, 0});
  e.wake_consumer_for(index);
  worker_unlock(e.lock);
  return true;
}

void Job::last_window(const std::uint8_t *symbols, bool wide) {
  if (!tail)
    tail.reset(heap_array<std::uint16_t>(marker_window));
  if (!tail)
    return;
  if (wide) {
    std::memcpy(tail.get(), symbols, std::size_t{marker_window} * 2);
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
  const std::uint8_t *w =
      verified && window_ready && !cancel && !redo ? marker_table_window(window.get()) : nullptr;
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

void Engine::run_job(Job *job) {
  const std::uint64_t stop = static_cast<std::uint64_t>(job->main_size) * 8;
  worker_lock(lock);
  while (try_job(job, stop)) {
  }
  let_go(job);
  worker_unlock(lock);
}

// A start that is no guess: the stream's own, or where the chunk before
// ended. False when there is none.
bool Engine::known_start(Job *job, BlockCandidate &found, const std::uint8_t *&window) {
  if (job->redo) {
    job->redo = false;
    found.bit = job->hint;
    return true;
  }
  if (job->index == 0) {
    found.bit = start_bit;
    window = initial_window;
    job->window.reset(heap_array<std::uint8_t>(marker_table_size));
    if (job->window) {
      fill_marker_table(job->window.get(), initial_window);
      job->window_ready = true;
      job->verified = true;
    }
    return true;
  }
  return false;
}

// One try at the chunk, from a start known or found; true when it is tried
// again.
bool Engine::try_job(Job *job, std::uint64_t stop) {
  const std::uint8_t *window = nullptr;
  BlockCandidate found{0, BlockKind::None};
  const bool known = known_start(job, found, window);
  if (!known) {
    std::uint64_t from = job->search_from;
    worker_unlock(lock);
    found = search(job, from, stop);
    worker_lock(lock);
    if (job->redo)
      return true;
  }
  if (job->cancel) {
    job->state = JobState::Failed;
    return false;
  }
  if (!known && found.kind == BlockKind::None) {
    job->state = JobState::NoStart;
    return false;
  }
  job->start = found.bit;
  job->kind = found.kind;
  job->state = JobState::Decoding;
  advance_chain();
  wake_both(job->index);
  worker_unlock(lock);
  MarkerResult r = marker_inflate(job->input.get(), job->size, found.bit, stop, window, *job);
  worker_lock(lock);
  job->result = r;
  return take_outcome(job, r, known, found.bit);
}

// How a try at the chunk from `start` ended; true when it is tried again.
bool Engine::take_outcome(Job *job, const MarkerResult &r, bool known, std::uint64_t start) {
  // A guess that meets a final block is taken only at the end of the
  // data: false starts (in stored data, say) often run into one soon.
  bool last = source_end && job->size == job->main_size && job->index + 1 == created;
  if (job->yielded && !job->claimed && !job->cancel) {
    job->yielded = false;
    discard_pieces(job);
    job->state = JobState::Queued;
    return false;
  }
  if (job->redo && !job->claimed && !job->cancel) {
    // The chunk before ended elsewhere meanwhile: start over from there.
    discard_pieces(job);
    return true;
  }
  if (r.end == MarkerEnd::Boundary || (r.end == MarkerEnd::StreamEnd && (known || last))) {
    job->state = JobState::Done;
    if (r.end == MarkerEnd::Boundary)
      hint_next(job);
    advance_chain();
    return false;
  }
  if (job->claimed || job->cancel) {
    job->state = JobState::Failed;
    return false;
  }
  // Not taken yet: its output goes, and it starts over.
  discard_pieces(job);
  if (job->redo)
    return true;
  if (known) {
    job->state = JobState::Failed;
    return false;
  }
  job->search_from = start + 1;
  job->state = JobState::Finding;
  return true;
}

void Engine::let_go(Job *job) {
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
  wake_both(job->index);
  if (job->retired && job->holders == 0)
    free_job(job);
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
      const std::uint32_t crc0 = options.crc ? update_crc(0, p.memory, p.count) : 0;
      worker_lock(lock);
      p.state = piece_plain;
      p.offset = 0;
      p.crc0 = crc0;
      --job->holders;
      if (discard_waiters > 0)
        worker_wake_all(consumer_signal);
      else
        wake_consumer_for(job->index);
      if (job->retired && job->holders == 0 && !job->busy)
        free_job(job);
      return true;
    }
  }
  return false;
}

void worker_loop(void *arg) {
  Engine &e = *static_cast<Engine *>(arg);
  // Its own wake-up, so that a new chunk wakes one idle worker only; the
  // shared one if the system has none to give.
  WorkerSignal *own = worker_signal_create();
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
      if (own == nullptr) {
        worker_wait_for(e.signal, e.lock, 50);
        continue;
      }
      e.idle.push_back(own);
      worker_wait_for(own, e.lock, 50);
      for (std::size_t i = 0; i < e.idle.size(); ++i)
        if (e.idle[i] == own) {
          e.idle.erase(e.idle.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      continue;
    }
    job->state = JobState::Finding;
    job->busy = true;
    worker_unlock(e.lock);
    e.run_job(job);
    worker_lock(e.lock);
  }
  worker_unlock(e.lock);
  worker_signal_destroy(own);
}

} // namespace parallel_engine
