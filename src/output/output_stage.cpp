// STUB
#include "output/output_stage.h"
OutputState output_state;
void deliver_window(std::uint32_t) {}
int flush_output() { return 0; }
