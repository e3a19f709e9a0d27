#include "agent/notifications/ChangeApplier.h"

#include "agent/inventory/InventoryApply.h"
#include "agent/inventory/hal/HalInstance.h"

namespace Ivex {
namespace Hal {

namespace {

// The inventory's own rules.
class InventoryRulesApplier final : public ChangeApplier {
public:
   bool ApplyVmChange(Notifications::VmStateChange& change, bool& vnicResvDec) override
   {
      return Inventory::ApplyVmStateChange(change, vnicResvDec);
   }
   bool ApplyVmHeartbeatChange(Notifications::VmHeartbeatStateChange& change) override
   {
      return Inventory::ApplyVmHeartbeatStateChange(change);
   }
   bool ApplyVmAppChange(Notifications::VmAppStateChange& change) override
   {
      return Inventory::ApplyVmAppStateChange(change);
   }
   bool ApplyDsChange(Notifications::DsStateChange& change) override { return Inventory::ApplyDsStateChange(change); }
   bool ApplyHostChange(Notifications::HostStateChange& change) override
   {
      return Inventory::ApplyHostStateChange(change);
   }
};

OvoInvtHost::Detail::InstanceSlot<ChangeApplier, InventoryRulesApplier>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<ChangeApplier, InventoryRulesApplier> slot;
   return slot;
}

} // namespace

ChangeApplier& GetChangeApplier()
{
   return Slot().Get();
}

void SetChangeApplier(ChangeApplier* applier)
{
   Slot().Set(applier);
}

} // namespace Hal
} // namespace Ivex
