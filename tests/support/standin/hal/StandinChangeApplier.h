#pragma once

#include <vector>

#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Ref.h"
#include "tests/support/standin/hal/FakeHost.h"

// The stand-in's rules for applying state-change records to the process's
// inventory manager (with "InventoryLock" held, as the records' Apply is
// called), each answering whether the inventory changed:
// - VM: a removal takes the VM off the reporting host (the change's host, else
//   the local host); any other change adds the VM when unknown, puts it on the
//   reporting host under the change's moId, and sets its power state (and, for
//   the local host, its local power state), its protection flags and the
//   fields the change carries. An unknown power state in a change that names
//   no host and no moId (the cluster's protection marks) leaves the power
//   state of a VM that a live host holds: that host reports it. Its maps
//   (datastores in use, distributed-switch map, NIC reservations) replace the VM's when present (a present switch
//   or reservation field without a map clears the VM's) and their content
//   differs; a missing and an empty map hold the same. pwrStateReason and
//   unProtectReq have no field in the VM: they stay on the record for its
//   listeners.
// - Datastore: 0 and 1 take it off the reporting host, 2 adds it there (a
//   disabled datastore is not added here), 2 and 9 set its accessibility to
//   the reporter and its Lodex type; 3 to 8 always pass; any other type
//   changes nothing.
// - Host: a removal removes the host; else the host record is made or
//   updated with the fields the change carries; its switch, network and
//   physical NIC maps replace the host's when present and different.
// - VM heartbeat and application state: the VM's fields; an unknown VM is not
//   changed.
// A VM's NIC reservations are lowered when a network on both the old and the
// new reservation map has a smaller sum of reservations in the new one; a
// network that is gone does not count.
namespace OvoStandin {
namespace Hal {

class StandinChangeApplier final : public Ivex::Hal::ChangeApplier {
public:
   bool ApplyVmChange(Ivex::Notifications::VmStateChange& change, bool& vnicResvDec) override;
   bool ApplyVmHeartbeatChange(Ivex::Notifications::VmHeartbeatStateChange& change) override;
   bool ApplyVmAppChange(Ivex::Notifications::VmAppStateChange& change) override;
   bool ApplyDsChange(Ivex::Notifications::DsStateChange& change) override;
   bool ApplyHostChange(Ivex::Notifications::HostStateChange& change) override;
};

// The process's one applier.
StandinChangeApplier& GetStandinChangeApplier();

// The records a monitor report becomes for the local host: datastore changes
// 2, 1 and 9 (type 1, network file) and VM changes with moId, power state
// and local power (pwrLocalHost), or removal.
void ToStateChanges(const MonitorReport& report,
                    std::vector<Lattix::Ref<Ivex::Notifications::VmStateChange>>& vms,
                    std::vector<Lattix::Ref<Ivex::Notifications::DsStateChange>>& datastores);
// A report sink that queues those records on the process's inventory manager,
// the datastores first, as the monitors do; a complete report's host
// summary becomes a change of the local host (maintenance mode, version,
// limits and hardware).
ReportSink QueueOnInventory();

} // namespace Hal
} // namespace OvoStandin
