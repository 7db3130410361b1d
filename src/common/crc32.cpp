#include "common/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <arm_acle.h>
#define QB_CRC_INSTRUCTIONS 1
#endif

#include "common/byte_order.h"
#include "platform/cpu.h"
#include "platform/fake.h"

#ifdef QUELLBOX_TEST_FAKE
CrcPaths crc_paths;
#endif

namespace {

[[maybe_unused]] bool crc_way_allowed(bool CrcPaths::*way) {
  if constexpr (fake_built)
    return crc_paths.*way;
  else
    return true;
}

// The CRC-32 of ISO 3309 / ITU-T V.42 (gzip, ZIP), reflected polynomial.
constexpr std::uint32_t crc_polynomial = 0xEDB88320u;

// slice_tables[0] is the byte table; slice_tables[k][b] is the register
// change for byte b followed by k zero bytes, so eight bytes can be taken in
// one step ("slicing by 8").
constexpr unsigned slice_count = 8;
using SliceTables = std::array<std::array<std::uint32_t, 256>, slice_count>;

constexpr SliceTables make_slice_tables() {
  SliceTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int step = 0; step < 8; ++step)
      c = (c & 1u) != 0 ? (c >> 1) ^ crc_polynomial : c >> 1;
    t[0][i] = c;
  }
  for (unsigned k = 1; k < slice_count; ++k)
    for (std::uint32_t i = 0; i < 256; ++i)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

constexpr SliceTables slice_tables = make_slice_tables();

std::uint32_t little_endian32(const std::uint8_t *bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t crc_bytes(std::uint32_t c, const std::uint8_t *p, std::size_t n) {
  const auto &t = slice_tables;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint32_t lo = c ^ little_endian32(p);
    std::uint32_t hi = little_endian32(p + 4);
    c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p)
    c = t[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Carry-less folding. A 16-byte block loaded little-endian holds the message
// bits with the first one in bit 0, i.e. bit i stands for x^(127-i) of that
// block's polynomial. Its low half L and high half H stand for L*x^64 + H.
// Moving the block D bits further on (multiplying by x^D) is, modulo P,
//   L * (x^(64+D) mod P) + H * (x^D mod P),
// two 64x32-bit carry-less products that fit in 128 bits again. The product
// of two such reflected operands comes out multiplied by one extra x, so the
// constants are taken one power lower: x^(63+D) and x^(D-1). A 32-bit
// remainder sits in the upper half of its 64-bit operand.
constexpr std::uint64_t fold_constant(unsigned power) {
  return static_cast<std::uint64_t>(crc_x_power(power)) << 32;
}

struct FoldConstants {
  std::uint64_t low;  // multiplies the low half
  std::uint64_t high; // multiplies the high half
};

constexpr FoldConstants fold_by(unsigned distance_bits) {
  return FoldConstants{fold_constant(63 + distance_bits), fold_constant(distance_bits - 1)};
}

constexpr FoldConstants fold_512 = fold_by(512); // four blocks on
constexpr FoldConstants fold_128 = fold_by(128); // one block on

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_block(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Folds the remaining whole blocks into x and finishes: x's remainder is
// the CRC of its 16 bytes from a zero register; the bytes past the last
// whole block follow.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc_finish(__m128i x, const std::uint8_t *p,
                                                                  std::size_t n) {
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(fold_128.high), static_cast<long long>(fold_128.low));
  for (; n >= 16; n -= 16, p += 16)
    x = _mm_xor_si128(fold(x, k128), load_block(p));
  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
  return crc_bytes(crc_bytes(0, rest, sizeof rest), p, n);
}

// n >= 64. The register enters as the first 32 message bits (XORed into
// them); what is left after folding is a 128-bit value congruent to the
// message so far, and its remainder is the CRC of those 16 bytes taken from
// a zero register. The bytes beyond the last whole block follow.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t
crc_carryless(std::uint32_t c, const std::uint8_t *p, std::size_t n) {
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(fold_512.high), static_cast<long long>(fold_512.low));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(fold_128.high), static_cast<long long>(fold_128.low));
  __m128i x0 = _mm_xor_si128(load_block(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load_block(p + 16);
  __m128i x2 = load_block(p + 32);
  __m128i x3 = load_block(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load_block(p));
    x1 = _mm_xor_si128(fold(x1, k512), load_block(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load_block(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load_block(p + 48));
  }
  __m128i x = _mm_xor_si128(fold(x0, k128), x1);
  x = _mm_xor_si128(fold(x, k128), x2);
  x = _mm_xor_si128(fold(x, k128), x3);
  return crc_finish(x, p, n);
}

// The same folding four blocks to a 64-byte register (VPCLMULQDQ), with
// four such registers in flight: 256 bytes a step.
constexpr FoldConstants fold_2048 = fold_by(2048); // four registers on
constexpr FoldConstants fold_384 = fold_by(384);
constexpr FoldConstants fold_256 = fold_by(256);

#define QB_AVX512_TARGET "avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1"

__attribute__((target(QB_AVX512_TARGET))) inline __m512i fold_wide(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00),
                          _mm512_clmulepi64_epi128(x, k, 0x11));
}

