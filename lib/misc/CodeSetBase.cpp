/*
 * Checks and converts UTF-8, UTF-16LE and UTF-32 without iconv. Two separate readers of UTF-8
 * exist: a table-driven automaton that gives a strict yes or no, and a decoder that returns code
 * points and is more permissive, letting surrogates and some values above U+10FFFF through. The
 * conversions from UTF-8 use the decoder and add whatever further checks their target needs; those
 * to UTF-8 share one append routine. The converters that allocate size their buffer for the worst
 * case first, fill it in one pass, and free it when the input turns out to be bad.
 */
#include "lib/misc/CodeSetConvert.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

namespace {

constexpr size_t kTerminatorSize = 4;

// Byte classes of the well-formedness automaton.
enum ByteClass : uint8_t {
   ASCII = 0,
   CONT_80_8F = 1,
   LEAD_2 = 2,       // C2-DF
   LEAD_3 = 3,       // E1-EC, EE-EF
   LEAD_ED = 4,      // ED: no surrogates
   LEAD_F4 = 5,      // F4: nothing above U+10FFFF
   LEAD_4 = 6,       // F1-F3
   CONT_A0_BF = 7,
   INVALID = 8,      // C0, C1, F5-FF
   CONT_90_9F = 9,
   LEAD_E0 = 10,     // E0: no over-long forms
   LEAD_F0 = 11,     // F0: no over-long forms
};

// The single values E0, ED, F0 and F4 are tested before the range that would otherwise swallow
// them or end in INVALID, so the order of the chain matters. Continuation bytes fall into three
// classes because the second byte after those four leads has a narrower range.
constexpr ByteClass ClassOf(unsigned int byte)
{
   return byte < 0x80   ? ASCII
          : byte < 0x90 ? CONT_80_8F
          : byte < 0xA0 ? CONT_90_9F
          : byte < 0xC0 ? CONT_A0_BF
          : byte < 0xC2 ? INVALID
          : byte < 0xE0 ? LEAD_2
          : byte == 0xE0 ? LEAD_E0
          : byte == 0xED ? LEAD_ED
          : byte < 0xF0 ? LEAD_3
          : byte == 0xF0 ? LEAD_F0
          : byte < 0xF4 ? LEAD_4
          : byte == 0xF4 ? LEAD_F4
                         : INVALID;
}

// Filled by a constexpr constructor, so the lookup table is a compile-time constant and needs no
// initialisation at run time.
struct ByteClassTable {
   uint8_t classes[256];
   constexpr ByteClassTable() : classes()
   {
      for (unsigned int byte = 0; byte < 256; byte++) {
         classes[byte] = ClassOf(byte);
      }
   }
};

constexpr ByteClassTable kByteClasses;

// States: 0 accept, 1 reject, then what the rest of the sequence must look like.
enum State : uint8_t {
   // These values index the rows of kTransitions, so the numbering and the row order have to
   // change together.
   ACCEPT = 0,
   REJECT = 1,
   NEED_1 = 2,
   NEED_2 = 3,
   AFTER_E0 = 4,  // A0-BF, then 1
   AFTER_ED = 5,  // 80-9F, then 1
   NEED_3 = 6,
   AFTER_F0 = 7,  // 90-BF, then 2
   AFTER_F4 = 8,  // 80-8F, then 2
};

constexpr uint8_t R = REJECT;

// One row of 16 classes per state (classes 12-15 unused).
constexpr uint8_t kTransitions[9][16] = {
   // ASCII 80-8F  C2-DF   E1-EF   ED        F4        F1-F3   A0-BF   inval 90-9F   E0        F0
   {ACCEPT, R, NEED_1, NEED_2, AFTER_ED, AFTER_F4, NEED_3, R, R, R, AFTER_E0, AFTER_F0, R, R, R, R},
   {R, R, R, R, R, R, R, R, R, R, R, R, R, R, R, R},
   {R, ACCEPT, R, R, R, R, R, ACCEPT, R, ACCEPT, R, R, R, R, R, R},
   {R, NEED_1, R, R, R, R, R, NEED_1, R, NEED_1, R, R, R, R, R, R},
   {R, R, R, R, R, R, R, NEED_1, R, R, R, R, R, R, R, R},
   {R, NEED_1, R, R, R, R, R, R, R, NEED_1, R, R, R, R, R, R},
   {R, NEED_2, R, R, R, R, R, NEED_2, R, NEED_2, R, R, R, R, R, R},
   {R, R, R, R, R, R, R, NEED_2, R, NEED_2, R, R, R, R, R, R},
   {R, NEED_2, R, R, R, R, R, R, R, R, R, R, R, R, R, R},
};

// The REJECT row leads only back to REJECT, so an error cannot be undone by later bytes.
uint8_t Step(uint8_t state, unsigned char byte)
{
   return kTransitions[state][kByteClasses.classes[byte]];
}

bool IsSurrogate(uint32_t value)
{
   return value >= 0xD800 && value <= 0xDFFF;
}

// Writes 1-4 bytes; the caller guarantees the room.
char* AppendUtf8(char* out, uint32_t codePoint)
{
   if (codePoint < 0x80) {
      *out++ = static_cast<char>(codePoint);
   } else if (codePoint < 0x800) {
      *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
      *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
   } else if (codePoint < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
      *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
   } else {
      *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
      *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
   }
   return out;
}

// Must agree with the branches of AppendUtf8, since CodeSet_Utf32ToUtf8Step relies on it to
// reserve the room that AppendUtf8 then fills.
size_t Utf8Length(uint32_t codePoint)
{
   return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

// Hands out a buffer of `length` bytes plus the four-byte terminator.
void HandOut(char* buffer, size_t length, char** resultOut, size_t* lengthOut)
{
   // The buffer must have been allocated with kTerminatorSize bytes beyond the text.
   memset(buffer + length, 0, kTerminatorSize);
   *resultOut = buffer;
   if (lengthOut != nullptr) {
      *lengthOut = length;
   }
}

} // namespace

bool CodeSet_IsWellFormedUtf8Bytes(const unsigned char* bytes, size_t count)
{
   uint8_t state = ACCEPT;
   // E0 80 80 fails at its second byte: E0 leads to AFTER_E0, where only A0-BF is accepted.
   for (size_t i = 0; i < count && state != REJECT; i++) {
      state = Step(state, bytes[i]);
   }
   // A sequence cut off at the end leaves one of the waiting states, which is not ACCEPT, so
   // truncated text fails too. An empty input passes.
   return state == ACCEPT;
}

bool CodeSet_IsWellFormedUtf8(const char* string)
{
   ASSERT(string != nullptr);
   return CodeSet_IsWellFormedUtf8Bytes(reinterpret_cast<const unsigned char*>(string),
                                        strlen(string));
}

// The lead byte fixes the length and supplies the top bits, and each continuation byte adds six
// more. The output is written only on success, so callers must look at the returned length before
// using the code point.
int CodeSet_DecodeUtf8Char(const unsigned char* position, const unsigned char* end,
                           uint32_t* codePointOut)
{
   ASSERT(position < end);
   unsigned char lead = *position;
   if (lead < 0x80) {
      if (codePointOut != nullptr) {
         *codePointOut = lead;
      }
      return 1;
   }
   int length;
   uint32_t value;
   // C0 and C1 are left out because they could only start over-long forms of ASCII.
   if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
   } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
   } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
   } else {
      return 0;
   }
   // Tested before the loop, so that a truncated character does not cause a read past the end.
   if (end - position < length) {
      return 0;
   }
   for (int i = 1; i < length; i++) {
      unsigned char next = position[i];
      if ((next & 0xC0) != 0x80) {
         return 0;
      }
      value = (value << 6) | (next & 0x3F);
   }
   // The limit is 0x800 for three bytes and 0x10000 for four, the smallest values that need that
   // length. E0 9F BF decodes to 0x7FF and is refused. For two bytes it is only 64, but there the
   // lead C2 already guarantees at least 0x80.
   if (value < (1u << (5 * length - 4))) {
      return 0;  // over-long form
   }
   if (codePointOut != nullptr) {
      *codePointOut = value;
   }
   return length;
}

