#pragma once

#include <string>

#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Placement {

// Faults reach placement as type names, dotted from execution
// ("zeb.fault.FileLocked") or bare ("FileLocked"): both name the same type.
// The bare name: the text after the last '.'.
std::string BareFaultTypeName(const std::string& typeName);
// Whether the name, either spelling, names the fault type bareName.
bool IsFaultTypeName(const std::string& typeName, const std::string& bareName);
// The bare type name of the fault; empty for none.
std::string FaultTypeName(const Plexo::MethodFault* fault);

} // namespace Placement
} // namespace Ivex
