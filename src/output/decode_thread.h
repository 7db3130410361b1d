// Decoding beside the sink. With more than one processor the decoding side
// of a compressed run (the inflate engine, the CRC and the trailer check)
// runs on a helper thread, which hands its output pieces through a small
// ring to the main thread; the main thread takes them in order and runs the
// sink (tar walk, file writes, prompts) exactly as a single thread would.
// Whatever the helper would do that can be seen (console text, the error
// count, the end of the run) waits until the main thread has caught up with
// it, and its text travels through the ring to be written by the main
// thread in its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/output_stage.h"

// Pieces per ring slot (one full window), pieces a slot holds copied, and
// slots in the ring. Pieces of the inflate window are not copied: the sink
// reads them where they stand, and the decoder waits before it writes that
// window slot again (window_slot_wanted). Other pieces are copied.
constexpr unsigned ring_slot_pieces = 16;
constexpr unsigned ring_slot_copies = 2;
constexpr unsigned ring_slots = 8;

// Runs `decode` (which returns a result for the caller) with the pieces of
// `output_state` going to `target`: on the helper thread when one is wanted
// and can be had, with the main thread running `target` for every piece it
// hands on; otherwise here, with the output stage calling `target` itself.
// Returns its result. A stop of the run on either side ends both: the
// helper is stopped and joined before the main thread ends the run.
int run_decoding(OutputState &output_state, int (*decode)(), const PieceSink &target);

// True on the helper thread while it decodes: pieces then go to the ring.
bool decoding_beside_sink();
// The decoder is about to write window slot `window_slot`: on the helper,
// waits until the sink has done with every piece handed on from it.
// Elsewhere: returns at once.
void window_slot_wanted(unsigned window_slot);
// Runs `action` where the sink runs, after every piece handed on before it.
void on_sink_side(void (*action)());
// On the helper: waits until the main thread has done everything handed on
// so far, before the helper touches state that the sink side shares.
// Elsewhere: returns at once.
void catch_up_with_sink();
// Runs `stop`, which ends the run and never returns, where the sink runs,
// after every piece handed on before it: what it counts and prints then
// comes after everything the sink did first, as with a single thread.
[[noreturn]] void stop_on_sink_side(void (*stop)());
// Stops the helper, if one runs, and waits for it (any thread but the
// helper; called before the run ends).
void stop_decoding();
// On the helper: ends its work at once when the main thread has asked it
// to stop (checked at every block).
void check_decoding_stop();

// Throws from the helper's work when it is stopped.
struct DecodingStopped {};
