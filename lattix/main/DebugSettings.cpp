#include "lattix/main/DebugSettings.h"

namespace Lattix {
namespace Service {

DebugSettings& GetDebugSettings()
{
   // Never destroyed: backtraces may be printed while static destructors run.
   static DebugSettings* settings = new DebugSettings;
   return *settings;
}

} // namespace Service
} // namespace Lattix
