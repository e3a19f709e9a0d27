#pragma once

namespace Ivex {
namespace Notifications {
class DsStateChange;
class HostStateChange;
class VmAppStateChange;
class VmHeartbeatStateChange;
class VmStateChange;
} // namespace Notifications

namespace Hal {

// The monitors' rules for applying a state-change record to the agent's
// inventory; the records' Apply and ApplyEx call it. Each operation runs on
// the inventory's work queue with "InventoryLock" held, may adjust the
// record, and answers whether the inventory changed.
class ChangeApplier {
public:
   virtual ~ChangeApplier() = default;

   // vnicResvDec comes in false and is set when the change lowered the VM's
   // virtual NIC reservations.
   virtual bool ApplyVmChange(Notifications::VmStateChange& change, bool& vnicResvDec) = 0;
   virtual bool ApplyVmHeartbeatChange(Notifications::VmHeartbeatStateChange& change) = 0;
   virtual bool ApplyVmAppChange(Notifications::VmAppStateChange& change) = 0;
   virtual bool ApplyDsChange(Notifications::DsStateChange& change) = 0;
   virtual bool ApplyHostChange(Notifications::HostStateChange& change) = 0;

};

// The installed rules; by default the inventory's own (nothing applies
// without an inventory).
ChangeApplier& GetChangeApplier();
// Null restores the default. The applier must outlive every use of it.
void SetChangeApplier(ChangeApplier* applier);

} // namespace Hal
} // namespace Ivex
