#include "inflate/decode_tables.h"

#include <cstring>

#include "platform/heap.h"

namespace {

// Allocates a table of 2^index_bits entries behind its header entry and
// returns the table proper, or null.
DecodeEntry *allocate_table(unsigned index_bits) {
  std::size_t entries = (std::size_t{1} << index_bits) + 1;
  auto *block = static_cast<DecodeEntry *>(heap_alloc(entries * sizeof(DecodeEntry)));
  if (block == nullptr)
    return nullptr;
  block[0] = DecodeEntry{0, 0, 0, nullptr};
  return block + 1;
}

} // namespace

unsigned sort_by_code_length(const std::uint16_t *lengths, unsigned symbol_count,
                             unsigned count[max_code_length + 1],
                             std::uint16_t sorted[max_symbols + 1]) {
  // The two halves of the symbols are counted and placed side by side:
  // neighbours of one length would otherwise wait on each other's count.
  // The upper half's symbols of each length follow the lower half's.
  unsigned half = symbol_count / 2;
  unsigned count_low[max_code_length + 1] = {};
  for (unsigned len = 0; len <= max_code_length; ++len)
    count[len] = 0;
  for (unsigned s = 0; s < half; ++s) {
    ++count_low[lengths[s]];
    ++count[lengths[half + s]];
  }
  if (symbol_count % 2 != 0)
    ++count[lengths[symbol_count - 1]];
  unsigned start[max_code_length + 1] = {};
  unsigned start_high[max_code_length + 1] = {};
  for (unsigned len = 0; len <= max_code_length; ++len) {
    count[len] += count_low[len];
    if (len > 1)
      start[len] = start[len - 1] + count[len - 1];
    start_high[len] = start[len] + count_low[len];
  }
  for (unsigned s = 0; s < half; ++s) {
    // A length of 0 goes to the slot past the listed symbols, and no further.
    unsigned low = lengths[s];
    unsigned high = lengths[half + s];
    sorted[low != 0 ? start[low]++ : max_symbols] = static_cast<std::uint16_t>(s);
    sorted[high != 0 ? start_high[high]++ : max_symbols] = static_cast<std::uint16_t>(half + s);
  }
  if (symbol_count % 2 != 0 && lengths[symbol_count - 1] != 0)
    sorted[start_high[lengths[symbol_count - 1]]++] = static_cast<std::uint16_t>(symbol_count - 1);
  return symbol_count - count[0];
}

