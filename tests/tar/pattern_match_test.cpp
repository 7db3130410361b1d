/*
 * Tests the iterative pattern matcher in two ways: against tables of expected results, and against
 * a plain recursive matcher defined here as a yardstick. The case table runs through both, so the
 * yardstick is held to the same expectations before its word counts in the random comparison. Very
 * long patterns are checked against fixed results alone, since the recursive form would need a
 * stack frame per pattern element. Note the argument order: member_matches takes the name first,
 * match_pattern the pattern.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tar/pattern_match.h"

namespace {

// The matcher written plainly, one recursive call per step, to check the
// iterative one against.
unsigned ref_fold(unsigned char c, int fold) {
  // Folds ASCII capitals only, 'A' (65) to 'a' (97); bytes above 0x7F stay distinct.
  return (fold != 0 && c >= 'A' && c <= 'Z') ? c + 32U : c;
}

// Both strings must end in a zero byte. NoMatch lets an enclosing star try its next position,
// while TextEnded makes the enclosing stars give up too.
MatchResult reference_match(const unsigned char *p, const unsigned char *t, int fold) {
  unsigned char c = *p++;
  switch (c) {
  case 0:
    return *t == 0 ? Match : NoMatch;
  case '?':
    return *t == 0 ? NoMatch : reference_match(p, t + 1, fold);
  case '*':
    if (*p == 0)
      return Match;
    // The terminating zero is not tried as a position, so "a**" against "a" gives TextEnded: the
    // first star is not last in the pattern and has no text left. A TextEnded from an inner star
    // is passed up at once, because starting later would leave it even less text.
    for (; *t != 0; ++t) {
      MatchResult r = reference_match(p, t, fold);
      if (r != NoMatch)
        return r;
    }
    return TextEnded;
  case '[': {
    if (*t == 0)
      return NoMatch;
    bool negated = *p == '!' || *p == '^';
    if (negated)
      ++p;
    // Find the closing bracket first; an escaped "]" does not close the set, and a set left open
    // matches nothing.
    const unsigned char *end = p;
    while (*end != 0 && *end != ']') {
      if (*end == '\\' && end[1] != 0)
        ++end;
      else if (*end == '\\')
        return NoMatch;
      ++end;
    }
    if (*end == 0)
      return NoMatch;
    bool matched = false;
    // A '-' that comes first is an ordinary member, so it starts out as if escaped.
    bool escaped = *p == '-';
    int pending = -1;
    for (const unsigned char *s = p; s < end; ++s) {
      if (!escaped && *s == '\\') {
        escaped = true;
      } else if (!escaped && *s == '-') {
        pending = s[-1];
      } else {
        // A character before '-' is held back as the low end of a range. In "[a-c]" the 'a' is
        // skipped, '-' stores it in pending, and 'c' then tests a to c. In "[a-]" no high end
        // follows, so neither 'a' nor '-' matches.
        if (s[1] != '-') {
          for (int v = pending >= 0 ? pending : *s; v <= *s; ++v)
            if (ref_fold(static_cast<unsigned char>(v), fold) == ref_fold(*t, fold))
              matched = true;
        }
        escaped = false;
        pending = -1;
      }
    }
    // An empty negated set, "[!]", therefore matches any one character.
    if (matched != negated)
      return reference_match(end + 1, t + 1, fold);
    return NoMatch;
  }
  case '\\':
    if (*p == 0)
      return NoMatch;
    c = *p++;
    [[fallthrough]];
  default:
    if (*t == 0 || ref_fold(c, fold) != ref_fold(*t, fold))
      return NoMatch;
    return reference_match(p, t + 1, fold);
  }
}

MatchResult reference(const std::string &pattern, const std::string &text, int fold) {
  return reference_match(reinterpret_cast<const unsigned char *>(pattern.c_str()),
                         reinterpret_cast<const unsigned char *>(text.c_str()), fold);
}

TEST(MemberMatches, CaseTable) {
  struct Case {
    const char *name;
    const char *pattern;
    bool matches;
  } cases[] = {
      {"src/main.c", "*.c", true},
      {"README.TXT", "*.txt", true},
      {"a", "*", true},
      {"a", "a*", true},
      {"a", "a**", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"B", "[abc]", true},
      {"b", "[A-C]", true},
      {"d", "[!a-c]", true},
      {"d", "[^a-c]", true},
      {"b", "[!a-c]", false},
      {"-", "[-a]", true},
      {"a", "[a-]", false},
      {"-", "[a-]", false},
      {"]", "[]]", false},
      {"]", "[\\]]", true},
      {"-", "[a\\-z]", true},
      {"b", "[a\\-z]", false},
      {"*", "\\*", true},
      {"a", "\\*", false},
      {"a", "a\\", false},
      {"x", "[x", false},
      {"xaxx", "*a*b", false},
      {"xaxb", "*a*b", true},
      {"dir/x", "dir/*", true},
      {"dir", "dir/*", false},
      {"q", "[!]", true},
      // A few more that pin down the walk.
      {"", "*", true},
      {"", "*a", false},
      {".hidden", "*hidden", true},
      {"a/b/c.h", "*/*.[ch]", true},
      {"\xc4", "\xe4", false}, // no folding above 0x7F
      {"X", "[w-y]", true},
      {"x", "[z-a]", false}, // a range whose start is higher covers nothing
      {"a", "[a", false},
      {"a", "[a\\", false}, // the pattern ends inside an escape in the set
      {"a", "[\\", false},
      {"a", "*[a\\", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(member_matches(c.name, c.pattern), c.matches) << c.name << " vs " << c.pattern;
    // The table expects a yes or no, so NoMatch and TextEnded both count as false here.
    MatchResult r = reference(c.pattern, c.name, 1);
    EXPECT_EQ(r == Match, c.matches) << "reference: " << c.name << " vs " << c.pattern;
  }
}

