#include "plexo/typeSystem/Array.h"

#include "lattix/main/Exception.h"
#include "plexo/misc/Validator.h"

namespace Plexo {

namespace Detail {

void ValidateArrayString(const std::string& value, const Any* array, int32_t index)
{
   Validator::ValidateString(value, array, index);
}

bool ElementEquals(const Lattix::System::DateTime& a, const Lattix::System::DateTime& b)
{
   try {
      return a.ToMicros() == b.ToMicros();
   } catch (const Lattix::Exception&) {
      // Outside the range of time stamps: field by field.
      return ValueEquals(a, b);
   }
}

} // namespace Detail
} // namespace Plexo
