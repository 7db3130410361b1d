// Writes the plain tar archives of bench/hostile-links to standard output.
//
//   hostile_tar names COUNT BITS  COUNT empty files whose 8-character names
//                                 agree in the low BITS bits of a 64-bit
//                                 FNV-1a hash with a finalising mix (BITS 0:
//                                 names as they come)
//   hostile_tar links COUNT GIB   a sparse member of GIB GiB that is all
//                                 hole, then COUNT hard links to it
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Block = std::vector<unsigned char>;

void put_octal(Block &b, std::size_t at, std::size_t width, unsigned long long value) {
  std::snprintf(reinterpret_cast<char *>(&b[at]), width, "%0*llo", static_cast<int>(width - 1),
                value);
}

Block header(const std::string &name, char typeflag, const std::string &link = "") {
  Block b(512, 0);
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(b, 100, 8, 0644);
  put_octal(b, 108, 8, 0);
  put_octal(b, 116, 8, 0);
  put_octal(b, 124, 12, 0);
  put_octal(b, 136, 12, 856137600);
  b[156] = static_cast<unsigned char>(typeflag);
  std::memcpy(&b[157], link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(&b[257], "ustar  ", 8);
  return b;
}

void finish(Block &b) {
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b)
    sum += c;
  std::snprintf(reinterpret_cast<char *>(&b[148]), 8, "%06o", sum);
  std::fwrite(b.data(), 1, b.size(), stdout);
}

std::uint64_t fnv_mix(const char *name, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(name[i]);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned letters = 36;

// The 8-character name numbered `n` (base 36).
void name_of(std::uint64_t n, char *name) {
  for (int i = 7; i >= 0; --i) {
    name[i] = alphabet[n % letters];
    n /= letters;
  }
}

std::vector<std::string> crafted_names(std::uint64_t count, unsigned bits) {
  std::uint64_t mask = bits == 0 ? 0 : (std::uint64_t{1} << bits) - 1;
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::vector<std::string>> found(threads);
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      char name[8];
      // Each thread searches its own stretch of numbers.
      for (std::uint64_t n = std::uint64_t{t} << 36; total.load() < count; ++n) {
        name_of(n, name);
        if ((fnv_mix(name, 8) & mask) == 0) {
          found[t].emplace_back(name, 8);
          ++total;
        }
      }
    });
  for (auto &thread : pool)
    thread.join();
  std::vector<std::string> names;
  for (auto &part : found)
    names.insert(names.end(), part.begin(), part.end());
  names.resize(count);
  return names;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hostile_tar names COUNT BITS | links COUNT GIB\n");
    return 1;
  }
  std::string what = argv[1];
  std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
  unsigned long long third = std::strtoull(argv[3], nullptr, 10);
  if (what == "names") {
    for (const std::string &name : crafted_names(count, static_cast<unsigned>(third))) {
      Block b = header(name, '0');
      finish(b);
    }
  } else if (what == "links") {
    Block sparse = header("big.img", 'S');
    put_octal(sparse, 483, 12, third << 30); // real size; no data segments
    finish(sparse);
    for (std::uint64_t i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "l/%07llu", static_cast<unsigned long long>(i));
      Block b = header(name, '1', "big.img");
      finish(b);
    }
  } else {
    return 1;
  }
  Block end(1024, 0);
  std::fwrite(end.data(), 1, end.size(), stdout);
  return 0;
}
