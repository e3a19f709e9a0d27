#include "agent/inventory/hal/ChangeApplier.h"

#include "agent/inventory/hal/HalInstance.h"

namespace Ivex {
namespace Hal {

namespace {

// Without a host agent no monitor reports, and no record changes the inventory.
class NeverConnectedApplier final : public ChangeApplier {
public:
   bool ApplyVmChange(Notifications::VmStateChange&, bool& vnicResvDec) override
   {
      vnicResvDec = false;
      return false;
   }
   bool ApplyVmHeartbeatChange(Notifications::VmHeartbeatStateChange&) override { return false; }
   bool ApplyVmAppChange(Notifications::VmAppStateChange&) override { return false; }
   bool ApplyDsChange(Notifications::DsStateChange&) override { return false; }
   bool ApplyHostChange(Notifications::HostStateChange&) override { return false; }
};

OvoInvtHost::Detail::InstanceSlot<ChangeApplier, NeverConnectedApplier>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<ChangeApplier, NeverConnectedApplier> slot;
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
