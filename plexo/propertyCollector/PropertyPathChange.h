#pragma once

#include <string>

#include "plexo/schema/PlexoCoreSchema/pandl.query.h"

namespace Plexo {

class Any;

// The wire name of a change operation ("add", "remove", "assign",
// "indirectRemove").
const char* GetChangeOpName(Core::PropertyCollector::Change::Op op);

// Applies a change whose path reaches below its property to the property's
// value (not null), in place. Changes that the value's data does not allow
// (an element no selector matches, a value of the wrong type, an operation
// that does not apply there, a link that does not resolve) answer false with
// the reason in error; a path that does not fit the value's schema throws
// the InvalidProperty fault. A change at an array's "length" applies nothing.
bool ApplyPathChange(Any* value, const Core::PropertyCollector::Change* change, bool& changed, std::string& error);

} // namespace Plexo
