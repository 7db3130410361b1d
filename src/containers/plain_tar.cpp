// STUB
#include "containers/plain_tar.h"
PlainTarState plain_tar;
int detect_plain_tar() { return 1; }
int feed_plain_tar() { return 0; }
