#include "lib/unicode/Unicode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/misc/CodeSetConvert.h"
#include "lib/misc/Panic.h"
#include "lib/user/Util.h"

namespace {

constexpr size_t kTerminatorSize = 4;

// A copy of the bytes followed by four zero bytes.
char* CopyBytes(const char* bytes, size_t length)
{
   char* copy =
      static_cast<char*>(Util_MustMalloc(length + kTerminatorSize, -1, __FILE__, __LINE__));
   memcpy(copy, bytes, length);
   memset(copy + length, 0, kTerminatorSize);
   return copy;
}

char* ConvertToUtf8(const void* buffer, size_t length, StringEncoding encoding, int policy)
{
   char* result = nullptr;
   if (!CodeSet_Convert(Unicode_EncodingEnumToName(encoding),
                        static_cast<const char*>(buffer), length, "UTF-8", policy, &result,
                        nullptr)) {
      return nullptr;
   }
   return result;
}

size_t ResolveLength(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   ASSERT(lengthInBytes >= -1);
   return lengthInBytes == -1 ? Unicode_BufferLength(buffer, encoding)
                              : static_cast<size_t>(lengthInBytes);
}

} // namespace

char* Unicode_ImportBuffer(const void* buffer, size_t lengthInBytes, StringEncoding encoding,
                           bool strict)
{
   ASSERT(buffer != nullptr);
   ASSERT(Unicode_EncodingInRange(encoding));
   if (!strict) {
      return ConvertToUtf8(buffer, lengthInBytes, encoding, CSGTG_TRANSLIT);
   }
   switch (encoding) {
   case STRING_ENCODING_UTF8:
   case STRING_ENCODING_US_ASCII: {
      if (!Unicode_ValidateBuffer(buffer, static_cast<ssize_t>(lengthInBytes), encoding)) {
         return nullptr;
      }
      const char* bytes = static_cast<const char*>(buffer);
      return CopyBytes(bytes, strnlen(bytes, lengthInBytes));
   }
   case STRING_ENCODING_UTF16_LE: {
      char* result = nullptr;
      if (!CodeSet_Utf16LeToUtf8(static_cast<const char*>(buffer), lengthInBytes, &result,
                                 nullptr)) {
         return nullptr;
      }
      return result;
   }
   default:
      return ConvertToUtf8(buffer, lengthInBytes, encoding, CSGTG_NORMAL);
   }
}

char* Unicode_AllocWithLength(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   if (buffer == nullptr) {
      ASSERT(lengthInBytes == 0 || lengthInBytes == -1);
      return nullptr;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = ResolveLength(buffer, lengthInBytes, encoding);
   char* result = Unicode_ImportBuffer(buffer, length, encoding, false);
   if (result == nullptr) {
      char* escaped = Unicode_EscapeBuffer(buffer, static_cast<ssize_t>(length), encoding);
      Panic("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
            "Unicode_AllocWithLength", escaped != nullptr ? escaped : "(couldn't escape bytes)",
            Unicode_EncodingEnumToName(encoding));
   }
   return result;
}

bool Unicode_ValidateBuffer(const void* buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   if (buffer == nullptr) {
      ASSERT(lengthInBytes == 0 || lengthInBytes == -1);
      return true;
   }
   ASSERT(lengthInBytes >= -1);
   encoding = Unicode_ResolveEncoding(encoding);
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      return lengthInBytes == -1
                ? CodeSet_IsWellFormedUtf8(static_cast<const char*>(buffer))
                : CodeSet_IsWellFormedUtf8Bytes(static_cast<const unsigned char*>(buffer),
                                                static_cast<size_t>(lengthInBytes));
   case STRING_ENCODING_US_ASCII:
      return Unicode_CheckAscii(buffer, lengthInBytes, encoding);
   default:
      return CodeSet_CheckEncoding(static_cast<const char*>(buffer),
                                   ResolveLength(buffer, lengthInBytes, encoding),
                                   Unicode_EncodingEnumToName(encoding));
   }
}

char* Unicode_ExportWithLength(const char* string, StringEncoding encoding,
                               ssize_t lengthInBytes, size_t* lengthOut)
{
   ASSERT(string != nullptr);
   ASSERT(lengthInBytes >= -1);
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = lengthInBytes == -1 ? strlen(string) : static_cast<size_t>(lengthInBytes);
   char* result = nullptr;
   size_t resultLength = length;
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE:
      if (!CodeSet_Utf8ToUtf16Le(string, length, &result, &resultLength)) {
         return nullptr;
      }
      break;
   case STRING_ENCODING_US_ASCII:
      if (!Unicode_CheckAscii(string, static_cast<ssize_t>(length), encoding)) {
         return nullptr;
      }
      result = CopyBytes(string, length);
      break;
   case STRING_ENCODING_UTF8:
      result = CopyBytes(string, length);
      break;
   default:
      if (!CodeSet_Convert("UTF-8", string, length, Unicode_EncodingEnumToName(encoding),
                           CSGTG_NORMAL, &result, &resultLength)) {
         return nullptr;
      }
      break;
   }
   if (lengthOut != nullptr) {
      *lengthOut = resultLength;
   }
   return result;
}

char* Unicode_Export(const char* string, StringEncoding encoding)
{
   return string == nullptr ? nullptr : Unicode_ExportWithLength(string, encoding, -1, nullptr);
}

bool Unicode_ToCurrentOrErange(const char* string, char** resultOut)
{
   ASSERT(resultOut != nullptr);
   *resultOut = nullptr;
   if (string == nullptr) {
      return true;
   }
   int savedErrno = errno;
   *resultOut = Unicode_ExportWithLength(string, STRING_ENCODING_DEFAULT, -1, nullptr);
   if (*resultOut == nullptr) {
      errno = ERANGE;
      return false;
   }
   errno = savedErrno;
   return true;
}
