#include "lib/unicode/Unicode.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/Assert.h"
#include "lib/misc/CodeSetConvert.h"
#include "lib/misc/Panic.h"
#include "lib/string/Str.h"
#include "lib/unicode/UnicodeCaseFold.h"
#include "lib/user/Util.h"

namespace {

// A string as code points, freed with the object.
class CodePoints {
public:
   CodePoints(const char* string, const char* operation)
   {
      ASSERT(string != nullptr);
      if (!CodeSet_Utf8ToUtf32(string, &points)) {
         Panic("%s: invalid UTF8 string @ %p\n", operation, static_cast<const void*>(string));
      }
      while (points[count] != 0) {
         count++;
      }
   }
   ~CodePoints() { free(points); }
   CodePoints(const CodePoints&) = delete;
   CodePoints& operator=(const CodePoints&) = delete;

   uint32_t* points = nullptr;
   UnicodeIndex count = 0;
};

struct Range {
   UnicodeIndex start;
   UnicodeIndex length;
};

// A start of -1 or beyond the end is an empty range at the end; a length of -1 or reaching
// beyond the end takes the rest.
Range Clamp(UnicodeIndex count, UnicodeIndex start, UnicodeIndex length)
{
   ASSERT(start >= -1 && length >= -1);
   if (start == -1 || start > count) {
      start = count;
   }
   if (length == -1 || length > count - start) {
      length = count - start;
   }
   return {start, length};
}

bool MatchesAt(const uint32_t* haystack, const uint32_t* needle, UnicodeIndex length)
{
   return memcmp(haystack, needle, static_cast<size_t>(length) * sizeof(uint32_t)) == 0;
}

UnicodeIndex FindInRange(const char* string, UnicodeIndex start, UnicodeIndex length,
                         const char* find, UnicodeIndex findStart, UnicodeIndex findLength,
                         bool last, const char* operation)
{
   CodePoints haystack(string, operation);
   CodePoints needle(find, operation);
   Range range = Clamp(haystack.count, start, length);
   Range wanted = Clamp(needle.count, findStart, findLength);
   if (wanted.length > range.length) {
      return -1;
   }
   const uint32_t* pattern = needle.points + wanted.start;
   UnicodeIndex lastStart = range.start + range.length - wanted.length;
   if (last) {
      for (UnicodeIndex at = lastStart; at >= range.start; at--) {
         if (MatchesAt(haystack.points + at, pattern, wanted.length)) {
            return at;
         }
      }
   } else {
      for (UnicodeIndex at = range.start; at <= lastStart; at++) {
         if (MatchesAt(haystack.points + at, pattern, wanted.length)) {
            return at;
         }
      }
   }
   return -1;
}

// The code point at the unit, pairing a high surrogate with the low one after it.
uint32_t CodePointAt(const uint16_t* units, size_t index)
{
   uint32_t unit = units[index];
   if (unit >= 0xD800 && unit <= 0xDBFF && units[index + 1] >= 0xDC00 &&
       units[index + 1] <= 0xDFFF) {
      return 0x10000 + ((unit - 0xD800) << 10) + (units[index + 1] - 0xDC00);
   }
   return unit;
}

char* RangeOrWhole(const char* string, UnicodeIndex start, UnicodeIndex length)
{
   if (start == 0 && length == -1) {
      return Util_MustStrdup(string, -1, __FILE__, __LINE__);
   }
   return Unicode_Substr(string, start, length);
}

} // namespace

char* Unicode_Substr(const char* string, UnicodeIndex start, UnicodeIndex length)
{
   CodePoints text(string, "Unicode_Substr");
   Range range = Clamp(text.count, start, length);
   text.points[range.start + range.length] = 0;
   char* result = nullptr;
   // Well-formed input always converts back.
   VERIFY(CodeSet_Utf32ToUtf8(text.points + range.start, &result));
   return result;
}

