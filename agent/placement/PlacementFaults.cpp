#include "agent/placement/PlacementFaults.h"

namespace Ivex {
namespace Placement {

std::string BareFaultTypeName(const std::string& typeName)
{
   const size_t dot = typeName.rfind('.');
   return dot == std::string::npos ? typeName : typeName.substr(dot + 1);
}

bool IsFaultTypeName(const std::string& typeName, const std::string& bareName)
{
   return !bareName.empty() && BareFaultTypeName(typeName) == bareName;
}

std::string FaultTypeName(const Plexo::MethodFault* fault)
{
   if (fault == nullptr) {
      return std::string();
   }
   return BareFaultTypeName(fault->GetType()->GetName());
}

} // namespace Placement
} // namespace Ivex
