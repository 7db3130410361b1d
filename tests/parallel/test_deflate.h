// Test helpers for the parallel engine that need no library: a small
// Deflate compressor of the tests' own (greedy matches from hash chains;
// dynamic, fixed and stored blocks) that tells where its blocks start, the
// data it compresses, and the program's own decoder as the control.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

#include "inflate/decode_run.h"
#include "inflate/deflate_writer.h"
#include "parallel/parallel_inflate.h"

namespace parallel_test {

using Bytes = std::vector<std::uint8_t>;

// Where a block of a stream starts (after the first): the bit, and the
// bytes decoded before it.
struct BlockStart {
  std::uint64_t bit;
  std::uint64_t output;
};

enum class Blocks {
  Dynamic, // every block with codes of its own
  Fixed,   // every block with the fixed codes
  Stored,  // every block stored
  Best,    // dynamic or stored, whichever is smaller; every seventh fixed
};

struct Deflated {
  Bytes stream;
  std::vector<BlockStart> starts;
  std::uint64_t end_bit = 0; // the bit after the final block
};

namespace own_deflate {

using deflate_test::BitWriter;
using deflate_test::Code;

struct Symbol {
  std::uint16_t length;   // 0: a literal
  std::uint16_t value;    // the literal, or the distance
  std::uint32_t position; // the data byte it starts at
};

// Greedy matches of 3 to 258 bytes up to 32768 back, the history counted.
inline std::vector<Symbol> match(const Bytes &data, const Bytes &history, unsigned depth) {
  Bytes all(history);
  all.insert(all.end(), data.begin(), data.end());
  const std::size_t first = history.size();
  constexpr std::size_t hash_size = 1 << 16;
  constexpr std::size_t ring = 32768; // positions further back are of no use
  std::vector<std::int64_t> head(hash_size, -1);
  std::vector<std::int64_t> previous(ring, -1);
  auto hash = [&](std::size_t i) {
    return (all[i] * 506832829u ^ all[i + 1] * 2654435761u ^ all[i + 2] * 40503u) % hash_size;
  };
  auto insert = [&](std::size_t i) {
    if (i + 3 > all.size())
      return;
    std::size_t h = hash(i);
    previous[i % ring] = head[h];
    head[h] = static_cast<std::int64_t>(i);
  };
  for (std::size_t i = first > 32768 ? first - 32768 : 0; i < first; ++i)
    insert(i);
  std::vector<Symbol> symbols;
  std::size_t i = first;
  while (i < all.size()) {
    unsigned best = 0;
    std::size_t best_distance = 0;
    if (i + 3 <= all.size()) {
      std::int64_t candidate = head[hash(i)];
      for (unsigned tries = 0; candidate >= 0 && tries < depth; ++tries) {
        std::size_t c = static_cast<std::size_t>(candidate);
        if (i - c > 32768)
          break;
        unsigned n = 0;
        while (n < 258 && i + n < all.size() && all[c + n] == all[i + n])
          ++n;
        if (n > best) {
          best = n;
          best_distance = i - c;
          if (n == 258)
            break;
        }
        std::int64_t next = previous[c % ring];
        if (next >= candidate) // overwritten: the chain has left the window
          break;
        candidate = next;
      }
    }
    const auto position = static_cast<std::uint32_t>(i - first);
    if (best >= 3) {
      symbols.push_back({static_cast<std::uint16_t>(best),
                         static_cast<std::uint16_t>(best_distance - 1), position});
      for (unsigned k = 0; k < best; ++k)
        insert(i + k);
      i += best;
    } else {
      symbols.push_back({0, all[i], position});
      insert(i);
      ++i;
    }
  }
  return symbols;
}

inline unsigned length_code(unsigned length) {
  unsigned c = 28;
  while (deflate_test::kLengthBase[c] > length)
    --c;
  return c;
}
inline unsigned distance_code(unsigned distance) {
  unsigned c = 29;
  while (deflate_test::kDistanceBase[c] > distance)
    --c;
  return c;
}

// Huffman code lengths of at most `limit` bits for the counts (at least two
// symbols get a code: the code is complete).
inline std::vector<std::uint16_t> code_lengths(std::vector<std::uint64_t> counts, unsigned limit) {
  unsigned used = 0;
  for (auto &c : counts)
    used += c != 0;
  for (std::size_t s = 0; used < 2; ++s)
    if (counts[s] == 0) {
      counts[s] = 1;
      ++used;
    }
  for (;;) {
    struct Node {
      std::uint64_t weight;
      int left, right;
    };
    std::vector<Node> nodes;
    using Item = std::pair<std::uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (std::size_t s = 0; s < counts.size(); ++s)
      if (counts[s] != 0) {
        nodes.push_back({counts[s], -1, static_cast<int>(s)});
        queue.push({counts[s], static_cast<int>(nodes.size() - 1)});
      }
    while (queue.size() > 1) {
      Item a = queue.top();
      queue.pop();
      Item b = queue.top();
      queue.pop();
      nodes.push_back({a.first + b.first, a.second, b.second});
      queue.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
    }
    std::vector<std::uint16_t> lengths(counts.size(), 0);
    unsigned deepest = 0;
    std::vector<std::pair<int, unsigned>> stack{{queue.top().second, 0}};
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (nodes[n].left < 0) {
        lengths[nodes[n].right] = static_cast<std::uint16_t>(depth);
        deepest = std::max(deepest, depth);
      } else {
        stack.push_back({nodes[n].left, depth + 1});
        stack.push_back({nodes[n].right, depth + 1});
      }
    }
    if (deepest <= limit)
      return lengths;
    for (auto &c : counts) // flatter counts until the code fits
      if (c != 0)
        c = c / 2 + 1;
  }
}

inline void put_symbols(BitWriter &w, const std::vector<Symbol> &symbols, std::size_t from,
                        std::size_t to, const Code &literals, const Code &distances) {
  for (std::size_t k = from; k < to; ++k) {
    const Symbol &s = symbols[k];
    if (s.length == 0)
      literals.put(w, s.value);
    else
      deflate_test::put_match(w, literals, distances, s.length, s.value + 1u);
  }
  literals.put(w, 256);
}

inline std::uint64_t bit_position(const BitWriter &w) {
  return w.bytes.size() * 8 - (8 - w.used);
}

} // namespace own_deflate

