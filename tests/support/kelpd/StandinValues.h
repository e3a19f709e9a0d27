#pragma once

#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/types/Type.h"

// Values of the stand-in's objects written from text: a dotted path below a
// property, each data object on the way copied (never changed in place, so a
// reader keeps what it was handed) or made.
namespace KelpdStandin {

// "a.b.c" split at its dots; empty parts are refused (std::invalid_argument).
std::vector<std::string> SplitPath(const std::string& path);

// The value of the type from text: booleans "true"/"false", numbers, strings,
// enumeration names, "Type:id" references, "{}" for a fresh data object.
// std::invalid_argument when the text does not fit the type.
Lattix::Ref<Plexo::Any> ValueFromText(Plexo::Type* type, const std::string& text);

// Replaces top (of type topType) by a copy whose field at the path holds
// value; the path's first part names a field of top. An empty path replaces
// top itself. std::invalid_argument for a path that names no field. Returns
// how many parts of the path lead to where the change shows: the first
// object that had to be made (a host reports a new object whole), else the
// whole path.
size_t SetAtPath(Lattix::Ref<Plexo::Any>& top, Plexo::Type* topType, const std::vector<std::string>& path,
               Plexo::Any* value);

// The type of the field at the path below topType; null for a path that
// names no field.
Plexo::Type* TypeAtPath(Plexo::Type* topType, const std::vector<std::string>& path);

// Gives every unset required field below the value (data objects, arrays of
// them) a plain value: false, 0, "", the first enumeration value, an empty
// array, a data object filled the same way. References and faults stay unset.
void FillRequired(Plexo::Any* value);

// The plain value of the type as FillRequired gives it; null for references,
// faults and values of any type.
Lattix::Ref<Plexo::Any> PlainValueOf(Plexo::Type* type);

} // namespace KelpdStandin
