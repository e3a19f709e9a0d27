#pragma once

#include "lattix/main/Object.h"

namespace Plexo {

// A protocol through which the served objects are reachable.
class ProtocolAdapter : public Lattix::CommonObject {
protected:
   ~ProtocolAdapter() override = default;
};

} // namespace Plexo
