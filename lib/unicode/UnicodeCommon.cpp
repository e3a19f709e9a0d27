#include "lib/unicode/Unicode.h"

#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/misc/CodeSetConvert.h"
#include "lib/misc/Escape.h"
#include "lib/user/Util.h"

namespace {

size_t UnitSize(StringEncoding encoding)
{
   if (encoding >= STRING_ENCODING_UTF16_LE && encoding <= STRING_ENCODING_UTF16_XE) {
      return 2;
   }
   if (encoding >= STRING_ENCODING_UTF32_LE && encoding <= STRING_ENCODING_UTF32_XE) {
      return 4;
   }
   return 1;
}

struct EscapeSet {
   bool escaped[256];
   constexpr EscapeSet() : escaped()
   {
      for (int byte = 0; byte < 256; byte++) {
         escaped[byte] = byte < 0x20 || byte == '\\' || byte >= 0x7F;
      }
   }
};

constexpr EscapeSet kPrintable;

} // namespace

size_t Unicode_BufferLength(const void* buffer, StringEncoding encoding)
{
   ASSERT(buffer != nullptr);
   size_t unitSize = UnitSize(Unicode_ResolveEncoding(encoding));
   const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
   size_t length = 0;
   static const unsigned char kZeroUnit[4] = {};
   while (memcmp(bytes + length, kZeroUnit, unitSize) != 0) {
      length += unitSize;
   }
   return length;
}

size_t Unicode_Utf16Length(const uint16_t* units)
{
   ASSERT(units != nullptr);
   size_t length = 0;
   while (units[length] != 0) {
      length++;
   }
   return length;
}

bool Unicode_CheckAscii(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   if (Unicode_ResolveEncoding(encoding) != STRING_ENCODING_US_ASCII) {
      return true;
   }
   ASSERT(buffer != nullptr && lengthInBytes >= -1);
   const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
   size_t length = lengthInBytes == -1 ? strlen(static_cast<const char*>(buffer))
                                       : static_cast<size_t>(lengthInBytes);
   for (size_t i = 0; i < length; i++) {
      if (bytes[i] >= 0x80) {
         return false;
      }
   }
   return true;
}

char* Unicode_EscapeBuffer(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   ASSERT(lengthInBytes >= -1);
   size_t length = lengthInBytes == -1 ? Unicode_BufferLength(buffer, encoding)
                                       : static_cast<size_t>(lengthInBytes);
   return Escape_DoString("\\x", kPrintable.escaped, buffer, length, nullptr);
}

char* Unicode_Dup(const char* string)
{
   return string == nullptr ? nullptr : Util_MustStrdup(string, -1, __FILE__, __LINE__);
}

bool Unicode_IsUtf8(const char* string)
{
   return CodeSet_IsWellFormedUtf8(string);
}

size_t Unicode_ByteLength(const char* string)
{
   ASSERT(string != nullptr);
   return strlen(string);
}

UnicodeIndex Unicode_CodePointCount(const char* string)
{
   return CodeSet_CountCodePoints(string);
}
