#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

// The changes of one object's paths, path to change op, in property-path
// order: what a provider collects under its write lock and what a journal's
// GetChanges fills.
class PropertyChangeMap : public std::map<std::string, int32_t, PropertyPathLess> {
public:
   // Merges one change: nothing when an ancestor is present (its change
   // covers the path); a new path replaces the entries below it; ADD then
   // REMOVE cancel out, ADD then anything else stays ADD, REMOVE then ADD
   // is ASSIGN, otherwise the new op wins. Malformed text throws the
   // InvalidProperty fault and changes nothing.
   void Apply(const std::string& path, int32_t op);
};

} // namespace Plexo
