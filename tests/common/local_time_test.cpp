#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/local_time.h"
#include "platform/platform.h"
#include "portable.h"

namespace {

// The zone settings of the test, as a run holds them.
ZoneState zone;

// Loads the zone settings from `tz` (nullptr: TZ unset).
void load_zone(const char *tz) {
  zone = ZoneState{};
  if (tz == nullptr)
    unsetenv("TZ");
  else
    setenv("TZ", tz, 1);
  load_zone_settings(zone);
}

std::string text(const LocalTime &t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buffer;
}

class LocalTimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform_reset_for_test();
    const char *old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_)
      saved_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    zone = ZoneState{};
  }
  bool had_tz_ = false;
  std::string saved_tz_;
};

struct ZoneCase {
  const char *tz;
  std::int32_t offset;
  int daylight;
};

TEST_F(LocalTimeTest, ReadsZoneOffsetAndSummerTimeFromTz) {
  const ZoneCase cases[] = {
      {nullptr, 18000, 1},
      {"", 18000, 1},
      {"EST", 18000, 1}, // no number: the defaults
      {"ES5", 18000, 1}, // only two letters
      {"E5T5", 18000, 1},
      {"EST-", 18000, 1}, // sign without a digit
      {"EST+X", 18000, 1},
      {"EST5EDT", 18000, 1},
      {"CET-1", -3600, 0},
      {"CET-1CES", -3600, 1},
      {"GMT0", 0, 0},
      {"PST8PDT", 8 * 3600, 1},
      {"cet+2cest", 7200, 1},
      {"UTC0X", 0, 0}, // a summer name needs three letters
      {"UTC0XY", 0, 0},
      {"UTC0X1Z", 0, 0},  // the two characters after the letter must be letters
      {"UTC0 XYZ", 0, 1}, // anything may stand between number and name
      {"JST-9:00", -9 * 3600, 0},
      {"ABC12345DEF", 12345 * 3600, 1},
      // 3600 * 9999999999 taken to 32 bits, as the 32-bit arithmetic gives it.
      {"EST9999999999", -415878672, 0},
      {"EST-9999999999", 415878672, 0},
      {"EST99999999999999999999999999", static_cast<std::int32_t>(0x3FFFF1F0u), 0},
  };
  for (const ZoneCase &c : cases) {
    SCOPED_TRACE(c.tz == nullptr ? "(unset)" : c.tz);
    load_zone(c.tz);
    EXPECT_EQ(zone.zone_offset, c.offset);
    EXPECT_EQ(zone.daylight_flag, c.daylight);
  }
}

TEST_F(LocalTimeTest, LoadsTheZoneOnlyOnce) {
  load_zone("CET-1");
  setenv("TZ", "GMT0", 1);
  load_zone_settings(zone);
  EXPECT_EQ(zone.zone_offset, -3600);
}

struct TimeCase {
  const char *tz;
  std::int32_t t;
  const char *local;
};

