// STUB
#include "tar/tar_header.h"
std::optional<std::uint64_t> parse_octal_field(const std::uint8_t *, std::uint32_t) { return {}; }
std::optional<std::uint64_t> parse_size_field(const std::uint8_t *) { return {}; }
int check_tar_header(const std::uint8_t *, std::uint32_t, int) { return 0; }
std::int32_t correct_tar_mtime(std::int32_t m) { return m; }
