#pragma once

#include <cstdint>
#include <string>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/placement/PlacementEngine.h"
#include "agent/interfaces/PlacementRequestInfo.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Placement {

class PlacementDataSource;

// Between the placement manager and the engines: at most one request at an
// engine, later entries merged into the request that waits.
class PlacementService : public virtual Lattix::Object {
public:
   // Always true.
   virtual bool ReceivePlacementUpdate(int32_t requestId, const Lattix::Ref<Ivex::PlacementUpdate>& update) = 0;
   // The request becomes the pending one (a pending one is dropped).
   virtual bool SetPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) = 0;
   // False when no request is pending.
   virtual bool AppendPlacementRequestEntries(
      const Lattix::Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>>& entries) = 0;
   virtual Lattix::Ref<Ivex::PlacementRequest> GetPlacementRequest() = 0;
   virtual void Initialize(const Lattix::Ref<PlacementDataSource>& dataSource) = 0;
   virtual void CompletePlacementRequest(const Lattix::Ref<Ivex::PlacementUpdate>& update) = 0;
   // The remote engine while the management server is heard, else the simple one.
   virtual Lattix::Ref<PlacementEngine> GetPlacementEngine() = 0;
   virtual void RecordHeartBeat() = 0;
   virtual void FallBackToSimpleEngine(const std::string& reason) = 0;
   virtual void FailOverToSimpleEngine(const Lattix::Ref<PlacementRequestInfo>& info) = 0;
   // The VM's id, or for an FT secondary being restarted or reserved its primary's path.
   virtual std::string GetPlacementKey(const Inventory::Vm& vm, const TypeMap& types) = 0;

protected:
   virtual ~PlacementService() = default;
};

} // namespace Placement
} // namespace Ivex