// Counts code points, not visible characters: a letter followed by a combining accent counts as
// two.
int CodeSet_CountCodePoints(const char* string)
{
   ASSERT(string != nullptr);
   const unsigned char* position = reinterpret_cast<const unsigned char*>(string);
   const unsigned char* end = position + strlen(string);
   int count = 0;
   while (position < end) {
      int length = CodeSet_DecodeUtf8Char(position, end, nullptr);
      if (length == 0) {
         return -1;
      }
      position += length;
      count++;
   }
   return count;
}

bool CodeSet_Utf16LeToUtf8(const char* units, size_t size, char** resultOut, size_t* lengthOut)
{
   ASSERT(resultOut != nullptr);
   // Half a unit cannot be converted, so an odd size is an ordinary failure, reported before the
   // pointer is checked.
   if (size % 2 != 0) {
      return false;
   }
   ASSERT(units != nullptr || size == 0);
   const unsigned char* bytes = reinterpret_cast<const unsigned char*>(units);
   size_t count = size / 2;
   // Each unit gives at most three bytes; a pair (two units) gives four.
   char* buffer = static_cast<char*>(malloc(count * 3 + kTerminatorSize));
   if (buffer == nullptr) {
      return false;
   }
   char* out = buffer;
   for (size_t i = 0; i < count; i++) {
      // Built byte by byte, so neither the alignment of the input nor the byte order of the
      // machine matters.
      uint32_t unit = bytes[2 * i] | (bytes[2 * i + 1] << 8);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
         // A high surrogate as the last unit has no partner; reading on would pass the end of the
         // input.
         if (i + 1 == count) {
            free(buffer);
            return false;
         }
         uint32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
         if (low < 0xDC00 || low > 0xDFFF) {
            free(buffer);
            return false;
         }
         // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
         unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
         // Steps over the low half, which has been used up here.
         i++;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
         // Low surrogates are consumed together with their high half, so one met here stands
         // alone.
         free(buffer);
         return false;
      }
      out = AppendUtf8(out, unit);
   }
   HandOut(buffer, static_cast<size_t>(out - buffer), resultOut, lengthOut);
   return true;
}

