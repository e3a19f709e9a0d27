#include "lib/misc/CodeSet.h"

namespace {

bool IsContinuation(unsigned char byte)
{
   return (byte & 0xC0) == 0x80;
}

// The byte count a lead byte announces; 0 for a byte that cannot start a character.
size_t LeadLength(unsigned char byte)
{
   if ((byte & 0xE0) == 0xC0) {
      return 2;
   }
   if ((byte & 0xF0) == 0xE0) {
      return 3;
   }
   if ((byte & 0xF8) == 0xF0) {
      return 4;
   }
   return 0;
}

} // namespace

size_t CodeSet_Utf8CutBoundary(const char* bytes, size_t offset)
{
   if (offset == 0) {
      return 0;
   }
   const unsigned char* text = reinterpret_cast<const unsigned char*>(bytes);
   size_t start = offset - 1;
   while (start > 0 && offset - start < 4 && IsContinuation(text[start])) {
      start--;
   }
   if (text[start] < 0x80) {
      return offset;
   }
   // Not valid UTF-8 (stray continuation bytes, 11111xxx): cut before the damaged run.
   return LeadLength(text[start]) == offset - start ? offset : start;
}
