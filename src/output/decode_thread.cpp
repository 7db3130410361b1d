#include "output/decode_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/messages.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"
#include "platform/platform.h"
#include "platform/thread.h"

namespace {

// What a slot holds, in order: pieces for the sink, text for the console,
// actions to run on the sink side, and at the end of the helper's work its
// outcome.
enum class ItemKind : std::uint8_t { Piece, Text, ErrorText, Action };

struct Item {
  ItemKind kind;
  std::uint32_t offset; // into the slot's text (Text)
  std::uint32_t length;
  const std::uint8_t *piece; // in the window, or in the slot's copies
  void (*action)();
};

constexpr unsigned slot_items = ring_slot_pieces + 16;

struct Slot {
  // Pieces that are not the window's (the output buffer's) are copied here.
  std::uint8_t copies[ring_slot_copies * output_buffer_size];
  std::uint32_t copied = 0;
  Item items[slot_items];
  unsigned item_count = 0;
  unsigned piece_count = 0;
  unsigned copy_count = 0;
  std::string text;
  bool last = false; // the helper's work has ended with this slot
};

enum class Outcome { Returned, Exited, Failed, Stopped };

struct RingState {
  Slot slots[ring_slots];
  // Counted from the start of the run. Each side reads the other's counts
  // without the lock and spins a little before it sleeps; a side that
  // sleeps says so first, and the other wakes it (under the lock) only
  // when it can go on with more than one slot, so that neither sleeps and
  // wakes for every slot.
  std::atomic<std::uint64_t> published{0}; // slots the helper has handed on
  std::atomic<std::uint64_t> taken{0};     // slots the main thread has taken
  std::atomic<std::uint64_t> done{0};      // slots the main thread has finished
  std::atomic<bool> stop{false};           // the main thread asks the helper to stop
  std::atomic<bool> main_sleeps{false};
  std::atomic<bool> helper_sleeps{false};
  std::atomic<std::uint64_t> helper_awaits{0}; // finished slots the sleeping helper needs
  // The helper's own: for each window slot, 1 + the number of the ring slot
  // that holds its last piece (0: none on the way). The decoder writes that
  // window again only once the main thread has finished that ring slot.
  std::uint64_t window_use[window_slots_beside_sink] = {};
  bool active = false; // a helper runs
  // The sink the main thread runs, the helper's work and how it ended.
  PieceSink target;
  int (*decode)() = nullptr;
  Outcome outcome = Outcome::Returned;
  int result = 0;
  std::exception_ptr failure;
};

RingState *ring = nullptr;

// How long the main thread sleeps for a slot before it looks for a break.
constexpr int break_look_ms = 20;
// Slots ready before the sleeping main thread is woken; slots free before
// the helper, sleeping for a full ring, is woken.
constexpr unsigned main_wake_slots = 2;
constexpr unsigned wake_batch = ring_slots / 2;
// Windows that the helper, waiting for a window slot, lets the main thread
// finish before it is woken.
constexpr unsigned helper_wake_windows = window_slots_beside_sink / 2;
static_assert(helper_wake_windows >= 1, "the wait covers at least the wanted window");
// Rounds a side spins on the other's counts before it sleeps.
constexpr unsigned spin_rounds = 4000;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

Slot &current_slot() {
  return ring->slots[ring->published.load(std::memory_order_relaxed) % ring_slots];
}

void clear_slot(Slot &slot) {
  slot.copied = 0;
  slot.item_count = 0;
  slot.piece_count = 0;
  slot.copy_count = 0;
  slot.text.clear();
  slot.last = false;
}

void throw_if_stopped() {
  if (ring->stop.load())
    throw DecodingStopped{};
}

// On the helper: waits until the main thread has finished `target` slots
// (counted from the start of the run), or ends the helper's work when the
// main thread asks it to stop.
void helper_wait_for_done(std::uint64_t target) {
  auto ready = [target] { return ring->done.load() >= target; };
  for (unsigned i = 0; i < spin_rounds; ++i) {
    throw_if_stopped();
    if (ready())
      return;
    spin_pause();
  }
  handoff_lock();
  ring->helper_awaits.store(target);
  ring->helper_sleeps.store(true);
  while (!ready() && !ring->stop.load())
    handoff_wait(-1);
  ring->helper_sleeps.store(false);
  handoff_unlock();
  throw_if_stopped();
}

void wake_if(std::atomic<bool> &sleeps, bool worth_it) {
  if (worth_it && sleeps.load()) {
    handoff_lock();
    handoff_wake();
    handoff_unlock();
  }
}

std::uint64_t ready_slots() {
  return ring->published.load() - ring->taken.load();
}
std::uint64_t slots_in_use() {
  return ring->published.load() - ring->done.load();
}

// Hands the current slot to the main thread and waits for the next one to
// be free.
void publish_slot() {
  std::uint64_t published = ring->published.fetch_add(1) + 1;
  wake_if(ring->main_sleeps, ready_slots() >= main_wake_slots);
  if (slots_in_use() == ring_slots)
    helper_wait_for_done(published - (ring_slots - wake_batch));
  clear_slot(current_slot());
}

// A slot with no room for another item (or piece, or copied piece) goes on
// first.
Slot &slot_with_room(bool piece, bool copy) {
  Slot &slot = current_slot();
  if (slot.item_count == slot_items || (piece && slot.piece_count == ring_slot_pieces) ||
      (copy && slot.copy_count == ring_slot_copies))
    publish_slot();
  return current_slot();
}

void divert_text(bool to_stderr, const char *text, std::size_t length) {
  // Text is seen: everything handed on before it has been done first, so
  // that what the helper reads next matches a single thread. The wait
  // hands on the slot being filled, so the text starts an empty one.
  catch_up_with_sink();
  Slot &slot = current_slot();
  Item &item = slot.items[slot.item_count++];
  item.kind = to_stderr ? ItemKind::ErrorText : ItemKind::Text;
  item.offset = static_cast<std::uint32_t>(slot.text.size());
  item.length = static_cast<std::uint32_t>(length);
  item.action = nullptr;
  slot.text.append(text, length);
}

void helper_body(void *) {
  helper_divert_console(divert_text);
  try {
    ring->result = ring->decode();
    ring->outcome = Outcome::Returned;
  } catch (const RunExit &exit) {
    ring->outcome = Outcome::Exited;
    ring->result = exit.status;
  } catch (const DecodingStopped &) {
    ring->outcome = Outcome::Stopped;
    return;
  } catch (...) {
    ring->outcome = Outcome::Failed;
    ring->failure = std::current_exception();
  }
  helper_divert_console(nullptr);
  current_slot().last = true;
  ring->published.fetch_add(1);
  wake_if(ring->main_sleeps, true);
}

// The main thread's side: the next slot, waiting for it as long as it
// takes, with a look for a break now and then.
Slot &take_slot() {
  for (unsigned i = 0; i < spin_rounds && ready_slots() == 0; ++i)
    spin_pause();
  while (ready_slots() == 0) {
    handoff_lock();
    ring->main_sleeps.store(true);
    if (ready_slots() == 0)
      handoff_wait(break_look_ms);
    ring->main_sleeps.store(false);
    handoff_unlock();
    if (ready_slots() == 0)
      break_poll();
  }
  Slot &slot = ring->slots[ring->taken.load() % ring_slots];
  ring->taken.fetch_add(1);
  return slot;
}

void finish_slot() {
  std::uint64_t done = ring->done.fetch_add(1) + 1;
  wake_if(ring->helper_sleeps, done >= ring->helper_awaits.load());
}

void run_slot(const Slot &slot) {
  for (unsigned i = 0; i < slot.item_count; ++i) {
    const Item &item = slot.items[i];
    switch (item.kind) {
    case ItemKind::Piece:
      ring->target.take(ring->target.context, item.piece, item.length, -1);
      break;
    case ItemKind::Text:
      con_printf("%.*s", static_cast<int>(item.length), slot.text.data() + item.offset);
      break;
    case ItemKind::ErrorText:
      con_eprintf("%.*s", static_cast<int>(item.length), slot.text.data() + item.offset);
      break;
    case ItemKind::Action:
      item.action();
      break;
    }
  }
}

// The helper's side of the ring, as the output stage's sink.
void ring_take(void *, const std::uint8_t *piece, std::uint32_t length, int window_slot);

} // namespace

