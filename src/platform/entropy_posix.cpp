// Random bytes on POSIX systems: getentropy, else /dev/urandom.
#include "platform/entropy.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Whatever getentropy leaves unfilled is read from /dev/urandom, starting after the bytes already
// stored. A count of zero succeeds without a system call.
bool from_system(unsigned char *data, std::size_t count) {
  // getentropy gives at most 256 bytes a call.
  std::size_t done = 0;
  while (done < count) {
    // A request for 600 bytes goes out as 256, 256 and 88.
    std::size_t n = count - done < 256 ? count - done : 256;
    if (getentropy(data + done, n) != 0)
      break;
    done += n;
  }
  if (done == count)
    return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  while (done < count) {
    ssize_t n = read(fd, data + done, count - done);
    if (n <= 0 && errno != EINTR)
      break;
    if (n > 0)
      done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == count;
}

} // namespace

void random_bytes(void *data, std::size_t count) {
  auto *bytes = static_cast<unsigned char *>(data);
  if (from_system(bytes, count))
    return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                    static_cast<std::uint64_t>(now.tv_nsec);
  // The clock runs through its low 40 bits in about 18 minutes, so the process number lands on the
  // bits that change slowly.
  x ^= static_cast<std::uint64_t>(getpid()) << 40;
  x ^= reinterpret_cast<std::uintptr_t>(&now) ^ reinterpret_cast<std::uintptr_t>(data);
  // Starts again at byte 0, so a part that from_system filled before it failed is overwritten.
  for (std::size_t i = 0; i < count; ++i) {
    // splitmix64: each byte from a fresh step of the mix.
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    // Only the low 8 bits of each mixed value are kept.
    bytes[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
}
