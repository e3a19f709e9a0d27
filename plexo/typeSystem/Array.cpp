#include "plexo/typeSystem/Array.h"

#include "plexo/misc/Validator.h"

namespace Plexo {

namespace Detail {

void ValidateArrayString(const std::string& value, const Any* array, int32_t index)
{
   Validator::ValidateString(value, array, index);
}

} // namespace Detail
} // namespace Plexo
