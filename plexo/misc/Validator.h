#pragma once

#include <cstdint>
#include <string>

namespace Plexo {

class Any;

// The check that every string stored into a type-system value is valid UTF-8.
class Validator {
public:
   // Returns when the string may be stored; otherwise logs where it was
   // headed and throws Lattix::InvalidArgumentException "Validation failure".
   // owner is the data object (index: its property's position in the type's
   // property list), the array (index: the element's) or the reference
   // (1 for its id, 2 for its server GUID).
   static void ValidateString(const std::string& value, const Any* owner, int32_t index);

   // For tests: forget the decision read from the configuration.
   static void ResetSwitchForTesting();
};

} // namespace Plexo