// Compresses `data` (with `history`, up to 32768 bytes, before it) into a
// raw Deflate stream of blocks of about `block_symbols` symbols each.
inline Deflated own_deflate_stream(const Bytes &data, Blocks style = Blocks::Best,
                                   std::size_t block_symbols = 20000, const Bytes &history = {},
                                   unsigned depth = 32) {
  using namespace own_deflate;
  const std::vector<Symbol> symbols = match(data, history, depth);
  BitWriter w;
  Deflated out;
  std::size_t block = 0;
  for (std::size_t from = 0; from < symbols.size() || from == 0; ++block) {
    std::size_t to = std::min(symbols.size(), from + block_symbols);
    const bool final_block = to == symbols.size();
    const std::size_t begin = from < symbols.size() ? symbols[from].position : data.size();
    const std::size_t end = to < symbols.size() ? symbols[to].position : data.size();
    if (from > 0)
      out.starts.push_back({bit_position(w), begin});
    std::vector<std::uint64_t> literal_counts(286, 0), distance_counts(30, 0);
    for (std::size_t k = from; k < to; ++k) {
      if (symbols[k].length == 0) {
        ++literal_counts[symbols[k].value];
      } else {
        ++literal_counts[257 + length_code(symbols[k].length)];
        ++distance_counts[distance_code(symbols[k].value + 1u)];
      }
    }
    literal_counts[256] = 1;
    Code literals(code_lengths(literal_counts, 15));
    Code distances(code_lengths(distance_counts, 15));
    std::uint64_t dynamic_bits = 17 + 57 + 4 * (286 + 30);
    for (std::size_t s = 0; s < 286; ++s)
      dynamic_bits += literal_counts[s] * (literals.lengths[s] + (s > 256 ? 3 : 0));
    for (std::size_t s = 0; s < 30; ++s)
      dynamic_bits += distance_counts[s] * (distances.lengths[s] + 6);
    Blocks kind = style;
    if (style == Blocks::Best)
      kind = block % 7 == 6                          ? Blocks::Fixed
             : dynamic_bits > (end - begin) * 8 + 64 ? Blocks::Stored
                                                     : Blocks::Dynamic;
    if (kind == Blocks::Stored) {
      std::size_t at = begin;
      do {
        std::size_t n = std::min<std::size_t>(end - at, 65535);
        if (at != begin)
          out.starts.push_back({bit_position(w), at});
        w.put_bits(final_block && at + n == end ? 1 : 0, 1);
        w.put_bits(0, 2);
        w.align();
        w.put_byte(static_cast<std::uint8_t>(n));
        w.put_byte(static_cast<std::uint8_t>(n >> 8));
        w.put_byte(static_cast<std::uint8_t>(~n));
        w.put_byte(static_cast<std::uint8_t>(~n >> 8));
        w.bytes.insert(w.bytes.end(), data.begin() + static_cast<long>(at),
                       data.begin() + static_cast<long>(at + n));
        at += n;
      } while (at < end);
    } else if (kind == Blocks::Fixed) {
      w.put_bits(final_block ? 1 : 0, 1);
      w.put_bits(1, 2);
      put_symbols(w, symbols, from, to, deflate_test::fixed_literal_code(),
                  deflate_test::fixed_distance_code());
    } else {
      deflate_test::put_dynamic_header(w, final_block, literals.lengths, distances.lengths);
      put_symbols(w, symbols, from, to, literals, distances);
    }
    from = to;
    if (final_block)
      break;
  }
  out.end_bit = bit_position(w);
  out.stream = std::move(w.bytes);
  return out;
}

