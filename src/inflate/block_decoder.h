// The block decoder: stored, fixed-code and dynamic-code blocks of a
// Deflate stream, decoded into the history window of the decoder `state`,
// from its input, delivering to its sink (inflate_stream sets both).
#pragma once

#include <cstdint>

#include "inflate/decode_tables.h"
#include "inflate/format_tables.h"
#include "inflate/inflate.h"

// Reads a block header and decodes the block; *final_block is set to its
// final-block flag.
InflateResult decode_block(InflateState &state, bool *final_block);
InflateResult copy_stored_block(InflateState &state);
InflateResult decode_fixed_block(InflateState &state);
InflateResult decode_dynamic_block(InflateState &state);

// Decodes codes up to the end-of-block code: InflateOk there,
// InflateBadData at an invalid code.
InflateResult decode_symbols(InflateState &state, const DecodeEntry *literal_table,
                             const DecodeEntry *distance_table, unsigned literal_bits,
                             unsigned distance_bits);
