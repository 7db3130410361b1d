// One Deflate stream of the archive decoded by the parallel engine
// (parallel/parallel_inflate.h) in place of the ordinary decoder, with the
// same result seen from outside: the engine's bytes are written into the
// decoder's window and delivered to its window sink in the same whole
// windows, the stretches it cannot take from its workers are decoded by the
// program's own decoder, and on damaged or cut data the bytes delivered, the
// result and the window left behind are those of the ordinary decoder. The
// engine reads ahead of the stream's end; what it read past the end is
// handed back to the archive stream, which then stands right behind the
// compressed data, as after the ordinary decoder.
#pragma once

#include "inflate/inflate.h"

// Compressed bytes from which a stream pays for the engine's start (its
// threads and the chunks it reads ahead). -t of a stream of the bench
// corpus, one thread against 4: 6.7 MB 0.025 s against 0.027 s, 12.7 MB
// 0.046 s against 0.044 s, 36.9 MB 0.091 s against 0.075 s.
constexpr long long parallel_member_threshold = 16ll << 20;
// A gzip member after one smaller than this is left to the ordinary
// decoder: in a file of many small members the engine would read far
// ahead for each of them.
constexpr long long parallel_previous_member = 4ll << 20;

// Whether the stream the archive stream stands at goes to the engine:
// `left` bytes of archive from its start on (-1: not known), and
// `previous`, the compressed size of the gzip member before it (-1: it is
// the first).
bool parallel_member_pays(long long left, long long previous);

// Decodes the Deflate stream that the archive stream stands at into `sink`
// through `state`'s window (its history kept: the window before it is the
// stream's history, as for inflate_stream) with the engine's decoding
// threads. False when the engine cannot be had (one decoding thread, an
// archive that may wait for a writer, no memory to start): nothing has been
// read or delivered then. Otherwise true with `*result` as inflate_stream
// returns it, the archive stream right behind the compressed data (after a
// failure, about where the ordinary decoder stopped fetching).
bool inflate_member_parallel(InflateState &state, const WindowSink &sink, InflateResult *result);