bool CodeSet_Utf8ToUtf16Le(const char* text, size_t size, char** resultOut, size_t* lengthOut)
{
   ASSERT(resultOut != nullptr);
   ASSERT(text != nullptr || size == 0);
   // Every byte gives at most one unit; a four-byte character gives two.
   char* buffer = static_cast<char*>(malloc(size * 2 + kTerminatorSize));
   if (buffer == nullptr) {
      return false;
   }
   const unsigned char* position = reinterpret_cast<const unsigned char*>(text);
   const unsigned char* end = position + size;
   unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
   auto putUnit = [&out](uint32_t unit) {
      *out++ = static_cast<unsigned char>(unit & 0xFF);
      *out++ = static_cast<unsigned char>(unit >> 8);
   };
   while (position < end) {
      uint32_t codePoint;
      int length = CodeSet_DecodeUtf8Char(position, end, &codePoint);
      // The decoder lets surrogates and values up to 0x13FFFF pass, but UTF-16 can represent
      // neither as a character. The length comes first because the code point is not set when
      // decoding fails.
      if (length == 0 || IsSurrogate(codePoint) || codePoint > 0x10FFFF) {
         free(buffer);
         return false;
      }
      position += length;
      if (codePoint < 0x10000) {
         putUnit(codePoint);
      } else {
         // 0xD7C0 is 0xD800 minus 0x40, which takes off the 0x10000 offset in the same addition:
         // 0x1F600 >> 10 is 0x7D and gives D83D, and the low ten bits 0x200 give DE00.
         putUnit(0xD7C0 + (codePoint >> 10));
         putUnit(0xDC00 | (codePoint & 0x3FF));
      }
   }
   HandOut(buffer, static_cast<size_t>(reinterpret_cast<char*>(out) - buffer), resultOut,
           lengthOut);
   return true;
}

