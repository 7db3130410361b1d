// STUB: replaced by the containers work.
#include "containers/crc32.h"
CrcState crc_state;
std::uint32_t update_crc(const std::uint8_t *, std::uint32_t) { return 0; }
int check_stream_crc() { return 0; }
