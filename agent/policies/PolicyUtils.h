#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Zeb {
namespace Event {
class VmEvent;
} // namespace Event
} // namespace Zeb

// Stateless helpers the policies share; each reads the inventory when called.
namespace Ivex {
namespace Policies {

// What GetFtPair found.
enum FtPairResult : int32_t {
   FT_PAIR_FOUND = 0,
   FT_PAIR_NO_PAIR_ID = 1,
   FT_PAIR_NOT_IN_INVENTORY = 2,
   FT_PAIR_NOT_FT = 3,
};

// VM id to the VM's copy; a VM at most once.
using VmSnapshotSet = std::map<std::string, Lattix::Ref<Inventory::Vm>>;

// The FT VM and its pair, both cleared first; FtPairResult.
int32_t GetFtPair(const std::string& vmId, Lattix::Ref<Inventory::Vm>& vm, Lattix::Ref<Inventory::Vm>& pairVm);

// Appends the VMs to place for the VM (the VM, its pair, or the running half
// of an FT pair) and their placement type; false when nothing is to be placed.
bool GetPlacementRequests(const std::string& vmId, std::vector<std::string>& vmIds, Ivex::PlacementType& type);

// The local VMs, not powered off here, that use one of the datastores (by
// key) and whose datastores the local host reaches.
void GetVmsUsingDatastores(const std::set<std::string>& datastoreKeys, VmSnapshotSet& vms);

// Posts "com.quandrel.dw.HA.DaktStorageFailureCleared" with the local VMs
// that use the datastore.
void PostStorageFailureClearedEvent(const std::string& datastoreKey, const std::string& datastoreId);

// Sends a VM event built by a policy: key and chain id 0, created now (local
// time), no user, not a template, tagged with the long-running operation the
// thread runs in (none: empty); stamped by the event manager, given the VM of
// the id, then queued for delivery.
void LogAndPostVmEvent(Zeb::Event::VmEvent& event, const std::string& vmId);

// Issues one request; what it throws goes to onThrown as a framework
// exception.
void Issue(const std::function<void()>& request, const std::function<void(const Lattix::Exception&)>& onThrown);

} // namespace Policies
} // namespace Ivex
