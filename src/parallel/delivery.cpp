#include "parallel/delivery.h"

#include <cstring>

namespace parallel_engine {

bool Delivery::give(const std::uint8_t *p, std::size_t n) {
  if (stopped || n == 0)
    return !stopped;
  if (crc_on)
    reg = update_crc(reg, p, n);
  delivered += n;
  if (!sink->put(p, n))
    stopped = true;
  return !stopped;
}

void Delivery::track_window(const std::uint8_t *p, std::size_t n) {
  if (n >= marker_window) {
    std::memcpy(window, p + n - marker_window, marker_window);
  } else {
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
  track_window(p, n);
  received += n;
  if (unit <= 1)
    return give(p, n);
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
