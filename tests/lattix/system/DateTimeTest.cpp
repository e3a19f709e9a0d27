/*
 * Checks DateTime's conversions between calendar fields, ISO 8601 texts and microseconds since
 * 1970, along with weekdays and duration texts. Most tests walk a table of cases, and several
 * convert a value there and back to show that the instant survives. Zone offsets are the minutes
 * to add to local time to get UTC, so zones east of Greenwich are negative. Tests that depend on
 * local time set the process's zone through ScopedTimeZone.
 */
#include "lattix/system/DateTime.h"

#include "lattix/main/Exception.h"
#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using Lattix::System::ComputeWeekday;
using Lattix::System::DateTime;
using Lattix::System::FormatDuration;

// The fractions are set after construction, so that values out of range reach the code under test.
// The offset doesn't move the clock fields: they stay at 07:08:09 whatever zone is given.
DateTime MakeUtc(int16_t millisecond, int16_t microsecond, int16_t zoneOffsetMinutes = 0)
{
   DateTime value(2026, 3, 5, 7, 8, zoneOffsetMinutes, 9.0);
   value.millisecond = millisecond;
   value.microsecond = microsecond;
   return value;
}

// Runs a block with the process's time zone set to the given one.
class ScopedTimeZone {
public:
   explicit ScopedTimeZone(const char* zone)
   {
      const char* old = getenv("TZ");
      hadOld_ = old != nullptr;
      if (hadOld_) {
         // Copied, because the setenv() below may invalidate the pointer that getenv() returned.
         old_ = old;
      }
      setenv("TZ", zone, 1);
      // Makes the C library read TZ again. The zone belongs to the whole process, so other threads
      // see the change too.
      tzset();
   }
   ~ScopedTimeZone()
   {
      // An unset TZ means the system's zone and an empty one means UTC, so the two must be
      // restored differently.
      if (hadOld_) {
         setenv("TZ", old_.c_str(), 1);
      } else {
         unsetenv("TZ");
      }
      tzset();
   }

private:
   bool hadOld_;
   std::string old_;
};

TEST(DateTimeText, PrintsFractionAndZone)
{
   struct Case {
      int16_t millisecond;
      int16_t microsecond;
      int16_t zoneOffsetMinutes;
      const char* expected;
   };
   // Trailing zeros of the fraction are dropped: 500 ms prints ".5". Parts out of range are
   // clamped, not carried over: 1200 ms becomes 999, -3 ms becomes 0, and 7 ms with 1000 us prints
   // ".007999". An offset of -90 prints "+01:30", and 0 prints "Z".
   const Case cases[] = {
      {500, 0, 0, "2026-03-05T07:08:09.5Z"},
      {0, 250, 0, "2026-03-05T07:08:09.00025Z"},
      {0, 0, 0, "2026-03-05T07:08:09Z"},
      {5, 0, 0, "2026-03-05T07:08:09.005Z"},
      {123, 456, 0, "2026-03-05T07:08:09.123456Z"},
      {1200, 0, 0, "2026-03-05T07:08:09.999Z"},
      {-3, 0, 0, "2026-03-05T07:08:09Z"},
      {7, 1000, 0, "2026-03-05T07:08:09.007999Z"},
      {0, 0, -90, "2026-03-05T07:08:09+01:30"},
      {0, 0, 900, "2026-03-05T07:08:09-14:00"},
      {0, 0, 300, "2026-03-05T07:08:09-05:00"},
      {0, 0, -60, "2026-03-05T07:08:09+01:00"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, MakeUtc(c.millisecond, c.microsecond, c.zoneOffsetMinutes).ToIso8601String())
         << c.millisecond << " ms " << c.microsecond << " us " << c.zoneOffsetMinutes;
   }
}

TEST(DateTimeText, WritesLogPrefixParts)
{
   DateTime value = MakeUtc(42, 0);
   char buffer[16];
   EXPECT_STREQ("2026-03-05", value.FormatDatePart(buffer, sizeof buffer));
   EXPECT_STREQ("07:08:09.042", value.FormatTimeMillisPart(buffer, sizeof buffer));

   // The time text has 12 characters and needs 13 bytes with its terminator. A buffer too small
   // for it is left as it was, while the date part, which needs 11 bytes, panics when given 10.
   char small[12] = "untouched";
   EXPECT_STREQ("untouched", value.FormatTimeMillisPart(small, sizeof small));
   OVO_EXPECT_PANIC(value.FormatDatePart(buffer, 10), "ASSERT");
   OVO_EXPECT_PANIC(value.FormatDatePart(nullptr, 16), "ASSERT");
}