__attribute__((target(QB_AVX512_TARGET))) inline __m512i wide_constants(const FoldConstants &f) {
  const auto low = static_cast<long long>(f.low);
  const auto high = static_cast<long long>(f.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

__attribute__((target(QB_AVX512_TARGET))) inline __m512i load_wide(const std::uint8_t *p) {
  return _mm512_loadu_si512(p);
}

// n >= 256.
__attribute__((target(QB_AVX512_TARGET))) std::uint32_t
crc_carryless_wide(std::uint32_t c, const std::uint8_t *p, std::size_t n) {
  const __m512i k2048 = wide_constants(fold_2048);
  const __m512i k512 = wide_constants(fold_512);
  __m512i z0 = _mm512_xor_si512(load_wide(p),
                                _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m512i z1 = load_wide(p + 64);
  __m512i z2 = load_wide(p + 128);
  __m512i z3 = load_wide(p + 192);
  p += 256;
  n -= 256;
  for (; n >= 256; n -= 256, p += 256) {
    z0 = _mm512_xor_si512(fold_wide(z0, k2048), load_wide(p));
    z1 = _mm512_xor_si512(fold_wide(z1, k2048), load_wide(p + 64));
    z2 = _mm512_xor_si512(fold_wide(z2, k2048), load_wide(p + 128));
    z3 = _mm512_xor_si512(fold_wide(z3, k2048), load_wide(p + 192));
  }
  __m512i z = _mm512_xor_si512(fold_wide(z0, k512), z1);
  z = _mm512_xor_si512(fold_wide(z, k512), z2);
  z = _mm512_xor_si512(fold_wide(z, k512), z3);
  for (; n >= 64; n -= 64, p += 64)
    z = _mm512_xor_si512(fold_wide(z, k512), load_wide(p));
  // The four blocks of z, the first one furthest from the end.
  const __m128i k384 =
      _mm_set_epi64x(static_cast<long long>(fold_384.high), static_cast<long long>(fold_384.low));
  const __m128i k256 =
      _mm_set_epi64x(static_cast<long long>(fold_256.high), static_cast<long long>(fold_256.low));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(fold_128.high), static_cast<long long>(fold_128.low));
  __m128i x = _mm_xor_si128(fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 0), k384),
                            fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 1), k256));
  x = _mm_xor_si128(x, fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 2), k128));
  x = _mm_xor_si128(x, _mm512_maskz_extracti32x4_epi32(0xF, z, 3));
  return crc_finish(x, p, n);
}

#endif

#if defined(QB_CRC_INSTRUCTIONS)
// The ARMv8 CRC32 instructions compute this very CRC (reflected polynomial
// 0xEDB88320) on the register as it stands, without the complements: one
// instruction takes eight bytes, the first byte lowest. Each depends on the
// one before, so the loop goes at the instruction's latency.
__attribute__((target("+crc"))) std::uint32_t
crc_instructions(std::uint32_t c, const std::uint8_t *p, std::size_t n) {
  // A byte at a time up to an 8-byte boundary, so that no word load splits.
  for (; n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7u) != 0; --n, ++p)
    c = __crc32b(c, *p);
  for (; n >= 8; n -= 8, p += 8)
    c = __crc32d(c, load_le64(p));
  for (; n > 0; --n, ++p)
    c = __crc32b(c, *p);
  return c;
}

#endif

} // namespace

bool crc_instructions_available() {
#if defined(QB_CRC_INSTRUCTIONS)
  return cpu_features().arm_crc32;
#else
  return false;
#endif
}

bool crc_carryless_available() {
#if defined(__x86_64__)
  return cpu_features().carryless;
#else
  return false;
#endif
}

std::uint32_t update_crc(std::uint32_t crc_register, const std::uint8_t *buffer,
                         std::size_t count) {
  std::uint32_t c = crc_register;
#if defined(__x86_64__)
  static const bool wide = cpu_features().carryless_wide;
  if (count >= 256 && crc_way_allowed(&CrcPaths::carryless_allowed) &&
      crc_way_allowed(&CrcPaths::wide_allowed) && wide)
    c = crc_carryless_wide(c, buffer, count);
  else if (count >= 64 && crc_way_allowed(&CrcPaths::carryless_allowed) &&
           crc_carryless_available())
    c = crc_carryless(c, buffer, count);
  else
#endif
#if defined(QB_CRC_INSTRUCTIONS)
      if (count >= 16 && crc_way_allowed(&CrcPaths::instructions_allowed) &&
          crc_instructions_available())
    c = crc_instructions(c, buffer, count);
  else
#endif
    c = crc_bytes(c, buffer, count);
  return c;
}
