#include "parallel/engine.h"

#include <cstring>

namespace parallel_engine {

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
    wake_workers();
    worker_unlock(lock);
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

bool Engine::read_next_job() {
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
    wake_workers(); // the last chunk may be decoded now
    worker_unlock(lock);
    return false;
  }
  job->main_size = got;
  job->size = got;
  if (job->index < called_off_below)
    job->cancel = true;
  job->state = source_end ? JobState::Queued : JobState::Reading;
  jobs.push_back(job);
  fresh.job = nullptr;
  ++created;
  wake_one_worker(); // for the chunk before, now whole
  worker_unlock(lock);
  return true;
}

void Engine::discard_pieces(Job *job) {
  // Workers may be replacing placeholders in its pieces (resolve_some):
  // they let go soon. Meanwhile the lock is free, and the caller must not
  // take for its own a chunk whose output is on its way out: it is found
  // again or put back in the queue after this.
  if (job->state == JobState::Decoding || job->state == JobState::Done)
    job->state = JobState::Finding;
  ++discard_waiters;
  while (job->holders > 0)
    worker_wait_for(consumer_signal, lock, 1);
  --discard_waiters;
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
      n->window.reset(heap_array<std::uint8_t>(marker_table_size));
    if (!n->window)
      continue;
    resolve_markers(p->tail.get(), marker_window, p->window.get(),
                    marker_table_window(n->window.get()));
    fill_marker_table(n->window.get(), nullptr);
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

// The same bit, or two headers of a stored block (same
// final flag) whose lengths stand at the same byte.
bool same_start(const Job &job, std::uint64_t bit) {
  if (bit == job.start)
    return true;
  if (job.kind != BlockKind::Stored || bit + 3 > static_cast<std::uint64_t>(job.size) * 8)
    return false;
  auto bit_at = [&](std::uint64_t b) {
    return (job.input[static_cast<std::size_t>(b >> 3)] >> (b & 7)) & 1u;
  };
  return bit_at(bit + 1) == 0 && bit_at(bit + 2) == 0 && bit_at(bit) == bit_at(job.start) &&
         stored_length_byte(bit) == stored_length_byte(job.start);
}

} // namespace parallel_engine
