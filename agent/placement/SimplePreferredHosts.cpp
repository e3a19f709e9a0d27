/*
 * Settles VMs before the load-based passes, by rules that name one host or rule placement out.
 * SettleByPreemption deals with monitored VMs that have a pre-emptible partner, through
 * HandlePreemptiblePair, and SettleByPreferredHost takes a configured host or the one FindPMemHost
 * derives. A true result from either means the VM has its entry in recommendations or notPlaced,
 * and the caller must not place it again. The shared preemptibleFault links the VMs of a group:
 * once one VM sets it, those after it are not placed.
 */
#include <unordered_set>

#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/SimplePlacementEngine.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"

namespace Ivex {
namespace Placement {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

// Example: if the second of three VMs raises the fault, it is reported with that fault, the third
// gets a plain InsufficientResources without the pair being looked at, and the first keeps what it
// had. The caller must therefore pass the same preemptibleFault for the whole group.
bool SimplePlacementEngine::SettleByPreemption(const std::string& key, const TypeMap& types, NotPlacedList& notPlaced,
                                               Recommendations& recommendations,
                                               Ref<Plexo::MethodFault>& preemptibleFault)
{
   if (preemptibleFault) {
      notPlaced.push_back(MakeNotPlaced(key, types, NewInsufficientResources()));
      return true;
   }
   return Inventory::GetInventoryManager()->IsMonitoredVm(key) &&
          HandlePreemptiblePair(key, types, notPlaced, recommendations, preemptibleFault);
}

// Load figures play no part here. A host counts only if it is compatible and not marked as not
// preferred; if the configured one fails either test, the persistent-memory rule still gets its
// turn.
bool SimplePlacementEngine::SettleByPreferredHost(const Inventory::Vm& vm, const std::string& key,
                                                  const HostIdSet& compatible, const HostIdSet& notPreferred,
                                                  Recommendations& recommendations, bool withPMem)
{
   if (vm.stmVMFailoverPreferredHostId) {
      const std::string& host = *vm.stmVMFailoverPreferredHostId;
      if (notPreferred.count(host) == 0 && compatible.count(host) != 0) {
         recommendations.emplace_back(key, host);
         return true;
      }
   }
   if (withPMem && vm.pmemFailoverEnabled > 0) {
      std::string host;
      if (FindPMemHost(vm, host) && notPreferred.count(host) == 0 && compatible.count(host) != 0) {
         PlaceLog(LOG_VERBOSE, "Recommending preferred host %1 for placement of vm %2", host, vm.id);
         recommendations.emplace_back(key, host);
         return true;
      }
   }
   return false;
}

// Has three outcomes: partner running, the fault is raised and the VM not placed; partner off with
// a known termination host, the VM goes to that host; otherwise false, and the VM takes the
// regular path.
bool SimplePlacementEngine::HandlePreemptiblePair(const std::string& placementKey, const TypeMap& types,
                                                  NotPlacedList& notPlaced, Recommendations& recommendations,
                                                  Ref<Plexo::MethodFault>& preemptibleFault)
{
   // Both outcomes that settle the VM need its type later, in MakeNotPlaced or in
   // BuildRecommendation.
   LATTIX_ASSERT(types.count(placementKey) != 0);
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   const std::string preemptible = inventory->GetPreemptibleVm(placementKey);
   if (preemptible.empty()) {
      PlaceLog(LOG_VERBOSE, "Couldn't find the PE pair for vm: %1 ", placementKey);
      return false;
   }
   Ref<Inventory::Vm> partner;
   if (!inventory->GetVm(preemptible, partner) || !partner) {
      return false;
   }
   Ref<PlacementManagerImpl> manager = GetPlacementManagerImpl();
   if (partner->powerState == Inventory::POWERED_ON) {
      // Once termination of the partner may not be retried, no fault is raised, so the VM is
      // placed although the partner still runs.
      if (!manager->CanRetryTermination(preemptible)) {
         return false;
      }
      // Built here and not by NewInsufficientResources because it carries a message; the same
      // object marks the group and goes into this VM's entry.
      Ref<Plexo::MethodFault> fault(Zeb::Fault::InsufficientResourcesFault::Create());
      fault->SetMessage("HA preemptible VM present");
      preemptibleFault = fault;
      notPlaced.push_back(MakeNotPlaced(placementKey, types, fault));
      PlaceLog(LOG_VERBOSE, "Raising preemptible fault for vm: %1 ", placementKey);
      return true;
   }
   // The partner's host is offered only as long as the VM has no failover attempt behind it; after
   // that the regular passes choose.
   if (!manager->HasNoFailoverAttempts(placementKey)) {
      return false;
   }
   const std::string host = manager->GetTerminationHost(preemptible);
   if (host.empty()) {
      PlaceLog(LOG_VERBOSE, "Fallback to regular SPE workflow for monitoredVm: %1", placementKey);
      return false;
   }
   PlaceLog(LOG_VERBOSE, "Generating recommendation for monitored VMto use preemptible VM's host; vm: %1, host: %2",
            placementKey, host);
   recommendations.emplace_back(placementKey, host);
   return true;
}

// Needs an unambiguous host: first the only one the VM is on, else the only one that reaches its
// PMem datastore. hostId is written only when the result is true.
bool SimplePlacementEngine::FindPMemHost(const Inventory::Vm& vm, std::string& hostId)
{
   LATTIX_ASSERT(vm.pmemFailoverEnabled > 0);
   std::unordered_set<std::string> running;
   vm.CollectHostIds(running);
   // With no host, or more than one, this gives no clear answer, and the datastore decides.
   if (running.size() == 1) {
      hostId = *running.begin();
      PlaceLog(LOG_VERBOSE, "Vm %1 is on host %2, hence preferring this host", vm.id, hostId);
      return true;
   }
   if (!vm.datastoresInUse || vm.datastoresInUse->empty()) {
      PlaceLog(LOG_WARNING, "VM %1 has no datastores in use", vm.id);
      return false;
   }
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   Ref<Inventory::Datastore> pmem;
   for (const auto& entry : *vm.datastoresInUse) {
      Ref<Inventory::Datastore> datastore;
      // Entries without a key object and datastores unknown to the inventory are passed over; the
      // first PMem datastore found ends the search, even if others follow.
      if (entry.first && inventory->GetDatastore(entry.first->GetKey(), datastore) && datastore &&
          datastore->datastoreType == Inventory::DATASTORE_TYPE_PMEM) {
         pmem = datastore;
         break;
      }
   }
   if (!pmem) {
      PlaceLog(LOG_WARNING,
               "PMem failover enabled Vm %1 has %2 running hosts and no PMem datastore. Placement will be done by the "
               "SPE algorithm",
               vm.id, int64_t(running.size()));
      return false;
   }
   // A count of zero is refused as well as a count above one, so the regular passes choose in both
   // cases.
   if (pmem->hosts.size() == 1) {
      hostId = *pmem->hosts.begin();
      PlaceLog(LOG_VERBOSE, "Host %1 has the PMem datastore %2 for vm %3, hence preferring this host", hostId, pmem->id,
               vm.id);
      return true;
   }
   PlaceLog(LOG_ERROR, "PMem datastore %1 is accessible from %2 hosts. Skip preferring hosts", pmem->id,
            int64_t(pmem->hosts.size()));
   return false;
}

} // namespace Placement
} // namespace Ivex
