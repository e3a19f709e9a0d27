#include "agent/placement/PlacementManagerImpl.h"

#include "lib/featureStateSwitch/FeatureState.h"

namespace Ivex {
namespace Placement {

// An absent switch counts as on.
bool PlacementManagerImpl::PreemptibleVmsEnabled()
{
   FeatureState_Init();
   const uint8_t* state = FeatureState_Lookup("PreemptibleVMs");
   return state == nullptr || *state != 0;
}

} // namespace Placement
} // namespace Ivex
