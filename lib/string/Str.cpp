#include "lib/string/Str.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/misc/CodeSet.h"
#include "lib/string/Format.h"

namespace {

[[noreturn]] void BufferTooSmall(int line)
{
   Panic("%s:%d Buffer too small\n", __FILE__, line);
}

} // namespace

int Str_Vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
   ASSERT(buffer != nullptr);
   ASSERT(format != nullptr);
   char* output = buffer;
   int length = Format_Vprintf(&output, size, format, args);
   if (length >= 0 && static_cast<size_t>(length) < size) {
      return length;
   }
   if (size == 0) {
      return -1;
   }
   // After an engine failure fewer bytes may have been stored: cut within what is there.
   buffer[CodeSet_Utf8CutBoundary(buffer, Str_Strnlen(buffer, size - 1))] = '\0';
   return -1;
}

int Str_Snprintf(char* buffer, size_t size, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   int length = Str_Vsnprintf(buffer, size, format, args);
   va_end(args);
   return length;
}

int Str_Sprintf(char* buffer, size_t size, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   int length = Str_Vsnprintf(buffer, size, format, args);
   va_end(args);
   if (length < 0) {
      BufferTooSmall(__LINE__);
   }
   return length;
}

char* Str_Vasprintf(size_t* length, const char* format, va_list args)
{
   ASSERT(format != nullptr);
   char* output = nullptr;
   int result = Format_Vprintf(&output, 0, format, args);
   if (result < 0 || output == nullptr) {
      free(output);
      return nullptr;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(result);
   }
   return output;
}

char* Str_Asprintf(size_t* length, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   char* result = Str_Vasprintf(length, format, args);
   va_end(args);
   return result;
}

char* Str_SafeVasprintf(size_t* length, const char* format, va_list args)
{
   char* result = Str_Vasprintf(length, format, args);
   VERIFY(result != nullptr);
   return result;
}

char* Str_SafeAsprintf(size_t* length, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   char* result = Str_SafeVasprintf(length, format, args);
   va_end(args);
   return result;
}

char* Str_Strcpy(char* destination, const char* source, size_t size)
{
   ASSERT(destination != nullptr);
   ASSERT(source != nullptr);
   size_t length = strlen(source);
   if (length >= size) {
      BufferTooSmall(__LINE__);
   }
   return static_cast<char*>(memcpy(destination, source, length + 1));
}

char* Str_Strcat(char* destination, const char* source, size_t size)
{
   ASSERT(destination != nullptr);
   ASSERT(source != nullptr);
   size_t destinationLength = Str_Strnlen(destination, size);
   size_t sourceLength = strlen(source);
   // The first test also catches a destination without a NUL inside its size.
   if (destinationLength >= size || sourceLength >= size - destinationLength) {
      BufferTooSmall(__LINE__);
   }
   memcpy(destination + destinationLength, source, sourceLength + 1);
   return destination;
}

char* Str_Strncat(char* destination, size_t size, const char* source, size_t n)
{
   ASSERT(destination != nullptr);
   ASSERT(source != nullptr);
   size_t destinationLength = Str_Strnlen(destination, size);
   bool countFits = destinationLength < size && n < size - destinationLength;
   bool sourceFits = destinationLength < size && strlen(source) < size - destinationLength;
   if (!countFits && !sourceFits) {
      BufferTooSmall(__LINE__);
   }
   return strncat(destination, source, n);
}

size_t Str_Strnlen(const char* string, size_t n)
{
   ASSERT(string != nullptr);
   const void* end = memchr(string, '\0', n);
   return end == nullptr ? n : static_cast<size_t>(static_cast<const char*>(end) - string);
}

char* Str_Strnstr(const char* buffer, const char* needle, size_t n)
{
   ASSERT(buffer != nullptr);
   ASSERT(needle != nullptr);
   size_t needleLength = strlen(needle);
   if (needleLength == 0) {
      return const_cast<char*>(buffer);
   }
   size_t range = Str_Strnlen(buffer, n);
   for (size_t start = 0; start + needleLength <= range; start++) {
      if (memcmp(buffer + start, needle, needleLength) == 0) {
         return const_cast<char*>(buffer + start);
      }
   }
   return nullptr;
}

char* Str_ToLower(char* string)
{
   ASSERT(string != nullptr);
   for (char* cursor = string; *cursor != '\0'; cursor++) {
      if (*cursor >= 'A' && *cursor <= 'Z') {
         *cursor = static_cast<char>(*cursor - 'A' + 'a');
      }
   }
   return string;
}

char* Str_ToUpper(char* string)
{
   ASSERT(string != nullptr);
   for (char* cursor = string; *cursor != '\0'; cursor++) {
      if (*cursor >= 'a' && *cursor <= 'z') {
         *cursor = static_cast<char>(*cursor - 'a' + 'A');
      }
   }
   return string;
}