TEST(MatchPattern, TextEndedAndCaseFolding) {
  EXPECT_EQ(match_pattern("a**", "a", 1), TextEnded);
  EXPECT_EQ(match_pattern("*a*b", "xaxx", 1), TextEnded);
  EXPECT_EQ(match_pattern("*x", "", 1), TextEnded);
  EXPECT_EQ(match_pattern("a?c", "ac", 1), NoMatch);
  EXPECT_EQ(match_pattern("*.TXT", "readme.txt", 0), TextEnded);
  EXPECT_EQ(match_pattern("README", "readme", 0), NoMatch);
  EXPECT_EQ(match_pattern("[A-C]", "b", 0), NoMatch);
  EXPECT_EQ(match_pattern("[A-C]", "b", 1), Match);
}

TEST(MatchPattern, LongPatternsUseLittleStack) {
  const std::size_t n = 100000;
  std::string name = "some/member/name.txt";
  EXPECT_EQ(match_pattern(std::string(n, '*').c_str(), name.c_str(), 1), Match);
  // The name has an 'x', but not at its end, so the last star runs out of text.
  EXPECT_EQ(match_pattern((std::string(n, '*') + "x").c_str(), name.c_str(), 1), TextEnded);
  EXPECT_EQ(match_pattern((std::string(n, '*') + "t").c_str(), name.c_str(), 1), Match);
  EXPECT_EQ(match_pattern(std::string(n, '?').c_str(), name.c_str(), 1), NoMatch);
  EXPECT_EQ(match_pattern(std::string(n, 'a').c_str(), std::string(n, 'A').c_str(), 1), Match);
  // The name holds four 'e's; the fifth "*e" finds no more text.
  std::string stars_and_chars;
  for (std::size_t i = 0; i < n / 2; ++i)
    stars_and_chars += "*e";
  EXPECT_EQ(match_pattern(stars_and_chars.c_str(), name.c_str(), 1), TextEnded);
  std::string sets;
  for (std::size_t i = 0; i < n / 4; ++i)
    sets += "[a]";
  EXPECT_EQ(match_pattern(sets.c_str(), std::string(n / 4, 'a').c_str(), 1), Match);
  std::string escapes;
  for (std::size_t i = 0; i < n / 2; ++i)
    escapes += "\\?";
  EXPECT_EQ(match_pattern(escapes.c_str(), std::string(n / 2, '?').c_str(), 1), Match);
}

TEST(MatchPattern, AgreesWithTheRecursiveMatcher) {
  const char pattern_chars[] = "ab*?[]!^-\\Ax";
  const char text_chars[] = "abAB-]\\*x";
  // The fixed seed gives the same sequence of cases on each run.
  std::mt19937 random(12345);
  auto pick = [&](const char *set, std::size_t size) { return set[random() % size]; };
  for (int round = 0; round < 300000; ++round) {
    std::string pattern;
    std::string text;
    std::size_t plen = random() % 11;
    std::size_t tlen = random() % 9;
    for (std::size_t i = 0; i < plen; ++i)
      pattern += pick(pattern_chars, sizeof pattern_chars - 1);
    for (std::size_t i = 0; i < tlen; ++i)
      text += pick(text_chars, sizeof text_chars - 1);
    int fold = static_cast<int>(random() % 2);
    // Compares the exact result, so mixing up NoMatch and TextEnded fails as well.
    ASSERT_EQ(match_pattern(pattern.c_str(), text.c_str(), fold), reference(pattern, text, fold))
        << '"' << pattern << "\" vs \"" << text << "\" fold " << fold;
  }
}

} // namespace
