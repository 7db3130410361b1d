#include "common/local_time.h"

#include "platform/platform.h"

namespace {

constexpr std::int64_t seconds_per_hour = 3600;

// Seconds from 1970-01-01 to 1980-01-01, the first moment a DOS stamp holds.
constexpr std::int64_t dos_epoch = 315532800;
constexpr int dos_first_year = 1980;

// Hours in four years that begin with a leap year (1461 days), in a leap
// year and in a common year.
constexpr std::int32_t hours_per_leap_cycle = 35064;
constexpr std::int32_t hours_per_leap_year = 8784;
constexpr std::int32_t hours_per_common_year = 8760;

constexpr int common_month_length[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Day of a common year (from 0) on which each month begins.
constexpr int common_month_start[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int leap_day_of_year = 60; // February 29, counted from 1

// Summer time begins on the last Sunday on or before April 7 (from 1987 on;
// before, on or before April 30) and ends on the last Sunday on or before
// October 31, each time at 2:00 standard time.
constexpr int first_year_of_early_april_switch = 1987;
constexpr int april_reference_early = common_month_start[3] + 6; // April 7
constexpr int april_reference_late = common_month_start[3] + 29; // April 30
constexpr int october_reference = common_month_start[9] + 30;    // October 31
constexpr int switch_hour = 2;
constexpr int weekday_of_1970_01_01 = 4; // Thursday, counted from Sunday 0

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The signed decimal number at `text` times 3600, as 32-bit arithmetic
// gives it. The digits are gathered modulo 2^32, which leaves the low 32
// bits of the product exactly as a wide computation would.
std::int32_t hours_to_offset(const char *text) {
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  std::uint32_t number = 0;
  while (is_ascii_digit(*text)) {
    number = number * 10u + static_cast<std::uint32_t>(*text - '0');
    ++text;
  }
  if (negative)
    number = 0u - number;
  return static_cast<std::int32_t>(number * static_cast<std::uint32_t>(seconds_per_hour));
}

bool is_leap(int year) {
  return year % 4 == 0;
}

// Day of the year (from 0) of the last Sunday on or before `reference`.
int switch_day(int year, int reference) {
  int yday = reference + (is_leap(year) ? 1 : 0);
  long days = 365L * (year - 1970) + yday;
  for (int y = 1970; y < year; ++y)
    days += is_leap(y) ? 1 : 0;
  int weekday = static_cast<int>((days + weekday_of_1970_01_01) % 7);
  return yday - weekday;
}

} // namespace

void load_zone_settings(ZoneState &zone) {
  if (zone.loaded)
    return;
  zone.loaded = true;
  zone.zone_offset = default_zone_offset;
  zone.daylight_flag = 1;

  const char *tz = env_tz();
  if (tz == nullptr)
    return;
  // Three letters, then a number: an optional sign and at least one digit.
  for (int i = 0; i < 3; ++i) {
    if (!is_ascii_letter(tz[i]))
      return;
  }
  const char *number = tz + 3;
  bool signed_digit = (number[0] == '+' || number[0] == '-') && is_ascii_digit(number[1]);
  if (!is_ascii_digit(number[0]) && !signed_digit)
    return;

  zone.zone_offset = hours_to_offset(number);
  zone.daylight_flag = 0;
  // A summer-time name: the first letter after the number and the two
  // characters after it, all letters.
  const char *p = number;
  while (*p != '\0' && !is_ascii_letter(*p))
    ++p;
  if (*p != '\0' && is_ascii_letter(p[1]) && is_ascii_letter(p[2]))
    zone.daylight_flag = 1;
}

bool is_summer_time(int year, int yday, int hour) {
  int m = yday;
  if (yday >= common_month_start[2] && is_leap(year))
    --m;
  int month = 0;
  for (int start : common_month_start) {
    if (start <= m)
      ++month;
  }
  if (month >= 5 && month <= 9)
    return true;
  if (month == 4) {
    int reference =
        year >= first_year_of_early_april_switch ? april_reference_early : april_reference_late;
    int day = switch_day(year, reference);
    return yday > day || (yday == day && hour >= switch_hour);
  }
  if (month == 10) {
    int day = switch_day(year, october_reference);
    return yday < day || (yday == day && hour < switch_hour);
  }
  return false;
}

LocalTime to_local_time(const ZoneState &zone, std::int32_t t) {
  LocalTime local;
  // Seconds of local standard time since 1980-01-01 00:00:00.
  std::int32_t s = wrap_to_int32(std::int64_t{t} - dos_epoch - zone.zone_offset);
  if (s < 0)
    return local; // before the first DOS date: shown and stamped as 1980-01-01 00:00:00

  local.second = s % 60;
  s /= 60;
  local.minute = s % 60;
  s /= 60;
  int year = dos_first_year + 4 * (s / hours_per_leap_cycle);
  s %= hours_per_leap_cycle;
  if (s >= hours_per_leap_year) {
    s -= hours_per_leap_year;
    year += 1 + s / hours_per_common_year;
    s %= hours_per_common_year;
  }
  if (zone.daylight_flag == 1 && is_summer_time(year, s / 24, s % 24))
    ++s;
  local.year = year;
  local.hour = s % 24;
  int d = s / 24 + 1;
  if (is_leap(year)) {
    if (d == leap_day_of_year) {
      local.month = 2;
      local.day = 29;
      return local;
    }
    if (d > leap_day_of_year)
      --d;
  }
  int month = 0;
  while (month < 11 && d > common_month_length[month]) {
    d -= common_month_length[month];
    ++month;
  }
  local.month = month + 1;
  local.day = d;
  return local;
}

DosStamp pack_dos_stamp(const LocalTime &local) {
  DosStamp stamp;
  stamp.time_word =
      static_cast<std::uint16_t>(local.second / 2 + local.minute * 32 + local.hour * 2048);
  stamp.date_word = static_cast<std::uint16_t>(local.day + local.month * 32 +
                                               (local.year - dos_first_year) * 512);
  return stamp;
}
