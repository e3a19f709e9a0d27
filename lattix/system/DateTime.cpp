#include "lattix/system/DateTime.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Lattix {
namespace System {

namespace {

const int64_t kMicrosPerSecond = 1000000;

// Floor division, so that instants before the epoch break down to the second before.
int64_t FloorDivide(int64_t value, int64_t divisor)
{
   int64_t quotient = value / divisor;
   if (value % divisor != 0 && value < 0) {
      --quotient;
   }
   return quotient;
}

bool IsLeapYear(int32_t fullYear)
{
   return (fullYear % 4 == 0 && fullYear % 100 != 0) || fullYear % 400 == 0;
}

int32_t DaysInMonth(int32_t fullYear, int32_t month)
{
   static const int32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   if (month == 2 && IsLeapYear(fullYear)) {
      return 29;
   }
   return days[month - 1];
}

// Every two-digit field: negative prints as 00, above its maximum as the maximum.
void AppendTwoDigits(std::string& text, int32_t value, int32_t maximum)
{
   if (value < 0) {
      value = 0;
   } else if (value > maximum) {
      value = maximum;
   }
   text += static_cast<char>('0' + value / 10);
   text += static_cast<char>('0' + value % 10);
}

void AppendThreeDigits(std::string& text, int32_t value)
{
   text += static_cast<char>('0' + value / 100);
   text += static_cast<char>('0' + value / 10 % 10);
   text += static_cast<char>('0' + value % 10);
}

// 500 -> "5", 250 -> "25", 5 -> "005", 0 -> "".
void AppendTrimmedThreeDigits(std::string& text, int32_t value)
{
   if (value == 0) {
      return;
   }
   int32_t hundreds = value / 100;
   int32_t tens = value / 10 % 10;
   int32_t units = value % 10;
   text += static_cast<char>('0' + hundreds);
   if (tens != 0 || units != 0) {
      text += static_cast<char>('0' + tens);
   }
   if (units != 0) {
      text += static_cast<char>('0' + units);
   }
}

int32_t Clamp(int32_t value, int32_t low, int32_t high)
{
   return value < low ? low : (value > high ? high : value);
}

std::string DateText(const DateTime& value)
{
   std::string text;
   AppendTwoDigits(text, value.century, 99);
   AppendTwoDigits(text, value.year, 99);
   text += '-';
   AppendTwoDigits(text, value.month, 12);
   text += '-';
   AppendTwoDigits(text, value.day, 31);
   return text;
}

std::string TimeText(const DateTime& value)
{
   std::string text;
   AppendTwoDigits(text, value.hour, 23);
   text += ':';
   AppendTwoDigits(text, value.minute, 59);
   text += ':';
   AppendTwoDigits(text, value.second, 59);
   return text;
}

[[noreturn]] void ThrowFormatError()
{
   throw DateTimeFormatException();
}

// Parses the text's fixed-width fields; every failure throws.
class Iso8601Parser {
public:
   explicit Iso8601Parser(const std::string& text) : text_(text) {}

   DateTime Parse()
   {
      if (text_.size() < 19) {
         ThrowFormatError();
      }
      DateTime value;
      value.century = static_cast<int32_t>(TwoDigits());
      value.year = static_cast<int8_t>(TwoDigits());
      Expect('-');
      int32_t month = TwoDigits();
      Expect('-');
      int32_t day = TwoDigits();
      Expect('T');
      int32_t hour = TwoDigits();
      Expect(':');
      int32_t minute = TwoDigits();
      Expect(':');
      int32_t second = TwoDigits();
      ParseFraction(value);
      int32_t fullYear = value.century * 100 + value.year;
      CheckRanges(fullYear, month, day, hour, minute, second, value);
      value.month = static_cast<int8_t>(month);
      value.day = static_cast<int8_t>(day);
      value.hour = static_cast<int8_t>(hour);
      value.minute = static_cast<int8_t>(minute);
      value.second = static_cast<int8_t>(second);
      if (hour == 24) {
         MoveToNextDay(value);
      }
      value.isDst = false;
      ParseZone(value);
      value.weekday = static_cast<int8_t>(
         ComputeWeekday(value.century * 100 + value.year, value.month, value.day));
      return value;
   }

private:
   bool AtEnd() const { return position_ >= text_.size(); }
   bool IsDigitAt(size_t position) const
   {
      return position < text_.size() && text_[position] >= '0' && text_[position] <= '9';
   }

