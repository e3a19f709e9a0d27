#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Plexo {

class MoRef;

// How a property path changed, as the journal records it. ADD, REMOVE and
// ASSIGN are the real changes; the others describe what the journal knows.
enum PropertyChangeOp : int32_t {
   PROPERTY_CHANGE_DERIVED = -1,  // derives from a change elsewhere (an array's length)
   PROPERTY_CHANGE_ADD = 0,
   PROPERTY_CHANGE_REMOVE = 1,
   PROPERTY_CHANGE_ASSIGN = 2,
   PROPERTY_CHANGE_INDIRECT = 3,  // may have changed: read it again
   PROPERTY_CHANGE_CHILD = 4,     // some path below changed
   PROPERTY_CHANGE_EMPTY = 5,     // no change
};

// "DERIVED_CHANGE", "ADD", "REMOVE", "ASSIGN", "INDIRECT_CHANGE", "CHILD",
// "EMPTY"; any other value is fatal.
const char* GetPropertyChangeOpName(int32_t op);

inline bool IsRealPropertyChange(int32_t op)
{
   return op == PROPERTY_CHANGE_ADD || op == PROPERTY_CHANGE_REMOVE || op == PROPERTY_CHANGE_ASSIGN;
}

// Told by a property journal that a watched object changed or went away.
// Called with the journal's mutex held: an implementation only notes the
// object and returns, and never calls back into the journal.
class ChangeListener : public virtual Lattix::Object {
public:
   virtual void NotifyChange(MoRef* object, bool destroyed) = 0;
};

} // namespace Plexo
