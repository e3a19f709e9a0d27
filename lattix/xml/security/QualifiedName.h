#pragma once

#include <string>

namespace Lattix {
namespace Xml {
namespace Security {

// An attribute or element name split at its first ':'; no ':' gives an empty prefix.
struct QualifiedName {
   explicit QualifiedName(const std::string& name)
   {
      size_t colon = name.find(':');
      if (colon == std::string::npos) {
         localName = name;
      } else {
         prefix = name.substr(0, colon);
         localName = name.substr(colon + 1);
      }
   }

   std::string prefix;
   std::string localName;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