   int32_t TwoDigits()
   {
      if (!IsDigitAt(position_) || !IsDigitAt(position_ + 1)) {
         ThrowFormatError();
      }
      int32_t value = (text_[position_] - '0') * 10 + (text_[position_ + 1] - '0');
      position_ += 2;
      return value;
   }

   void Expect(char wanted)
   {
      if (AtEnd() || text_[position_] != wanted) {
         ThrowFormatError();
      }
      ++position_;
   }

   // Positions 0-2 are milliseconds and 3-5 microseconds; a missing digit counts as 0,
   // digits after the sixth are ignored.
   void ParseFraction(DateTime& value)
   {
      value.millisecond = 0;
      value.microsecond = 0;
      if (AtEnd() || text_[position_] != '.') {
         return;
      }
      ++position_;
      for (int fractionPosition = 0;; ++fractionPosition) {
         int32_t digit = 0;
         if (IsDigitAt(position_)) {
            digit = text_[position_] - '0';
            ++position_;
         } else if (fractionPosition > 5) {
            break;
         }
         if (fractionPosition < 3) {
            value.millisecond = static_cast<int16_t>(value.millisecond * 10 + digit);
         } else if (fractionPosition < 6) {
            value.microsecond = static_cast<int16_t>(value.microsecond * 10 + digit);
         }
      }
   }

   // The ranges of xsd:dateTime; 24:00:00 is allowed as the end of the day.
   static void CheckRanges(int32_t fullYear, int32_t month, int32_t day, int32_t hour,
                           int32_t minute, int32_t second, const DateTime& value)
   {
      if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(fullYear, month)) {
         ThrowFormatError();
      }
      if (minute > 59 || second > 59) {
         ThrowFormatError();
      }
      if (hour == 24) {
         bool endOfDay = minute == 0 && second == 0 && value.millisecond == 0 && value.microsecond == 0;
         if (!endOfDay || (fullYear == 9999 && month == 12 && day == 31)) {
            ThrowFormatError();
         }
      } else if (hour > 23) {
         ThrowFormatError();
      }
   }

   static void MoveToNextDay(DateTime& value)
   {
      int32_t fullYear = value.century * 100 + value.year;
      int32_t month = value.month;
      int32_t day = value.day + 1;
      if (day > DaysInMonth(fullYear, month)) {
         day = 1;
         if (++month > 12) {
            month = 1;
            ++fullYear;
         }
      }
      value.century = fullYear / 100;
      value.year = static_cast<int8_t>(fullYear % 100);
      value.month = static_cast<int8_t>(month);
      value.day = static_cast<int8_t>(day);
      value.hour = 0;
   }

   void ParseZone(DateTime& value)
   {
      value.zoneOffsetMinutes = 0;
      if (AtEnd()) {
         value.zoneOffsetMinutes = LocalOffsetAt(value);
         return;
      }
      char designator = text_[position_];
      if (designator == 'Z') {
         if (position_ + 1 != text_.size()) {
            ThrowFormatError();
         }
         return;
      }
      if (designator != '+' && designator != '-') {
         ThrowFormatError();
      }
      if (text_.size() - position_ != 6) {
         ThrowFormatError();
      }
      ++position_;
      int32_t hours = TwoDigits();
      Expect(':');
      int32_t minutes = TwoDigits();
      if (minutes > 59 || hours > 14 || (hours == 14 && minutes != 0)) {
         ThrowFormatError();
      }
      int32_t offset = hours * 60 + minutes;
      value.zoneOffsetMinutes = static_cast<int16_t>(designator == '+' ? -offset : offset);
   }

