// STUB
#include "tar/filespec.h"
// Answers each match request with a match, whatever the pattern or name.
FilespecState filespec_state;
MatchResult match_pattern(const char *, const char *, int) { return Match; }
bool member_matches(const char *, const char *) { return true; }