bool decoding_beside_sink() {
  return ring != nullptr && ring->active && on_helper_thread();
}

namespace {

void ring_take(void *, const std::uint8_t *piece, std::uint32_t length, int window_slot) {
  bool copy = window_slot < 0;
  Slot &slot = slot_with_room(true, copy);
  if (copy) {
    std::memcpy(slot.copies + slot.copied, piece, length);
    piece = slot.copies + slot.copied;
    slot.copied += length;
    ++slot.copy_count;
  } else {
    ring->window_use[window_slot] = ring->published.load(std::memory_order_relaxed) + 1;
  }
  Item &item = slot.items[slot.item_count++];
  item.kind = ItemKind::Piece;
  item.offset = 0;
  item.length = length;
  item.piece = piece;
  item.action = nullptr;
  ++slot.piece_count;
}

} // namespace

void window_slot_wanted(unsigned window_slot) {
  if (!decoding_beside_sink())
    return;
  std::uint64_t use = ring->window_use[window_slot];
  ring->window_use[window_slot] = 0;
  if (use == 0 || ring->done.load() >= use)
    return;
  // The slot being filled may hold its last piece: that slot goes on.
  if (use > ring->published.load())
    publish_slot();
  // Waits for a few windows more, so that it is not woken for each one.
  std::uint64_t target =
      std::min<std::uint64_t>(use - 1 + helper_wake_windows, ring->published.load());
  wake_if(ring->main_sleeps, ready_slots() > 0);
  helper_wait_for_done(target);
}

