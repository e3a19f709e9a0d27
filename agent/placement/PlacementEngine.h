#pragma once

#include <cstdint>
#include <functional>

#include "agent/interfaces/PlacementRequestInfo.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Placement {

// An engine takes one prepared request and reports one placement update back
// to the placement service.
class PlacementEngine : public virtual Lattix::Object {
public:
   using UpdateCallback = std::function<bool(int32_t engineId, const Lattix::Ref<Ivex::PlacementUpdate>& update)>;

   virtual bool SendPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) = 0;
   virtual void SetUpdateCallback(const UpdateCallback& callback) = 0;
   virtual int32_t GetEngineId() = 0;
   virtual void SetEngineId(int32_t engineId) = 0;
   virtual bool IsRemoteOnly() = 0;
   // Calls the callback with (engine id, update) when one is set.
   virtual void NotifyPlacementUpdate(const Lattix::Ref<Ivex::PlacementUpdate>& update) = 0;
   virtual bool PlaceVms(const Lattix::Ref<PlacementRequestInfo>& info) = 0;
   virtual void ProcessPlacementUpdate(const Lattix::Ref<Ivex::PlacementUpdate>& update) = 0;

protected:
   virtual ~PlacementEngine() = default;
};

// What both engines share: the callback and the engine id.
class PlacementEngineImpl : public Lattix::ObjectImpl, public PlacementEngine {
public:
   void SetUpdateCallback(const UpdateCallback& callback) override;
   int32_t GetEngineId() override;
   void SetEngineId(int32_t engineId) override;
   bool IsRemoteOnly() override;
   void NotifyPlacementUpdate(const Lattix::Ref<Ivex::PlacementUpdate>& update) override;
   bool PlaceVms(const Lattix::Ref<PlacementRequestInfo>& info) override;

private:
   UpdateCallback updateCallback;
   int32_t engineId = -1;
};

} // namespace Placement
} // namespace Ivex