bool CodeSet_Utf8ToUtf32(const char* string, uint32_t** resultOut)
{
   ASSERT(resultOut != nullptr);
   *resultOut = nullptr;
   if (string == nullptr) {
      return true;
   }
   size_t size = strlen(string);
   // One entry per byte is the most that can be needed, as a character takes at least one byte;
   // the extra entry holds the closing 0.
   uint32_t* array = static_cast<uint32_t*>(
      Util_MustMalloc((size + 1) * sizeof(uint32_t), -1, __FILE__, __LINE__));
   const unsigned char* position = reinterpret_cast<const unsigned char*>(string);
   const unsigned char* end = position + size;
   size_t count = 0;
   while (position < end) {
      // Surrogates and values above U+10FFFF that the decoder accepts end up in the array
      // unchanged.
      int length = CodeSet_DecodeUtf8Char(position, end, &array[count]);
      if (length == 0) {
         free(array);
         return false;
      }
      position += length;
      count++;
   }
   array[count] = 0;
   *resultOut = array;
   return true;
}

int CodeSet_Utf32ToUtf8Step(const uint32_t** source, const uint32_t* sourceEnd, char** target,
                            const char* targetEnd, bool lenient)
{
   const uint32_t* in = *source;
   char* out = *target;
   int result = CODESET_STEP_OK;
   while (in < sourceEnd) {
      uint32_t value = *in;
      if (IsSurrogate(value) && !lenient) {
         result = CODESET_STEP_SOURCE_ILLEGAL;
         break;
      }
      bool illegal = value > 0x10FFFF;
      // Replacing a value does not stop the loop. The result stays illegal even if the rest is
      // good, unless the target runs out later, which then takes its place.
      if (illegal) {
         value = 0xFFFD;
      }
      // Tested before anything is written, so the target never ends in part of a character and the
      // source position stays on the one that did not fit.
      if (static_cast<size_t>(targetEnd - out) < Utf8Length(value)) {
         result = CODESET_STEP_TARGET_EXHAUSTED;
         break;
      }
      out = AppendUtf8(out, value);
      in++;
      if (illegal) {
         result = CODESET_STEP_SOURCE_ILLEGAL;
      }
   }
   *source = in;
   *target = out;
   return result;
}

bool CodeSet_Utf32ToUtf8(const uint32_t* codePoints, char** resultOut)
{
   ASSERT(resultOut != nullptr);
   *resultOut = nullptr;
   if (codePoints == nullptr) {
      return true;
   }
   size_t count = 0;
   while (codePoints[count] != 0) {
      count++;
   }
   // Four bytes is the longest form, so the step below cannot run out of room.
   size_t room = count * 4;
   char* buffer = static_cast<char*>(Util_MustMalloc(room + 1, -1, __FILE__, __LINE__));
   const uint32_t* in = codePoints;
   char* out = buffer;
   // Lenient mode lets surrogates through, which matches what CodeSet_Utf8ToUtf32 accepts. A value
   // above U+10FFFF still fails the whole conversion, although the step has written a replacement
   // for it.
   if (CodeSet_Utf32ToUtf8Step(&in, codePoints + count, &out, buffer + room, true) !=
       CODESET_STEP_OK) {
      free(buffer);
      return false;
   }
   *out = '\0';
   *resultOut = buffer;
   return true;
}
