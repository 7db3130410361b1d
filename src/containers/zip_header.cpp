// STUB
#include "containers/zip_header.h"
ZipState zip_state;
int read_zip_header() { return 1; }
std::uint32_t zip_header_crc() { return 0; }