// One pass over the sorted codes fills the root table and its subtables;
// the steps share the running code, the subtable being filled and the
// counts left per length, so they stay in one function.
// NOLINTNEXTLINE(readability-function-size)
TableResult build_decode_tables(const std::uint16_t *lengths, unsigned symbol_count,
                                unsigned simple_count, const std::uint16_t *base_values,
                                const std::uint16_t *extra_bits, DecodeEntry **table,
                                unsigned *lookup_bits) {
  unsigned count[max_code_length + 1];
  std::uint16_t sorted[max_symbols + 1];
  unsigned listed = sort_by_code_length(lengths, symbol_count, count, sorted);
  if (count[0] == symbol_count)
    return TablesBadLengths;

  unsigned shortest = 1;
  while (count[shortest] == 0)
    ++shortest;
  unsigned longest = max_code_length;
  while (count[longest] == 0)
    --longest;
  unsigned root_bits = *lookup_bits;
  if (root_bits < shortest)
    root_bits = shortest;
  if (root_bits > longest)
    root_bits = longest;
  *lookup_bits = root_bits;

  // Patterns left at each length; negative means over-subscribed. What is
  // left at the longest length becomes filler codes that decode as invalid.
  long spare = 1L << shortest;
  for (unsigned len = shortest; len < longest; ++len) {
    spare -= count[len];
    if (spare < 0)
      return TablesBadLengths;
    spare *= 2;
  }
  spare -= count[longest];
  if (spare < 0)
    return TablesBadLengths;
  count[longest] += static_cast<unsigned>(spare);

  unsigned next = 0;

  // The entry of the next code in canonical order: its symbol's, or for a
  // filler code the invalid mark. `bits` is what it takes in its table.
  auto next_entry = [&](unsigned bits) {
    DecodeEntry entry{op_invalid, static_cast<std::uint8_t>(bits), 0, nullptr};
    if (next < listed) {
      unsigned s = sorted[next++];
      if (s < simple_count) {
        entry.op = s < 256 ? op_plain : op_end_of_block;
        entry.value = static_cast<std::uint16_t>(s);
      } else {
        entry.op = static_cast<std::uint8_t>(extra_bits[s - simple_count] & 0xFF);
        entry.value = base_values[s - simple_count];
      }
    }
    return entry;
  };

  // The root table, with every code that ends in it. Codes are taken by
  // length; before those of length L go in, the 2^(L-1) entries made so far
  // are doubled to 2^L, which repeats every shorter code over the new index
  // bit. Each index ends up with the one code whose bits it starts with
  // (the code is complete, fillers included), or is the prefix of longer
  // codes, whose link the walk below writes.
  DecodeEntry *root = allocate_table(root_bits);
  if (root == nullptr) {
    return TablesNoMemory;
  }
  *table = root;
  root[0] = DecodeEntry{op_invalid, 0, 0, nullptr};
  unsigned filled = 1;
  unsigned canonical = 0; // the next code, first bit highest
  for (unsigned len = 1; len <= root_bits; ++len, canonical <<= 1) {
    std::memcpy(root + filled, root, filled * sizeof *root);
    filled *= 2;
    for (unsigned left = count[len]; left > 0; --left, ++canonical) {
      DecodeEntry entry = next_entry(len);
      std::memcpy(root + reverse_code(canonical, len), &entry, sizeof entry);
    }
  }
  canonical >>= 1; // the next code at root_bits bits; 2^root_bits once the root is full

  // Walk the longer codes in canonical order. `code` is the current code with its
  // bits reversed (first bit lowest), as the tables are indexed; `resolved`
  // is the number of its bits that the tables above the current one cover.
  const int r = static_cast<int>(root_bits);
  unsigned code = reverse_code(canonical & ((1u << root_bits) - 1), root_bits);
  int level = 0;
  int resolved = 0;
  DecodeEntry *tables[max_table_levels + 1] = {root};
  unsigned table_bits[max_table_levels + 1] = {root_bits};
  unsigned saved[max_table_levels + 1] = {};
  DecodeEntry **chain_link = &root[-1].table;
  DecodeEntry *current = root;
  unsigned current_bits = root_bits;

  for (unsigned len = root_bits + 1; len <= longest; ++len) {
    for (unsigned left = count[len]; left > 0; --left) {
      unsigned remaining = left - 1; // codes of this length after this one

      // Open sub-tables until the code ends within the current table.
      while (static_cast<int>(len) > resolved + r) {
        ++level;
        resolved += r;
        unsigned limit = longest - static_cast<unsigned>(resolved);
        if (limit > root_bits)
          limit = root_bits;
        // A code more than R bits beyond the table above passes through a
        // table of R bits first: a wider one would leave entries that no
        // link reaches.
        unsigned size = len - static_cast<unsigned>(resolved);
        if (size > limit)
          size = limit;
        if ((1u << size) > remaining + 1 && size < limit) {
          // Too few codes of this length to fill the table: widen it while
          // the longer codes under the same prefix still leave it unfilled.
          unsigned patterns = (1u << size) - (remaining + 1);
          unsigned m = len;
          for (;;) {
            ++size;
            ++m;
            if (size == limit)
              break;
            patterns *= 2;
            if (patterns <= count[m])
              break;
            patterns -= count[m];
          }
        }
        DecodeEntry *fresh = allocate_table(size);
        if (fresh == nullptr) {
          free_decode_tables(*table);
          *table = nullptr;
          return TablesNoMemory;
        }
        *chain_link = fresh;
        chain_link = &fresh[-1].table;
        current = fresh;
        current_bits = size;
        tables[level] = fresh;
        table_bits[level] = size;
        saved[level] = code;
        DecodeEntry &link = tables[level - 1][code >> (resolved - r)];
        link.op = static_cast<std::uint8_t>(op_link + size);
        link.bits = static_cast<std::uint8_t>(root_bits);
        link.value = 0;
        link.table = fresh;
      }

      DecodeEntry entry = next_entry(len - static_cast<unsigned>(resolved));

      // The entry fills every index whose low bits are this code's bits.
      unsigned step = 1u << (len - static_cast<unsigned>(resolved));
      for (unsigned i = code >> resolved; i < (1u << current_bits); i += step)
        std::memcpy(current + i, &entry, sizeof entry); // one store of the whole entry

      // Next code of this length, counting in reversed bit order.
      unsigned bit = 1u << (len - 1);
      while ((code & bit) != 0) {
        code ^= bit;
        bit >>= 1;
      }
      code |= bit;

      // Back up over the tables that this code has left.
      while ((code & ((1u << resolved) - 1)) != saved[level]) {
        --level;
        resolved -= r;
        current = tables[level];
        current_bits = table_bits[level];
      }
    }
  }
  return spare != 0 && symbol_count != 1 ? TablesIncomplete : TablesComplete;
}

void free_decode_tables(DecodeEntry *table) {
  while (table != nullptr) {
    DecodeEntry *header = table - 1;
    DecodeEntry *next = header->table;
    heap_free(header);
    table = next;
  }
}