   // The zone offset in force at the parsed local time, not the one in force now.
   static int16_t LocalOffsetAt(const DateTime& value)
   {
      struct tm broken;
      memset(&broken, 0, sizeof broken);
      broken.tm_sec = value.second;
      broken.tm_min = value.minute;
      broken.tm_hour = value.hour;
      broken.tm_mday = value.day;
      broken.tm_mon = value.month - 1;
      broken.tm_year = value.century * 100 + value.year - 1900;
      broken.tm_isdst = -1;
      errno = 0;
      time_t converted = mktime(&broken);
      if (converted == static_cast<time_t>(-1) && errno != 0) {
         return DateTime::GetLocalNow().zoneOffsetMinutes;
      }
      return static_cast<int16_t>(-broken.tm_gmtoff / 60);
   }

   const std::string& text_;
   size_t position_ = 0;
};

} // namespace

DateTime::DateTime(int64_t micros, bool local)
{
   int64_t seconds = FloorDivide(micros, kMicrosPerSecond);
   int64_t rest = micros - seconds * kMicrosPerSecond;
   time_t stamp = static_cast<time_t>(seconds);
   struct tm broken;
   memset(&broken, 0, sizeof broken);
   if (local) {
      localtime_r(&stamp, &broken);
   } else {
      gmtime_r(&stamp, &broken);
   }
   century = broken.tm_year / 100 + 19;
   year = static_cast<int8_t>(broken.tm_year % 100);
   month = static_cast<int8_t>(broken.tm_mon + 1);
   day = static_cast<int8_t>(broken.tm_mday);
   weekday = static_cast<int8_t>(broken.tm_wday);
   hour = static_cast<int8_t>(broken.tm_hour);
   minute = static_cast<int8_t>(broken.tm_min);
   second = static_cast<int8_t>(broken.tm_sec);
   millisecond = static_cast<int16_t>(rest / 1000);
   microsecond = static_cast<int16_t>(rest % 1000);
   if (local) {
      zoneOffsetMinutes = static_cast<int16_t>(-broken.tm_gmtoff / 60);
      isDst = broken.tm_isdst > 0;
   } else {
      zoneOffsetMinutes = 0;
      isDst = false;
   }
}

DateTime::DateTime(int32_t fullYear, int32_t monthValue, int32_t dayValue, int32_t hourValue,
                   int32_t minuteValue, int32_t zoneOffset, double seconds)
   : century(fullYear / 100),
     year(static_cast<int8_t>(fullYear % 100)),
     month(static_cast<int8_t>(monthValue)),
     day(static_cast<int8_t>(dayValue)),
     weekday(static_cast<int8_t>(ComputeWeekday(fullYear, monthValue, dayValue))),
     hour(static_cast<int8_t>(hourValue)),
     minute(static_cast<int8_t>(minuteValue)),
     zoneOffsetMinutes(static_cast<int16_t>(zoneOffset)),
     isDst(false)
{
   double wholeSeconds = std::floor(seconds);
   second = static_cast<int8_t>(wholeSeconds);
   double millis = (seconds - wholeSeconds) * 1000;
   double wholeMillis = std::floor(millis);
   millisecond = static_cast<int16_t>(wholeMillis);
   microsecond = static_cast<int16_t>(std::round((millis - wholeMillis) * 1000));
}

DateTime DateTime::GetLocalNow()
{
   return DateTime(GetSystemTimeMicros(), true);
}

DateTime DateTime::GetUtcNow()
{
   return DateTime(GetSystemTimeMicros(), false);
}

