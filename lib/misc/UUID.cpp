#include "lib/misc/UUID.h"

#include <cctype>
#include <cstdio>

#include "lib/misc/Assert.h"
#include "lib/string/Str.h"

bool UUID_FromSpacedString(uint8_t bytes[16], const char* text)
{
   ASSERT(bytes != nullptr && text != nullptr);
   unsigned int values[16];
   int consumed = -1;
   int fields = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x%n", &values[0],
                       &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                       &values[7], &values[8], &values[9], &values[10], &values[11],
                       &values[12], &values[13], &values[14], &values[15], &consumed);
   if (fields != 16 || consumed < 0) {
      return false;
   }
   for (const char* rest = text + consumed; *rest != '\0'; rest++) {
      if (!isspace(static_cast<unsigned char>(*rest))) {
         return false;
      }
   }
   for (int i = 0; i < 16; i++) {
      if (values[i] > 255) {
         return false;
      }
      bytes[i] = static_cast<uint8_t>(values[i]);
   }
   return true;
}

char* UUID_ToString(const char* spacedText, char* buffer, size_t size)
{
   ASSERT(buffer != nullptr);
   uint8_t b[16];
   if (!UUID_FromSpacedString(b, spacedText)) {
      return nullptr;
   }
   int length = Str_Snprintf(buffer, size,
                             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                             b[11], b[12], b[13], b[14], b[15]);
   return length < 0 ? nullptr : buffer;
}

char* UUID_ToSpacedString(const uint8_t bytes[16])
{
   ASSERT(bytes != nullptr);
   const uint8_t* b = bytes;
   return Str_Asprintf(nullptr,
                       "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x "
                       "%02x %02x",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                       b[12], b[13], b[14], b[15]);
}
