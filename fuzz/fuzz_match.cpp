// Filespec matching: any pattern and name of up to 100 bytes each must be
// decided quickly (the fuzzer's -timeout catches a slow case) and the same
// way as member_matches reports it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tar/pattern_match.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first zero byte splits the input into pattern and name.
  const auto *split = static_cast<const std::uint8_t *>(std::memchr(data, 0, size));
  std::size_t pattern_len = split ? static_cast<std::size_t>(split - data) : size;
  std::string pattern(reinterpret_cast<const char *>(data), pattern_len < 100 ? pattern_len : 100);
  std::string name;
  if (split) {
    std::size_t rest = size - pattern_len - 1;
    name.assign(reinterpret_cast<const char *>(split + 1), rest < 100 ? rest : 100);
  }
  pattern = pattern.c_str();
  name = name.c_str();
  MatchResult result = match_pattern(pattern.c_str(), name.c_str(), 1);
  if (result != NoMatch && result != Match && result != TextEnded)
    std::abort();
  if (member_matches(name.c_str(), pattern.c_str()) != (result == Match))
    std::abort();
  return 0;
}
