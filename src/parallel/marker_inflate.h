// Decoding a Deflate stream from any block start, for the parallel engine.
//
// A stretch of a stream decoded on its own does not know the 32 KiB of
// output before it. It is decoded into 16-bit symbols instead: 0 to 255 are
// bytes, and 256 + j (j = 0 to 32767) is a placeholder for byte j of the
// 32 KiB that preceded the stretch's first output byte (j = 0 the oldest,
// 32768 bytes before it). Copies of earlier output copy placeholders along.
// Once the last 32 KiB of output hold no placeholder, no later reference can
// yield one, and the decoder goes on in plain bytes. When the preceding
// 32 KiB are known, one pass replaces every placeholder (resolve_markers).
//
// The output goes out in pieces of piece_bytes through a PieceChannel, so
// that memory stays bounded however much a stretch expands. Each piece
// starts with the 32768 symbols that preceded its new output (the window the
// piece was decoded against), in the same width as the piece. A decode that
// fails hands on the output before the failing symbol too.
//
// This decoder is strict: it refuses everything the project's ordinary
// decoder refuses and also what a conventional decoder (zlib) refuses, so
// whatever it decodes from a true block start is what both of them decode
// there. Data it refuses is left to the ordinary decoder.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t marker_window = 32768;
constexpr std::uint32_t marker_first = 256; // placeholder of the oldest byte
// Readable bytes that the caller keeps after the last byte of the input
// (their values do not matter): input words are loaded whole.
constexpr std::size_t marker_input_padding = 16;
// Size of one output piece in bytes: 32768 symbols of history, then room
// for new output.
constexpr std::size_t piece_bytes = std::size_t{256} * 1024;

inline std::uint32_t piece_capacity(bool wide) {
  return static_cast<std::uint32_t>((wide ? piece_bytes / 2 : piece_bytes) - marker_window);
}

// Where decoded pieces go. take_piece hands out a buffer of piece_bytes (it
// may wait for room); put_piece hands a filled one on, with `count` new
// symbols after its history (1- or 2-byte symbols as `wide` says). A null
// piece, or put_piece answering false, stops the decoder.
class PieceChannel {
public:
  virtual std::uint8_t *take_piece() = 0;
  virtual bool put_piece(std::uint8_t *piece, bool wide, std::uint32_t count) = 0;
  // Gives back a piece taken and not put (the decoder stopped).
  virtual void drop_piece(std::uint8_t *piece) = 0;
  // The 32768 bytes before the output (oldest first) once they have become
  // known while the decoder runs, else null. Asked at every new piece: the
  // decoder then replaces the placeholders of its history and goes on in
  // plain bytes. The bytes must stay as they are until the decoder ends.
  virtual const std::uint8_t *known_window() { return nullptr; }
  // At the end (a boundary or the final block), before the last piece is
  // put: the last 32768 symbols of the output, valid during the call.
  virtual void last_window(const std::uint8_t *symbols, bool wide) {
    (void)symbols;
    (void)wide;
  }

protected:
  ~PieceChannel() = default;
};

enum class MarkerEnd {
  Boundary,   // a block starts at end_bit, at or after the stop bit
  StreamEnd,  // the final block ended at end_bit
  BadData,    // refused: invalid code, bad lengths, bad stored length...
  OutOfInput, // the data ran past the input given
  Stopped,    // the channel stopped it
};

struct MarkerResult {
  MarkerEnd end;
  std::uint64_t end_bit; // Boundary, StreamEnd: where decoding ended
  std::uint64_t output;  // symbols handed on in pieces
  std::uint32_t blocks;  // blocks decoded completely
};

// Decodes `data` (size bytes, then marker_input_padding readable bytes)
// from bit `start_bit` (counted from data[0], least significant bit first)
// until the first block that starts at or after `stop_bit`, or the end of
// the final block. `window`: the 32768 bytes before the output, oldest
// first, when known (the output is then plain bytes from the start); null
// when unknown (placeholders).
MarkerResult marker_inflate(const std::uint8_t *data, std::size_t size, std::uint64_t start_bit,
                            std::uint64_t stop_bit, const std::uint8_t *window,
                            PieceChannel &channel);

// A window as resolve_markers reads it: table[s] is the byte of symbol s,
// s itself for 0 to 255 and the window's byte j for placeholder 256 + j, so
// that no symbol needs a branch.
constexpr std::size_t marker_table_size = marker_first + marker_window;
// Fills the table's first 256 entries and copies `window` (32768 bytes,
// oldest first; null: already in place at table + marker_first) after them.
void fill_marker_table(std::uint8_t *table, const std::uint8_t *window);
inline std::uint8_t *marker_table_window(std::uint8_t *table) {
  return table + marker_first;
}

// Bytes of a 16-bit piece region: symbol s becomes table[s]. `out` may be
// the symbols' own memory: byte i is written after symbol i is read.
void resolve_markers(const std::uint16_t *symbols, std::size_t count, const std::uint8_t *table,
                     std::uint8_t *out);

// --- Code checks shared with the block finder ---

// Kraft sum of `count` lengths (0 to 15) in units of 2^-15: 32768 for a
// complete code, less for an incomplete one, more for an over-subscribed
// one.
std::uint32_t code_space(const std::uint8_t *lengths, unsigned count);

// The code lengths of a dynamic block, read and checked as the decoder
// does: HLIT and HDIST in range, a complete code-length code, no repeat
// past the end or of a length before the first, a complete literal/length
// code holding the end-of-block code, and a complete distance code (or one
// distance code of one bit, alone).
struct DynamicHeader {
  unsigned hlit;  // 257 to 286
  unsigned hdist; // 1 to 30
  std::uint8_t lengths[286 + 30];
};
// Reads the header whose HLIT field starts at bit `at` of `data` (size
// bytes, padded); returns the bit after it, 0 when it is refused, or
// header_cut_short when it runs past the input.
constexpr std::uint64_t header_cut_short = ~std::uint64_t{0};
std::uint64_t read_dynamic_header(const std::uint8_t *data, std::size_t size, std::uint64_t at,
                                  DynamicHeader &header);
