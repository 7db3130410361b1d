// Wildcard matching of member names against the filespec.
#pragma once

#include <string>

enum MatchResult : int {
  NoMatch = 0,
  Match = 1,
  TextEnded = 2, // a star ran through the rest of the text: no match at all
};

struct FilespecState {
  // The member pattern of the run (Extract and List), set by the driver
  // from the command line.
  std::string pattern = "*";
};

// Matches the zero-terminated pattern against the zero-terminated text with
// "*", "?", "[...]" sets (ranges, "!" or "^" negation) and "\" escapes; with
// `fold` non-zero the ASCII letters compare without case. Uses constant
// stack space whatever the pattern's length.
MatchResult match_pattern(const char *pattern, const char *text, int fold);
// True when the member name matches the pattern; every match of a run
// ignores the case of letters.
bool member_matches(const char *member_name, const char *pattern);
