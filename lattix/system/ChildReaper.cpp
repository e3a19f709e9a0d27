#include "lattix/system/ChildReaper.h"

#include "lattix/posix/ReaperMgr.h"

namespace Lattix {
namespace System {

bool StartChildReaper()
{
   return ReaperMgr::InitializeReaper();
}

} // namespace System
} // namespace Lattix
