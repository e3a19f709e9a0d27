#pragma once

#include <cstdint>
#include <string>

#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Placement {

// The value of a placement type name; false for a name that is no value.
bool PlacementTypeFromName(const std::string& name, Ivex::PlacementType& type);
// "VmFailover" … "FtReserveFailover"; empty for a number that is no value.
std::string PlacementTypeName(int32_t type);
// "VmReservation", "FtReserveSecondary", "FtReserveFailover".
bool IsReservationType(int32_t type);

} // namespace Placement
} // namespace Ivex
