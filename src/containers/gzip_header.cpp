// STUB
#include "containers/gzip_header.h"
GzipState gzip_state;
int read_gzip_header() { return 1; }
