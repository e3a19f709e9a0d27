#include "lib/misc/Escape.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/Assert.h"
#include "lib/misc/DynBuf.h"

namespace {

// Terminates and hands out the buffer, or releases it when any step ran out of memory.
char* Finish(DynBuf* buffer, bool ok, size_t* outputSize)
{
   if (ok && DynBuf_Append(buffer, "", 1) && DynBuf_Trim(buffer)) {
      if (outputSize != nullptr) {
         *outputSize = buffer->size - 1;
      }
      return static_cast<char*>(DynBuf_Detach(buffer));
   }
   DynBuf_Destroy(buffer);
   return nullptr;
}

int HexValue(unsigned char character)
{
   if (character >= '0' && character <= '9') {
      return character - '0';
   }
   if (character >= 'a' && character <= 'f') {
      return character - 'a' + 10;
   }
   if (character >= 'A' && character <= 'F') {
      return character - 'A' + 10;
   }
   return -1;
}

} // namespace

char* Escape_DoString(const char* escape, const bool* escapeSet, const void* input,
                      size_t inputSize, size_t* outputSize)
{
   ASSERT(escape != nullptr);
   size_t escapeLength = strlen(escape);
   ASSERT(escapeLength > 0);
   ASSERT(escapeSet != nullptr);
   ASSERT(escapeSet[static_cast<unsigned char>(escape[0])]);
   ASSERT(input != nullptr || inputSize == 0);

   static const char kDigits[] = "0123456789ABCDEF";
   const unsigned char* bytes = static_cast<const unsigned char*>(input);
   DynBuf buffer;
   DynBuf_Init(&buffer);
   bool ok = true;
   size_t runStart = 0;
   for (size_t index = 0; index < inputSize && ok; index++) {
      if (!escapeSet[bytes[index]]) {
         continue;
      }
      char hex[2] = {kDigits[bytes[index] >> 4], kDigits[bytes[index] & 0xF]};
      ok = DynBuf_Append(&buffer, bytes + runStart, index - runStart) &&
           DynBuf_Append(&buffer, escape, escapeLength) && DynBuf_Append(&buffer, hex, 2);
      runStart = index + 1;
   }
   ok = ok && DynBuf_Append(&buffer, bytes + runStart, inputSize - runStart);
   return Finish(&buffer, ok, outputSize);
}

char* Escape_Do(char escape, const bool* escapeSet, const void* input, size_t inputSize,
                size_t* outputSize)
{
   const char escapeString[2] = {escape, '\0'};
   return Escape_DoString(escapeString, escapeSet, input, inputSize, outputSize);
}

char* Escape_Undo(char escape, const void* input, size_t inputSize, size_t* outputSize)
{
   ASSERT(input != nullptr || inputSize == 0);
   const unsigned char* bytes = static_cast<const unsigned char*>(input);
   DynBuf buffer;
   DynBuf_Init(&buffer);
   bool ok = true;
   size_t runStart = 0;
   enum { Plain, AfterEscape, AfterFirstDigit } state = Plain;
   int firstDigit = 0;
   for (size_t index = 0; index < inputSize && ok; index++) {
      unsigned char character = bytes[index];
      int digit = HexValue(character);
      switch (state) {
      case Plain:
         if (character == static_cast<unsigned char>(escape)) {
            state = AfterEscape;
         }
         break;
      case AfterEscape:
         // A byte that breaks the sequence stays plain text and starts nothing new.
         state = digit < 0 ? Plain : AfterFirstDigit;
         firstDigit = digit;
         break;
      case AfterFirstDigit:
         if (digit >= 0) {
            char decoded = static_cast<char>(firstDigit * 16 + digit);
            ok = DynBuf_Append(&buffer, bytes + runStart, index - 2 - runStart) &&
                 DynBuf_Append(&buffer, &decoded, 1);
            runStart = index + 1;
         }
         state = Plain;
         break;
      }
   }
   ok = ok && DynBuf_Append(&buffer, bytes + runStart, inputSize - runStart);
   return Finish(&buffer, ok, outputSize);
}
