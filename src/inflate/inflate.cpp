// STUB
#include "inflate/inflate.h"
// Holds one global decoder state; the two functions do no work.
InflateState inflate_state;
int inflate_stream() { return 0; }
void give_back_unused_bytes() {}
