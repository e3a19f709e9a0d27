/*
 * Converts placement types to and from their names through one table indexed by the enum's numeric
 * value.
 */
#include "agent/interfaces/PlacementTypes.h"

namespace Ivex {
namespace Placement {

namespace {

// Order matters: each index is cast to PlacementType, and IsReservationType relies on reservations
// starting at index 2.
const char* const kTypeNames[] = {"VmFailover", "FtRestartSecondary", "VmReservation", "FtReserveSecondary",
                                  "FtReserveFailover"};
constexpr int32_t kTypeCount = 5;

} // namespace

bool PlacementTypeFromName(const std::string& name, Ivex::PlacementType& type)
{
   for (int32_t value = 0; value < kTypeCount; ++value) {
      if (name == kTypeNames[value]) {
         type = static_cast<Ivex::PlacementType>(value);
         return true;
      }
   }
   // An unknown name leaves the caller's type unchanged.
   return false;
}

std::string PlacementTypeName(int32_t type)
{
   if (type < 0 || type >= kTypeCount) {
      return std::string();
   }
   return kTypeNames[type];
}

bool IsReservationType(int32_t type)
{
   return type >= 2 && type < kTypeCount;
}

} // namespace Placement
} // namespace Ivex
