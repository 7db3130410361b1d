// The time zone on Windows: the "TZ" setting as the C library sees it.
#include "platform/time_zone.h"

#include <cstdlib>

const char *env_tz() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread is started
  return std::getenv("TZ");
}
