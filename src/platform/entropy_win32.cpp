// Random bytes on Windows: rand_s, which asks the system's generator.
#define _CRT_RAND_S
#include <stdlib.h>

#include <cstdint>
#include <cstring>

#include <windows.h>

#include "platform/entropy.h"

void random_bytes(void *data, std::size_t count) {
  auto *bytes = static_cast<unsigned char *>(data);
  std::uint64_t x = 0;
  for (std::size_t at = 0; at < count; at += 4) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) {
      // No generator answered: the clock, the process and an address,
      // through a step of splitmix64.
      LARGE_INTEGER now{};
      QueryPerformanceCounter(&now);
      x += (static_cast<std::uint64_t>(now.QuadPart) ^ GetCurrentProcessId() ^
            reinterpret_cast<std::uintptr_t>(&word)) +
           0x9e3779b97f4a7c15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = static_cast<unsigned int>(z ^ (z >> 31));
    }
    std::memcpy(bytes + at, &word, count - at < 4 ? count - at : 4);
  }
}