TEST_F(LocalTimeTest, ConvertsToLocalTimeWithTheSummerRule) {
  constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
  const TimeCase cases[] = {
      {nullptr, 856137600, "1997-02-16 19:00:00"}, // 1997-02-17 00:00 UTC
      {"CET-1", 856137600, "1997-02-17 01:00:00"},
      {"EST5EDT", 856137600, "1997-02-16 19:00:00"},
      {nullptr, 868000000, "1997-07-04 03:06:40"}, // 1997-07-04 07:06:40 UTC
      {"CET-1CES", 868000000, "1997-07-04 09:06:40"},
      {"CET-1", 868000000, "1997-07-04 08:06:40"},
      {"GMT0", 868000000, "1997-07-04 07:06:40"},
      {"PST8PDT", 868000000, "1997-07-04 00:06:40"},
      // First Sunday of April 1998: the hour after 01:00 standard is skipped.
      {nullptr, 891756000, "1998-04-05 01:00:00"},
      {nullptr, 891759600, "1998-04-05 03:00:00"},
      {nullptr, 891763200, "1998-04-05 04:00:00"},
      // Last Sunday of October 1998: 01:00 standard time is shown twice.
      {nullptr, 909291600, "1998-10-25 01:00:00"},
      {nullptr, 909295200, "1998-10-25 02:00:00"},
      {nullptr, 909298800, "1998-10-25 02:00:00"},
      // Up to 1986 summer time began on the last Sunday of April.
      {nullptr, 513172800, "1986-04-06 07:00:00"},
      {nullptr, 514965600, "1986-04-27 01:00:00"},
      {nullptr, 514969200, "1986-04-27 03:00:00"},
      // Leap years and the turn of the year.
      {nullptr, 825595200, "1996-02-29 07:00:00"},
      {nullptr, 825656399, "1996-02-29 23:59:59"},
      {nullptr, 825656400, "1996-03-01 00:00:00"},
      {nullptr, 852076799, "1996-12-31 18:59:59"},
      {"GMT0", 852076799, "1996-12-31 23:59:59"},
      {"GMT0", 852076800, "1997-01-01 00:00:00"},
      // The first DOS moment, and everything before it.
      {nullptr, 315550800, "1980-01-01 00:00:00"},
      {nullptr, 315550801, "1980-01-01 00:00:01"},
      {nullptr, 315550799, "1980-01-01 00:00:00"},
      {nullptr, 0, "1980-01-01 00:00:00"},
      {nullptr, -1, "1980-01-01 00:00:00"},
      {"CET-1", 315529200, "1980-01-01 00:00:00"},
      {"CET-1", 315529199, "1980-01-01 00:00:00"},
      // The limits of 32 bits: the seconds since 1980 wrap as 32-bit
      // arithmetic does, so a time past 2038 in unsigned reading still shows.
      {nullptr, i32_max, "2038-01-18 22:14:07"},
      {nullptr, i32_min, "2038-01-18 22:14:08"},
      {"CET-1", i32_max, "2038-01-19 04:14:07"},
      {"EST9999999999", i32_max, "1980-01-01 00:00:00"},
      {"EST9999999999", i32_min, "1980-01-01 00:00:00"},
      {"EST-9999999999", i32_min, "2024-11-14 17:22:56"},
  };
  for (const TimeCase &c : cases) {
    SCOPED_TRACE(std::string(c.tz == nullptr ? "(unset)" : c.tz) + " t=" + std::to_string(c.t));
    load_zone(c.tz);
    EXPECT_EQ(text(to_local_time(zone, c.t)), c.local);
  }
}

TEST_F(LocalTimeTest, SummerTestFollowsTheSwitchDays) {
  struct Case {
    int year, yday, hour;
    bool summer;
  };
  const Case cases[] = {
      {1998, 94, 1, false}, // 1998-04-05, the switch day
      {1998, 94, 2, true},    {1998, 93, 23, false},
      {1998, 297, 1, true}, // 1998-10-25, the switch day
      {1998, 297, 2, false},  {1998, 298, 0, false},
      {1998, 120, 0, true},                        // May 1
      {1998, 272, 23, true},                       // September 30
      {1998, 273, 0, true},                        // October 1
      {1998, 89, 23, false},                       // March 31
      {1996, 59, 12, false},                       // February 29 of a leap year
      {1996, 90, 12, false},                       // 1996-03-31
      {1996, 97, 12, true},                        // 1996-04-07, the switch day of 1996
      {1986, 116, 2, true},                        // 1986-04-27
      {1986, 115, 12, false}, {1987, 94, 2, true}, // 1987-04-05
      {1987, 93, 12, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + " yday " + std::to_string(c.yday) + " hour " +
                 std::to_string(c.hour));
    EXPECT_EQ(is_summer_time(c.year, c.yday, c.hour), c.summer);
  }
}

TEST_F(LocalTimeTest, PacksDosDateAndTimeWords) {
  struct Case {
    LocalTime local;
    std::uint16_t time_word, date_word;
  };
  const Case cases[] = {
      {{1980, 1, 1, 0, 0, 0}, 0x0000, 0x0021},
      {{1997, 2, 16, 16, 0, 0}, 0x8000, 0x2250},
      {{1997, 7, 4, 0, 6, 40}, 0x00D4, 0x22E4},
      {{1997, 7, 4, 0, 6, 41}, 0x00D4, 0x22E4}, // odd seconds round down
      {{2038, 1, 18, 22, 14, 7}, 0xB1C3, 0x7432},
      {{2107, 12, 31, 23, 59, 59}, 0xBF7D, 0xFF9F},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(text(c.local));
    DosStamp stamp = pack_dos_stamp(c.local);
    EXPECT_EQ(stamp.time_word, c.time_word);
    EXPECT_EQ(stamp.date_word, c.date_word);
  }
}

TEST_F(LocalTimeTest, FirstDosMomentPacksToTheSmallestStamp) {
  load_zone(nullptr);
  DosStamp stamp = pack_dos_stamp(to_local_time(zone, 315550800));
  EXPECT_EQ(stamp.date_word, 0x0021);
  EXPECT_EQ(stamp.time_word, 0);
  DosStamp early = pack_dos_stamp(to_local_time(zone, 0));
  EXPECT_EQ(early.date_word, 0x0021);
  EXPECT_EQ(early.time_word, 0);
}

} // namespace
