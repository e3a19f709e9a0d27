#pragma once

#include <cstdint>
#include <string>

namespace Lattix {
namespace System {

// A broken-down calendar value in UTC or local time. Plain value, no heap parts.
class DateTime {
public:
   int32_t century = 19;
   int8_t year = 70;
   int8_t month = 1;
   int8_t day = 1;
   int8_t weekday = 4;
   int8_t hour = 0;
   int8_t minute = 0;
   int8_t second = 0;
   int16_t millisecond = 0;
   int16_t microsecond = 0;
   // Minutes to add to the shown time to get UTC: positive west of Greenwich.
   int16_t zoneOffsetMinutes = 0;
   bool isDst = false;

   // 1970-01-01T00:00:00Z.
   DateTime() = default;
   // The time stamp (microseconds since the epoch) in local time or UTC.
   DateTime(int64_t micros, bool local);
   // From the parts of a full year; seconds may carry a fraction.
   DateTime(int32_t fullYear, int32_t month, int32_t day, int32_t hour, int32_t minute,
            int32_t zoneOffsetMinutes, double seconds);

   static DateTime FromMicros(int64_t micros, bool local) { return DateTime(micros, local); }
   static DateTime GetLocalNow();
   static DateTime GetUtcNow();

   // Throws Lattix::InvalidArgumentException when the value cannot be converted.
   int64_t ToMicros() const;

   std::string ToIso8601String() const;
   // Throws Lattix::DateTimeFormatException on a malformed or out-of-range text.
   static DateTime ParseIso8601(const std::string& text);

   // "YYYY-MM-DD" and a NUL; the buffer must have room for more than 10 bytes.
   char* FormatDatePart(char* buffer, uint32_t size) const;
   // "HH:MM:SS.mmm" and a NUL; writes nothing when the buffer has 12 bytes or fewer.
   char* FormatTimeMillisPart(char* buffer, uint32_t size) const;
   // "Z", or a sign with hours and minutes ("+01:00" for a zone one hour east of UTC).
   std::string GetZoneDesignator() const;
};

// 0 = Sunday ... 6 = Saturday.
int32_t ComputeWeekday(int32_t fullYear, int32_t month, int32_t day);

// "[-]hh:mm:ss[.uuuuuu]".
std::string FormatDuration(int64_t micros);

} // namespace System
} // namespace Lattix
