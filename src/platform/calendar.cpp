// Calendar arithmetic for the file stamps of both systems.
#include "platform/internal.h"

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (month 1 to 12).
long long days_from_civil(long long year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  long long era = (year >= 0 ? year : year - 399) / 400;
  long long year_of_era = year - era * 400;
  int shifted_month = month > 2 ? month - 3 : month + 9; // March is 0
  long long day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}
