// Shared set-up of the fuzz targets: the platform fake (captured console,
// no keys, fatal stops unwinding back to the target) and a scratch
// directory for the files a run makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Resets the platform fake and every subsystem's state for one input.
void fuzz_begin_run();
// The scratch directory (made once, emptied by fuzz_clear_scratch).
const std::string &fuzz_scratch();
void fuzz_clear_scratch();
