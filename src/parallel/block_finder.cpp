#include "parallel/block_finder.h"

#include <bit>

#include "common/byte_order.h"
#include "parallel/marker_inflate.h"

namespace {

// Code space (in 1/128) of four 3-bit code-length-code lengths.
struct QuadSpace {
  std::uint16_t space[4096];
  constexpr QuadSpace() : space() {
    for (unsigned x = 0; x < 4096; ++x) {
      unsigned sum = 0;
      for (unsigned k = 0; k < 4; ++k) {
        unsigned len = (x >> (3 * k)) & 7u;
        if (len != 0)
          sum += 128u >> len;
      }
      space[x] = static_cast<std::uint16_t>(sum);
    }
  }
};
constexpr QuadSpace quad_space;

// Whether the code-length code of a dynamic header at bit p is complete:
// the cheap test that turns away nearly every position before any table.
inline bool code_length_code_complete(const std::uint8_t *data, std::uint64_t p, unsigned hclen) {
  std::uint64_t at = p + 17;
  std::uint64_t lengths = load_le64(data + (at >> 3)) >> (at & 7);
  lengths &= (std::uint64_t{1} << (3 * hclen)) - 1;
  unsigned sum = quad_space.space[lengths & 4095u] + quad_space.space[(lengths >> 12) & 4095u] +
                 quad_space.space[(lengths >> 24) & 4095u] +
                 quad_space.space[(lengths >> 36) & 4095u] + quad_space.space[lengths >> 48];
  return sum == 128;
}

// The full checks of a position the prefilter let through.
inline BlockKind check_start(const std::uint8_t *data, std::size_t size, std::uint64_t p,
                             DynamicHeader &header) {
  // Bits p to p + 56; the input is padded, so the load may pass its end.
  std::uint64_t v = load_le64(data + (p >> 3)) >> (p & 7);
  if (((v >> 1) & 3u) == 2) {
    unsigned hclen = 4 + ((v >> 13) & 15u);
    if (!code_length_code_complete(data, p, hclen))
      return BlockKind::None;
    std::uint64_t after = read_dynamic_header(data, size, p + 3, header);
    return after != 0 && after != header_cut_short ? BlockKind::Dynamic : BlockKind::None;
  }
  std::uint64_t q = stored_length_byte(p);
  if (q + 4 > size)
    return BlockKind::None;
  // Encoders fill the bits up to the byte boundary with zeros.
  unsigned pad = static_cast<unsigned>(q * 8 - (p + 3));
  if (((v >> 3) & ((1u << pad) - 1)) != 0)
    return BlockKind::None;
  unsigned len = data[q] | unsigned{data[q + 1]} << 8;
  unsigned nlen = data[q + 2] | unsigned{data[q + 3]} << 8;
  return (len ^ 0xFFFFu) == nlen ? BlockKind::Stored : BlockKind::None;
}

} // namespace

BlockCandidate find_block_start(const std::uint8_t *data, std::size_t size, std::uint64_t from_bit,
                                std::uint64_t to_bit) {
  const std::uint64_t size_bits = static_cast<std::uint64_t>(size) * 8;
  if (to_bit > size_bits)
    to_bit = size_bits;
  DynamicHeader header;
  // The header bits of `lanes` positions at once: w[k] holds in its bit i
  // the stream's bit p + i + k, so that one operation tests a header field
  // at every position. Each load gives 57 valid bits.
  constexpr unsigned lanes = 56;
  for (std::uint64_t p = from_bit; p < to_bit; p += lanes) {
    std::uint64_t w[13];
    for (unsigned k = 0; k < 13; ++k) {
      const std::uint64_t at = p + k;
      w[k] = load_le64(data + (at >> 3)) >> (at & 7);
    }
    // Not the final block, and type 2 (dynamic: HLIT and HDIST below 30,
    // i.e. not their four high bits all set) or type 0 (stored).
    const std::uint64_t open = ~w[0] & ~w[1];
    const std::uint64_t dynamic =
        open & w[2] & ~(w[4] & w[5] & w[6] & w[7]) & ~(w[9] & w[10] & w[11] & w[12]);
    const std::uint64_t stored = open & ~w[2];
    std::uint64_t candidates = (dynamic | stored) & ((std::uint64_t{1} << lanes) - 1);
    if (to_bit - p < lanes)
      candidates &= (std::uint64_t{1} << (to_bit - p)) - 1;
    while (candidates != 0) {
      const std::uint64_t at = p + static_cast<unsigned>(std::countr_zero(candidates));
      candidates &= candidates - 1;
      BlockKind kind = check_start(data, size, at, header);
      if (kind != BlockKind::None)
        return {at, kind};
    }
  }
  return {to_bit, BlockKind::None};
}