int64_t DateTime::ToMicros() const
{
   int64_t yearsSince1900 = static_cast<int64_t>(century) * 100 + year - 1900;
   if (yearsSince1900 < INT32_MIN || yearsSince1900 > INT32_MAX) {
      throw InvalidArgumentException();
   }
   struct tm broken;
   memset(&broken, 0, sizeof broken);
   broken.tm_sec = second;
   broken.tm_min = minute + zoneOffsetMinutes;
   broken.tm_hour = hour;
   broken.tm_mday = day;
   broken.tm_mon = month - 1;
   broken.tm_year = static_cast<int>(yearsSince1900);
   broken.tm_isdst = 0;
   // -1 is also the valid instant 1969-12-31T23:59:59Z: only errno tells a failure.
   int savedErrno = errno;
   errno = 0;
   time_t seconds = timegm(&broken);
   bool failed = seconds == static_cast<time_t>(-1) && errno != 0;
   errno = savedErrno;
   // The microseconds must fit the 64-bit count too.
   const int64_t limit = INT64_MAX / kMicrosPerSecond - 1;
   if (failed || seconds > limit || seconds < -limit) {
      throw InvalidArgumentException();
   }
   return static_cast<int64_t>(seconds) * kMicrosPerSecond + millisecond * 1000 + microsecond;
}

std::string DateTime::ToIso8601String() const
{
   std::string text = DateText(*this);
   text += 'T';
   text += TimeText(*this);
   int32_t millis = Clamp(millisecond, 0, 999);
   if (microsecond >= 1000) {
      text += '.';
      AppendThreeDigits(text, millis);
      text += "999";
   } else if (microsecond > 0) {
      text += '.';
      AppendThreeDigits(text, millis);
      AppendTrimmedThreeDigits(text, microsecond);
   } else if (millis != 0) {
      text += '.';
      AppendTrimmedThreeDigits(text, millis);
   }
   text += GetZoneDesignator();
   return text;
}

DateTime DateTime::ParseIso8601(const std::string& text)
{
   return Iso8601Parser(text).Parse();
}

char* DateTime::FormatDatePart(char* buffer, uint32_t size) const
{
   LATTIX_ASSERT(buffer != nullptr && size > 10);
   std::string text = DateText(*this);
   memcpy(buffer, text.c_str(), text.size() + 1);
   return buffer;
}

char* DateTime::FormatTimeMillisPart(char* buffer, uint32_t size) const
{
   if (buffer == nullptr || size <= 12) {
      return buffer;
   }
   std::string text = TimeText(*this);
   text += '.';
   AppendThreeDigits(text, Clamp(millisecond, 0, 999));
   memcpy(buffer, text.c_str(), text.size() + 1);
   return buffer;
}

std::string DateTime::GetZoneDesignator() const
{
   if (zoneOffsetMinutes == 0) {
      return "Z";
   }
   std::string text = zoneOffsetMinutes > 0 ? "-" : "+";
   int32_t offset = zoneOffsetMinutes > 0 ? zoneOffsetMinutes : -zoneOffsetMinutes;
   AppendTwoDigits(text, offset / 60, 14);
   text += ':';
   AppendTwoDigits(text, offset % 60, 59);
   return text;
}

int32_t ComputeWeekday(int32_t fullYear, int32_t month, int32_t day)
{
   int32_t z = month < 3 ? fullYear - 1 : fullYear;
   int32_t sum = 23 * month / 9 + day + 4 + fullYear + z / 4 - z / 100 + z / 400 - (month > 2 ? 2 : 0);
   return sum % 7;
}

std::string FormatDuration(int64_t micros)
{
   const char* sign = "";
   // Unsigned, so that the most negative count has a magnitude too.
   uint64_t value = static_cast<uint64_t>(micros);
   if (micros < 0) {
      sign = "-";
      value = 0 - value;
   }
   unsigned long long hours = value / 3600000000ull;
   unsigned minutes = static_cast<unsigned>(value / 60000000ull % 60);
   unsigned seconds = static_cast<unsigned>(value / 1000000ull % 60);
   unsigned long rest = static_cast<unsigned long>(value % 1000000ull);
   char buffer[64];
   if (rest != 0) {
      snprintf(buffer, sizeof buffer, "%s%02llu:%02u:%02u.%06lu", sign, hours, minutes, seconds, rest);
   } else {
      snprintf(buffer, sizeof buffer, "%s%02llu:%02u:%02u", sign, hours, minutes, seconds);
   }
   return buffer;
}

} // namespace System
} // namespace Lattix
