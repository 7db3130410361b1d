// Wildcard matching of member names against the filespec.
#pragma once

enum MatchResult : int {
  NoMatch = 0,
  Match = 1,
  TextEnded = 2,
};

struct FilespecState {
  int fold_case = 1; // every match of a run ignores the case of letters
};

extern FilespecState filespec_state;

MatchResult match_pattern(const char *pattern, const char *text, int fold);
bool member_matches(const char *member_name, const char *pattern);
