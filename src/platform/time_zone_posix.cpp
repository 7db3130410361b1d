// The time zone on POSIX systems: the "TZ" setting, and local-time fields
// turned into a moment by the system's own zone rules.
#include "platform/time_zone.h"

#include <cstdlib>
#include <ctime>

#include "platform/internal.h"

const char *env_tz() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread is started
  return std::getenv("TZ");
}

// mktime would look at the zone files again for every call; localtime_r
// settles the zone once per process.
long long local_moment(long long year, int month, int day, int hour, int minute, int second) {
  long long month0 = month - 1;
  year += month0 >= 0 ? month0 / 12 : (month0 - 11) / 12;
  month0 -= (month0 >= 0 ? month0 / 12 : (month0 - 11) / 12) * 12;
  long long as_utc = (days_from_civil(year, static_cast<int>(month0) + 1, 1) + day - 1) * 86400 +
                     hour * 3600LL + minute * 60LL + second;
  time_t guess = static_cast<time_t>(as_utc);
  // The zone offset depends on the moment; two steps settle it, a third
  // covers a moment next to a change of offset.
  for (int step = 0; step < 3; ++step) {
    struct tm local {};
    if (localtime_r(&guess, &local) == nullptr)
      break;
    time_t next = static_cast<time_t>(as_utc - local.tm_gmtoff);
    if (next == guess)
      break;
    guess = next;
  }
  return static_cast<long long>(guess);
}
