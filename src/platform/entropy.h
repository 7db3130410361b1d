// Secret random bytes, for keys that an archive must not be able to guess.
#pragma once

#include <cstddef>

// Fills `data` with `count` bytes from the system's random source. Where
// the system has none that answers, the bytes come from the clock, the
// process number and the addresses the system gave this run: no secret
// from a local user, but still nothing an archive made beforehand can know.
void random_bytes(void *data, std::size_t count);