UnicodeIndex Unicode_FindSubstrInRange(const char* string, UnicodeIndex start,
                                       UnicodeIndex length, const char* find,
                                       UnicodeIndex findStart, UnicodeIndex findLength)
{
   return FindInRange(string, start, length, find, findStart, findLength, false,
                      "Unicode_FindSubstrInRange");
}

UnicodeIndex Unicode_FindLastSubstrInRange(const char* string, UnicodeIndex start,
                                           UnicodeIndex length, const char* find,
                                           UnicodeIndex findStart, UnicodeIndex findLength)
{
   return FindInRange(string, start, length, find, findStart, findLength, true,
                      "Unicode_FindLastSubstrInRange");
}

char* Unicode_ReplaceRange(const char* destination, UnicodeIndex destinationStart,
                           UnicodeIndex destinationLength, const char* source,
                           UnicodeIndex sourceStart, UnicodeIndex sourceLength)
{
   ASSERT(destinationStart >= 0 && destinationLength >= -1);
   char* head = Unicode_Substr(destination, 0, destinationStart);
   char* middle = Unicode_Substr(source, sourceStart, sourceLength);
   char* tail = destinationLength == -1
                   ? Util_MustStrdup("", -1, __FILE__, __LINE__)
                   : Unicode_Substr(destination, destinationStart + destinationLength, -1);
   char* result = Unicode_Join(head, middle, tail, nullptr);
   free(head);
   free(middle);
   free(tail);
   return result;
}

char* Unicode_Join(const char* first, ...)
{
   if (first == nullptr) {
      return nullptr;
   }
   std::string joined(first);
   va_list args;
   va_start(args, first);
   for (const char* next = va_arg(args, const char*); next != nullptr;
        next = va_arg(args, const char*)) {
      joined += next;
   }
   va_end(args);
   return Util_MustStrdup(joined.c_str(), -1, __FILE__, __LINE__);
}

char* Unicode_FormatNew(const char* format, ...)
{
   va_list args;
   va_start(args, format);
   char* result = Str_Vasprintf(nullptr, format, args);
   va_end(args);
   return result;
}

int Unicode_CompareRanges(const char* string1, UnicodeIndex start1, UnicodeIndex length1,
                          const char* string2, UnicodeIndex start2, UnicodeIndex length2,
                          bool ignoreCase)
{
   char* range1 = RangeOrWhole(string1, start1, length1);
   char* range2 = RangeOrWhole(string2, start2, length2);
   char* units1 = Unicode_ExportWithLength(range1, STRING_ENCODING_UTF16_LE, -1, nullptr);
   char* units2 = Unicode_ExportWithLength(range2, STRING_ENCODING_UTF16_LE, -1, nullptr);
   free(range1);
   free(range2);
   int result = -1;
   if (units1 != nullptr && units2 != nullptr) {
      // The exports are little-endian units; this host is little-endian as well.
      const uint16_t* side1 = reinterpret_cast<const uint16_t*>(units1);
      const uint16_t* side2 = reinterpret_cast<const uint16_t*>(units2);
      size_t index = 0;
      for (;; index++) {
         uint16_t unit1 = ignoreCase ? UnicodeSimpleCaseFold(side1[index]) : side1[index];
         uint16_t unit2 = ignoreCase ? UnicodeSimpleCaseFold(side2[index]) : side2[index];
         if (unit1 != unit2 || unit1 == 0) {
            break;
         }
      }
      uint32_t point1 = CodePointAt(side1, index);
      uint32_t point2 = CodePointAt(side2, index);
      // Folded values decide under ignoreCase, so that the order agrees with the equality.
      if (ignoreCase) {
         point1 = point1 < 0x10000 ? UnicodeSimpleCaseFold(static_cast<uint16_t>(point1)) : point1;
         point2 = point2 < 0x10000 ? UnicodeSimpleCaseFold(static_cast<uint16_t>(point2)) : point2;
      }
      result = point1 == point2 ? 0 : point1 < point2 ? -1 : 1;
   }
   free(units1);
   free(units2);
   return result;
}
