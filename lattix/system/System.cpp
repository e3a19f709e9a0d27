#include "lattix/system/System.h"

#include <stdlib.h>

#include <cstdint>

#include "lattix/main/Exception.h"

namespace Lattix {
namespace System {

namespace {

constexpr const char* DEFAULT_LOG_DIRECTORY = "/var/log/quandrel/";

// Length of the UTF-8 sequence that starts with this byte; 0 when none does.
int SequenceLength(uint8_t lead)
{
   if (lead < 0x80) {
      return 1;
   }
   if (lead >= 0xC2 && lead <= 0xDF) {
      return 2;
   }
   if (lead >= 0xE0 && lead <= 0xEF) {
      return 3;
   }
   if (lead >= 0xF0 && lead <= 0xF4) {
      return 4;
   }
   return 0;
}

} // namespace

std::string GetDefaultLogPath(const std::string& name)
{
   return DEFAULT_LOG_DIRECTORY + name;
}

std::string GetRealPath(const std::string& path)
{
   char* resolved = realpath(path.c_str(), nullptr);
   if (resolved == nullptr) {
      throw SystemException();
   }
   std::string text(resolved);
   free(resolved);
   return text;
}

bool IsValidUtf8(const std::string& text)
{
   const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
   size_t length = text.size();
   for (size_t i = 0; i < length;) {
      int sequence = SequenceLength(bytes[i]);
      if (sequence == 0 || i + sequence > length) {
         return false;
      }
      for (int k = 1; k < sequence; ++k) {
         if ((bytes[i + k] & 0xC0) != 0x80) {
            return false;
         }
      }
      // Overlong forms, surrogates and code points above U+10FFFF.
      if ((bytes[i] == 0xE0 && bytes[i + 1] < 0xA0) || (bytes[i] == 0xED && bytes[i + 1] > 0x9F) ||
          (bytes[i] == 0xF0 && bytes[i + 1] < 0x90) || (bytes[i] == 0xF4 && bytes[i + 1] > 0x8F)) {
         return false;
      }
      i += sequence;
   }
   return true;
}

} // namespace System
} // namespace Lattix
