// The time zone on Windows: the "TZ" setting as the C library sees it.
#include "platform/time_zone.h"

#include <cstdlib>

const char *env_tz() {
  return std::getenv("TZ");
}
