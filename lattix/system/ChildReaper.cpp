#include "lattix/system/ChildReaper.h"

namespace Lattix {
namespace System {

// No reaper yet: child processes are waited for by whoever starts them.
bool StartChildReaper()
{
   return true;
}

} // namespace System
} // namespace Lattix
