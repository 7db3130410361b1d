/*
 * Takes decoded bytes in stream order, first dropping those a repeated run hands over again, then
 * records the rest as history and passes them on in whole units. Every byte for the sink goes
 * through give, which updates the CRC and, once the sink has refused, passes nothing more. Less
 * than a unit stays in pending until more arrives or finish is called.
 */
#include "parallel/delivery.h"

#include <cstring>

namespace parallel_engine {

namespace {

// Polynomials over GF(2) modulo the CRC's, bit 31 standing for x^0.
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  // Adds up b times each power of x present in a; b gains one factor of x per round, and the loop
  // ends early once a has no terms left.
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0 && a != 0; m >>= 1) {
    if ((a & m) != 0) {
      product ^= b;
      a ^= m;
    }
    // Bit 0 stands for x^31, so when it is shifted out the resulting x^32 is reduced by xoring in
    // the polynomial.
    b = (b & 1) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

struct PowerTable {
  std::uint32_t x2k[64]; // x^(2^k)
  PowerTable() {
    x2k[0] = 1u << 30; // x
    for (int k = 1; k < 64; ++k)
      x2k[k] = multiply(x2k[k - 1], x2k[k - 1]);
  }
};

} // namespace

// For n = 5, bits 0 and 2 are set, so reg is multiplied by x^8 and x^32, together x^40; the cost
// grows with the number of bits in n, not with n.
std::uint32_t crc_after_zeros(std::uint32_t reg, std::uint64_t n) {
  static const PowerTable table;
  // x^(8n): the bits of n, from x^8 = x^(2^3) on.
  for (int k = 3; n != 0 && k < 64; ++k, n >>= 1)
    if ((n & 1) != 0)
      reg = multiply(table.x2k[k], reg);
  return reg;
}

bool Delivery::put(const std::uint8_t *p, std::size_t n, std::uint32_t crc0) {
  // Only whole pieces taken as they are can use their CRC.
  if (skip > 0 || unit > 1 || n == 0)
    return put(p, n);
  track_window(p, n);
  received += n;
  return give(p, n, &crc0);
}

bool Delivery::give(const std::uint8_t *p, std::size_t n, const std::uint32_t *crc0) {
  if (stopped || n == 0)
    return !stopped;
  if (crc_on)
    reg = crc0 != nullptr ? crc_after_zeros(reg, n) ^ *crc0 : update_crc(reg, p, n);
  delivered += n;
  if (!sink->put(p, n))
    stopped = true;
  return !stopped;
}

void Delivery::track_window(const std::uint8_t *p, std::size_t n) {
  if (n >= marker_window) {
    std::memcpy(window, p + n - marker_window, marker_window);
  } else {
    // The kept bytes overlap their new place, which is why this is a memmove.
    std::memmove(window, window + n, marker_window - n);
    std::memcpy(window + marker_window - n, p, n);
  }
}

bool Delivery::put(const std::uint8_t *p, std::size_t n) {
  if (skip > 0) {
    std::size_t k = skip < n ? static_cast<std::size_t>(skip) : n;
    skip -= k;
    p += k;
    n -= k;
  }
  if (n == 0)
    return !stopped;
  // History and count include bytes about to be held back, so they match the decoder's position,
  // not the sink's.
  track_window(p, n);
  received += n;
  if (unit <= 1)
    return give(p, n);
  // With a unit of 32768, 30000 pending and 40000 arriving, 2768 complete the first unit, 32768 go
  // directly from p and 4464 become pending.
  if (!pending.empty()) {
    std::size_t k = unit - pending.size();
    if (k > n)
      k = n;
    pending.insert(pending.end(), p, p + k);
    p += k;
    n -= k;
    if (pending.size() < unit)
      return !stopped;
    bool ok = give(pending.data(), pending.size());
    pending.clear();
    if (!ok)
      return false;
  }
  std::size_t whole = n - n % unit;
  if (whole > 0 && !give(p, whole))
    return false;
  pending.insert(pending.end(), p + whole, p + n);
  return !stopped;
}

bool Delivery::finish() {
  bool ok = give(pending.data(), pending.size());
  pending.clear();
  return ok;
}

} // namespace parallel_engine
