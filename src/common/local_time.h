// Zone settings from "TZ", conversion of stored times to local time, and
// DOS date and time words.
//
// Every time value here is a signed 32-bit number, and the arithmetic on it
// behaves as 32-bit two's-complement arithmetic: intermediate results are
// computed wide and then wrapped, so extreme inputs give a defined result
// instead of overflowing.
#pragma once

#include <cstdint>

struct LocalTime {
  int year = 1980; // full year
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct DosStamp {
  std::uint16_t time_word = 0;
  std::uint16_t date_word = 0;
};

// The zone that applies when "TZ" names none: five hours west of UTC, with
// summer time.
constexpr std::int32_t default_zone_offset = 18000;

struct ZoneState {
  std::int32_t zone_offset = default_zone_offset; // seconds west of UTC
  std::uint8_t daylight_flag = 1;
  bool loaded = false;
};

// The low 32 bits of a wide result, as a signed 32-bit value.
constexpr std::int32_t wrap_to_int32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Reads "TZ" into `zone` (once per run; later calls do nothing).
void load_zone_settings(ZoneState &zone);
// t: seconds since 1970-01-01 UTC after the caller's correction. Times whose
// local standard time is before 1980-01-01 00:00:00 give that moment.
LocalTime to_local_time(const ZoneState &zone, std::int32_t t);
// yday counts from 0, hour is local standard time.
bool is_summer_time(int year, int yday, int hour);
DosStamp pack_dos_stamp(const LocalTime &local);