void on_sink_side(void (*action)()) {
  if (!decoding_beside_sink()) {
    action();
    return;
  }
  Slot &slot = slot_with_room(false, false);
  Item &item = slot.items[slot.item_count++];
  item.kind = ItemKind::Action;
  item.offset = 0;
  item.length = 0;
  item.action = action;
}

void catch_up_with_sink() {
  if (!decoding_beside_sink())
    return;
  // What the slot being filled holds goes on too: the main thread has done
  // every piece and text handed on so far when this returns.
  if (current_slot().item_count > 0)
    publish_slot();
  wake_if(ring->main_sleeps, ready_slots() > 0);
  helper_wait_for_done(ring->published.load());
}

void stop_on_sink_side(void (*stop)()) {
  on_sink_side(stop);
  // On the helper: the main thread runs `stop`, which ends the run and
  // stops the helper in this wait.
  catch_up_with_sink();
  stop();
  std::abort(); // `stop` never returns
}

void check_decoding_stop() {
  if (decoding_beside_sink())
    throw_if_stopped();
}

void stop_decoding() {
  if (ring == nullptr || !ring->active || on_helper_thread())
    return;
  ring->stop.store(true);
  handoff_lock();
  handoff_wake();
  handoff_unlock();
  helper_join();
  ring->active = false;
}

int run_decoding(OutputState &output_state, int (*decode)(), const PieceSink &target) {
  output_state.sink = target;
  // A sink that wants nothing (testing) has nothing to run beside.
  // Nor is a helper started that could wait for a pipe's writer: it must
  // stop soon whenever the run stops.
  if (target.take == nullptr || !in_never_waits() || !helper_thread_wanted())
    return decode();
  if (ring == nullptr) {
    // Once per process, and never given back: the lock and the ring
    // outlive any stop of the run.
    ring = new (std::nothrow) RingState;
    if (ring == nullptr)
      return decode();
  }
  ring->published.store(0);
  ring->taken.store(0);
  ring->done.store(0);
  ring->stop.store(false);
  ring->main_sleeps.store(false);
  ring->helper_sleeps.store(false);
  ring->helper_awaits.store(0);
  for (std::uint64_t &use : ring->window_use)
    use = 0;
  ring->decode = decode;
  ring->failure = nullptr;
  for (Slot &slot : ring->slots)
    clear_slot(slot);
  ring->target = target;
  // The helper's pieces go into the ring; the main thread hands them on.
  output_state.sink = PieceSink{nullptr, ring_take};
  ring->active = true;
  if (!helper_start(helper_body, nullptr)) {
    ring->active = false;
    output_state.sink = target;
    return decode();
  }
  try {
    for (;;) {
      Slot &slot = take_slot();
      run_slot(slot);
      bool last = slot.last;
      finish_slot();
      if (last)
        break;
    }
  } catch (...) {
    stop_decoding();
    output_state.sink = target;
    throw;
  }
  helper_join();
  ring->active = false;
  output_state.sink = target;
  switch (ring->outcome) {
  case Outcome::Exited:
    throw RunExit{ring->result};
  case Outcome::Failed:
    std::rethrow_exception(ring->failure);
  default:
    return ring->result;
  }
}
