#pragma once

#include <string>

#include "agent/interfaces/InventoryObjects.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {
class DsStateChange;
class HostStateChange;
class VmAppStateChange;
class VmHeartbeatStateChange;
class VmStateChange;
} // namespace Notifications

namespace Inventory {

class InventoryManagerImpl;

// The rules that write the state-change records into the inventory. Each
// runs on the inventory's work queue with "InventoryLock" held and answers
// whether the record is published; without an inventory nothing applies.

// vnicResvDec comes in false and is set when the record's NIC reservations
// replace lower ones of the entry.
bool ApplyVmStateChange(Notifications::VmStateChange& change, bool& vnicResvDec);
bool ApplyVmHeartbeatStateChange(Notifications::VmHeartbeatStateChange& change);
bool ApplyVmAppStateChange(Notifications::VmAppStateChange& change);
bool ApplyDsStateChange(Notifications::DsStateChange& change);
bool ApplyHostStateChange(Notifications::HostStateChange& change);

// What the power-state step leaves for the rest of the VM rules.
struct PowerStateOutcome {
   // The record must be published; may come in set.
   bool notify = false;
   // The local power-off was the agent's own.
   bool agentPoweredOff = false;
   // When the step consumed the record: whether it is published.
   bool stop = false;
};

// The power-state step of a VM record; true when the record was consumed
// (outcome.stop then tells whether it is published).
bool ApplyPowerState(InventoryManagerImpl& manager, Notifications::VmStateChange& change, const Lattix::Ref<Vm>& entry,
                     const std::string& reporter, bool existed, bool protChanged, bool protSet,
                     PowerStateOutcome& outcome);
// Gives the record the fault-domain id of the reporting host.
void SavePowerChange(InventoryManagerImpl& manager, Notifications::VmStateChange& change, const std::string& reporter);
// Copies a new fault-domain id of the record into the entry; true when it did.
bool SaveVmFaultDomainId(const Notifications::VmStateChange& change, Vm& entry, std::string& text);
// Whether some network on both the record's and the entry's NIC reservation
// maps has a smaller sum of reservations in the record.
bool VnicReservationDecreased(const Notifications::VmStateChange& change, const Vm& entry);

} // namespace Inventory
} // namespace Ivex
