#include "tar/pattern_match.h"

namespace {

unsigned fold_byte(unsigned char c, int fold) {
  if (fold != 0 && c >= 'A' && c <= 'Z')
    return static_cast<unsigned>(c - 'A' + 'a');
  return c;
}

// Finds the "]" that closes a set whose members start at `set`; a backslash
// makes the character after it ordinary. nullptr when the pattern ends first
// (also inside an escape).
const unsigned char *find_set_end(const unsigned char *set) {
  const unsigned char *q = set;
  while (*q != '\0' && *q != ']') {
    if (*q == '\\') {
      ++q;
      if (*q == '\0')
        return nullptr;
    }
    ++q;
  }
  return *q == ']' ? q : nullptr;
}

// Whether text character `c` is a member of the set [set, end). A leading
// "-" is ordinary; "x-y" is a range; an element followed by "-" only opens
// a range and is not a member by itself.
bool set_contains(const unsigned char *set, const unsigned char *end, unsigned char c, int fold) {
  unsigned want = fold_byte(c, fold);
  bool escaped = *set == '-';
  int range_start = -1;
  for (const unsigned char *s = set; s < end; ++s) {
    if (!escaped && *s == '\\') {
      escaped = true;
      continue;
    }
    if (!escaped && *s == '-') {
      range_start = s[-1];
      continue;
    }
    if (s[1] != '-') {
      int low = range_start >= 0 ? range_start : *s;
      for (int v = low; v <= *s; ++v) {
        if (fold_byte(static_cast<unsigned char>(v), fold) == want)
          return true;
      }
    }
    escaped = false;
    range_start = -1;
  }
  return false;
}

} // namespace

// Each step but the star's is a tail step, so it is a loop here. A star
// tries its positions one after the other; the match of the rest from a
// position never gives up without an answer that ends the whole search
// (a later star either matches or runs through the text), so the only place
// ever resumed after a failure is the innermost star seen so far. One saved
// position therefore replaces the recursion.
MatchResult match_pattern(const char *pattern, const char *text, int fold) {
  const auto *p = reinterpret_cast<const unsigned char *>(pattern);
  const auto *t = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *star_pattern = nullptr; // pattern after the innermost star
  const unsigned char *star_text = nullptr;    // text position it is trying

  for (;;) {
    bool failed = false;
    unsigned char c = *p++;
    switch (c) {
    case '\0':
      if (*t == '\0')
        return Match;
      failed = true;
      break;
    case '?':
      if (*t == '\0')
        failed = true;
      else
        ++t;
      break;
    case '*':
      if (*p == '\0')
        return Match;
      // The end of the text is never tried: a star followed by more
      // pattern needs at least one character.
      if (*t == '\0')
        return TextEnded;
      star_pattern = p;
      star_text = t;
      break;
    case '[': {
      if (*t == '\0') {
        failed = true;
        break;
      }
      bool negated = *p == '!' || *p == '^';
      if (negated)
        ++p;
      const unsigned char *end = find_set_end(p);
      if (end == nullptr) {
        failed = true;
        break;
      }
      bool member = set_contains(p, end, *t, fold);
      if (member == negated) {
        failed = true;
        break;
      }
      p = end + 1;
      ++t;
      break;
    }
    case '\\':
      if (*p == '\0') {
        failed = true;
        break;
      }
      c = *p++;
      [[fallthrough]];
    default:
      if (fold_byte(c, fold) != fold_byte(*t, fold) || *t == '\0')
        failed = true;
      else
        ++t;
      break;
    }
    if (!failed)
      continue;
    if (star_pattern == nullptr)
      return NoMatch;
    ++star_text;
    if (*star_text == '\0')
      return TextEnded;
    p = star_pattern;
    t = star_text;
  }
}

bool member_matches(const char *member_name, const char *pattern) {
  return match_pattern(pattern, member_name, 1) == Match;
}
