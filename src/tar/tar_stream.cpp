// STUB
#include "tar/tar_stream.h"
TarStreamState tar_stream;
int tar_extract_chunk(const std::uint8_t *, std::uint32_t) { return 0; }
int tar_list_chunk(const std::uint8_t *, std::uint32_t) { return 0; }
void tar_extract_finish() {}