TEST(DateTimeParse, RejectsMalformedAndOutOfRangeTexts)
{
   // Besides broken syntax, the table covers values just past a limit: 29 February in 2026, which
   // is no leap year, hour 24 with anything but zeros after it, second 60, and offsets beyond
   // 14:00 or with 60 minutes.
   const char* cases[] = {
      "2026-03-05T07:08:09+0100",
      "2026-03-05T07:08:09Zx",
      "2026-03-05 07:08:09Z",
      "2026-03-05T07:08:0",
      "2026-03-05T07:08:09+01:00x",
      "2026-03-05T07:08:09Q",
      "2026-3-05T07:08:09Z",
      "2026-99-05T07:08:09Z",
      "2026-00-05T07:08:09Z",
      "2026-02-29T07:08:09Z",
      "2026-04-31T07:08:09Z",
      "2026-03-00T07:08:09Z",
      "2026-03-05T25:08:09Z",
      "2026-03-05T24:00:01Z",
      "2026-03-05T24:00:00.5Z",
      "2026-03-05T07:60:09Z",
      "2026-03-05T07:08:60Z",
      "2026-03-05T07:08:09+15:00",
      "2026-03-05T07:08:09+14:30",
      "2026-03-05T07:08:09-01:60",
   };
   for (const char* text : cases) {
      try {
         DateTime::ParseIso8601(text);
         ADD_FAILURE() << text << " was accepted";
      } catch (const Lattix::DateTimeFormatException& e) {
         EXPECT_STREQ("Error formatting DateTime", e.what()) << text;
      }
   }
}

TEST(DateTimeParse, ReadsValidTexts)
{
   struct Case {
      const char* text;
      const char* printed;
      int16_t millisecond;
      int16_t microsecond;
      int8_t weekday;
   };
   // Digits after the sixth are cut, not rounded: ".1234567" gives 123 ms and 456 us. A point
   // without digits is accepted, and "+00:00" prints as "Z". Weekdays count from Sunday as 0 and
   // follow the date after the hour-24 step: 2026-12-31T24:00:00 becomes 1 January 2027, a Friday,
   // 5.
   const Case cases[] = {
      {"2026-03-05T07:08:09Z", "2026-03-05T07:08:09Z", 0, 0, 4},
      {"2026-03-05T07:08:09+00:00", "2026-03-05T07:08:09Z", 0, 0, 4},
      {"2026-03-05T07:08:09.1234567Z", "2026-03-05T07:08:09.123456Z", 123, 456, 4},
      {"2026-03-05T07:08:09.5Z", "2026-03-05T07:08:09.5Z", 500, 0, 4},
      {"2026-03-05T07:08:09.Z", "2026-03-05T07:08:09Z", 0, 0, 4},
      {"2026-03-05T07:08:09-05:00", "2026-03-05T07:08:09-05:00", 0, 0, 4},
      {"2024-02-29T23:59:59+14:00", "2024-02-29T23:59:59+14:00", 0, 0, 4},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 0, 0, 2},
      // The end of a day is the start of the next one.
      {"2026-12-31T24:00:00Z", "2027-01-01T00:00:00Z", 0, 0, 5},
      {"2024-02-28T24:00:00.000Z", "2024-02-29T00:00:00Z", 0, 0, 4},
   };
   for (const Case& c : cases) {
      DateTime value = DateTime::ParseIso8601(c.text);
      EXPECT_EQ(c.printed, value.ToIso8601String()) << c.text;
      EXPECT_EQ(c.millisecond, value.millisecond) << c.text;
      EXPECT_EQ(c.microsecond, value.microsecond) << c.text;
      EXPECT_EQ(c.weekday, value.weekday) << c.text;
      EXPECT_FALSE(value.isDst) << c.text;
   }
}

TEST(DateTimeParse, ZoneOffsetGivesTheUtcInstant)
{
   DateTime utc = DateTime::ParseIso8601("2026-03-05T07:08:09Z");
   DateTime east = DateTime::ParseIso8601("2026-03-05T07:08:09+01:00");
   EXPECT_EQ(-60, east.zoneOffsetMinutes);
   // 07:08:09 at +01:00 is 06:08:09 UTC, so the eastern instant lies 3600 seconds earlier.
   EXPECT_EQ(utc.ToMicros() - 3600 * 1000000LL, east.ToMicros());
   EXPECT_EQ(1772694489000000LL, utc.ToMicros());
}

TEST(DateTimeParse, LocalTextTakesTheOffsetInForceAtItsDate)
{
   ScopedTimeZone zone("Europe/Berlin");
   struct Case {
      const char* text;
      int16_t offset;
   };
   // Berlin is one hour ahead of UTC in January and two in July. The parsed July value carries the
   // summer offset, yet isDst stays false, unlike in a value made by FromMicros().
   const Case cases[] = {
      {"2026-01-15T12:00:00", -60},
      {"2026-07-15T12:00:00", -120},
   };
   for (const Case& c : cases) {
      DateTime value = DateTime::ParseIso8601(c.text);
      EXPECT_EQ(c.offset, value.zoneOffsetMinutes) << c.text;
      EXPECT_FALSE(value.isDst) << c.text;
   }
}

