// Puts every subsystem's run state back to its start value, so that tests
// and fuzzers can run the program several times in one process.
#pragma once

void reset_run_state();
