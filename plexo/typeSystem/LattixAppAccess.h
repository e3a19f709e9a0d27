#pragma once

#include "plexo/typeSystem/AppAccess.h"

namespace Plexo {

// The type system's view of the framework's application object.
AppAccess& GetLattixAppAccess();

} // namespace Plexo