TEST(DateTimeMicros, ConvertsBothWays)
{
   struct Case {
      int64_t micros;
      const char* utc;
   };
   // Instants before 1970 must round down to the second: -1 gives 23:59:59 plus 999999 us, not a
   // negative fraction.
   const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1000000, "1969-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1772694489500000LL, "2026-03-05T07:08:09.5Z"},
      {1772694489000250LL, "2026-03-05T07:08:09.00025Z"},
   };
   for (const Case& c : cases) {
      DateTime value = DateTime::FromMicros(c.micros, false);
      EXPECT_EQ(c.utc, value.ToIso8601String()) << c.micros;
      EXPECT_EQ(c.micros, value.ToMicros()) << c.micros;
      EXPECT_EQ(c.micros, DateTime::ParseIso8601(c.utc).ToMicros()) << c.utc;
   }
}

TEST(DateTimeMicros, LocalValueKeepsItsInstant)
{
   ScopedTimeZone zone("Europe/Berlin");
   // This is 13:46:40 UTC on 2 July 2026, 15:46:40 in Berlin. If ToMicros() ignored the offset,
   // the result would be 7200 seconds too late.
   DateTime summer = DateTime::FromMicros(1783000000000000LL, true);
   EXPECT_EQ(-120, summer.zoneOffsetMinutes);
   EXPECT_TRUE(summer.isDst);
   EXPECT_EQ(1783000000000000LL, summer.ToMicros());
}

TEST(DateTimeMicros, UnrepresentableValueThrows)
{
   // Century 21474835 still gives a year that fits 32 bits, about 2147483500, but its
   // microseconds, near 6.8e22, exceed the int64_t range. The other two are near or at the ends of
   // the 32-bit range.
   const int32_t centuries[] = {21474835, 2147483647, -21474836};
   for (int32_t century : centuries) {
      DateTime value;
      value.century = century;
      EXPECT_THROW(value.ToMicros(), Lattix::InvalidArgumentException) << century;
   }
}

TEST(DateTimeComponents, SplitsSecondsIntoFractions)
{
   struct Case {
      double seconds;
      int8_t second;
      int16_t millisecond;
      int16_t microsecond;
   };
   // The fractions are exact in binary, so the expected parts are certain: 0.0625 s is 62 ms and
   // 500 us. 0.0009765625 s is 976.5625 us, which rounds to 977.
   const Case cases[] = {{9.0625, 9, 62, 500}, {9.5, 9, 500, 0}, {59.0, 59, 0, 0}, {0.0009765625, 0, 0, 977}};
   for (const Case& c : cases) {
      DateTime value(2026, 3, 5, 7, 8, -60, c.seconds);
      // The year is stored in two fields: 2026 is century 20 and year 26.
      EXPECT_EQ(20, value.century);
      EXPECT_EQ(26, value.year);
      EXPECT_EQ(4, value.weekday);
      EXPECT_EQ(-60, value.zoneOffsetMinutes);
      EXPECT_EQ(c.second, value.second) << c.seconds;
      EXPECT_EQ(c.millisecond, value.millisecond) << c.seconds;
      EXPECT_EQ(c.microsecond, value.microsecond) << c.seconds;
   }
}

TEST(DateTimeWeekday, CountsFromSunday)
{
   struct Case {
      int32_t year, month, day, weekday;
   };
   const Case cases[] = {
      {1970, 1, 1, 4}, {2000, 2, 29, 2}, {2026, 3, 5, 4}, {2024, 12, 29, 0}, {2023, 1, 7, 6},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.weekday, ComputeWeekday(c.year, c.month, c.day)) << c.year << "-" << c.month << "-" << c.day;
   }
}

TEST(DateTimeDuration, PrintsHoursMinutesSecondsAndMicros)
{
   struct Case {
      int64_t micros;
      const char* expected;
   };
   // Hours run on past 24 instead of turning into days: 90061 seconds print as 25:01:01. The sign
   // leads the whole text, and a fraction has all six digits or is left out when zero, unlike in
   // date texts.
   const Case cases[] = {
      {-90061000001LL, "-25:01:01.000001"},
      {0, "00:00:00"},
      {1000000, "00:00:01"},
      {-1, "-00:00:00.000001"},
      {360000000000LL, "100:00:00"},
      {3723000500LL, "01:02:03.000500"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, FormatDuration(c.micros)) << c.micros;
   }
}

} // namespace