// Text-like bytes: words from a small vocabulary, with numbers.
inline Bytes text_data(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static const char *words[] = {"the",     "quell",  "box",    "archive", "member",
                                "deflate", "block",  "window", "history", "marker",
                                "chunk",   "worker", "\n",     "tar"};
  Bytes out;
  while (out.size() < size) {
    const char *w = words[rng() % 14];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(rng() % 7 == 0 ? static_cast<std::uint8_t>('0' + rng() % 10) : ' ');
  }
  out.resize(size);
  return out;
}

inline Bytes noise_data(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto &b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

// The program's own decoder over the whole stream, as the control: its
// bytes (every window it delivered) and whether the stream ended well.
struct OwnDecoded {
  Bytes bytes;
  bool ok = false;
};
inline OwnDecoded own_whole(const Bytes &stream) {
  deflate_test::DecodeRun run = deflate_test::decode(stream);
  return {std::move(run.output), run.result == InflateOk};
}

// The data served in reads of a given size.
class MemorySource final : public CompressedSource {
public:
  MemorySource(const Bytes &data, std::size_t piece) : data_(data), piece_(piece) {}
  std::size_t read(std::uint8_t *to, std::size_t room) override {
    std::size_t n = data_.size() - at_;
    if (n > room)
      n = room;
    if (n > piece_)
      n = piece_;
    if (n > 0)
      std::memcpy(to, data_.data() + at_, n);
    at_ += n;
    return n;
  }

private:
  const Bytes &data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

class CollectSink final : public OutputSink {
public:
  Bytes bytes;
  std::uint64_t stop_after = ~std::uint64_t{0};
  std::size_t puts = 0;
  bool put(const std::uint8_t *data, std::size_t count) override {
    ++puts;
    bytes.insert(bytes.end(), data, data + count);
    return bytes.size() < stop_after;
  }
};

} // namespace parallel_test
