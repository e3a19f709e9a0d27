#include "agent/placement/PlacementEngine.h"

using Lattix::Ref;

namespace Ivex {
namespace Placement {

void PlacementEngineImpl::SetUpdateCallback(const UpdateCallback& callback) { updateCallback = callback; }

int32_t PlacementEngineImpl::GetEngineId() { return engineId; }

void PlacementEngineImpl::SetEngineId(int32_t id) { engineId = id; }

bool PlacementEngineImpl::IsRemoteOnly() { return false; }

void PlacementEngineImpl::NotifyPlacementUpdate(const Ref<Ivex::PlacementUpdate>& update)
{
   if (updateCallback) {
      updateCallback(engineId, update);
   }
}

bool PlacementEngineImpl::PlaceVms(const Ref<PlacementRequestInfo>&) { return false; }

} // namespace Placement
} // namespace Ivex
