#pragma once

#include <cstdint>
#include <sstream>
#include <string>

// Pieces of the policies' dumps.
namespace Ivex {
namespace Policies {

// One member line: indent, name, value.
constexpr const char* kDumpLine = "%1%2 = %3\n";

inline std::string Indent(int32_t indentation)
{
   return std::string(static_cast<size_t>(indentation > 0 ? indentation : 0), ' ');
}

// An object's address, "NULL" for none.
inline std::string AddressText(const void* object)
{
   if (object == nullptr) {
      return "NULL";
   }
   std::ostringstream text;
   text << object;
   return text.str();
}

} // namespace Policies
} // namespace Ivex
