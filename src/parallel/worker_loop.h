// The body of each worker thread: it takes the chunks in the queue in
// order, finds a block start in each and decodes from there into pieces,
// and meanwhile replaces the placeholders of verified chunks. It returns
// when the engine shuts down.
#pragma once

namespace parallel_engine {

// `engine` is the Engine (engine.h).
void worker_loop(void *engine);

} // namespace parallel_engine
