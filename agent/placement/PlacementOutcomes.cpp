/*
 * Turns the results of an evaluation pass into record changes and events. Recommended VMs become
 * pending executions or go to the reservation manager, while unplaced VMs get a new status, either
 * for another try or for a wait. Records are read and changed under requestLock.
 * HandleNotPlacedVms asks DecideNotPlacedState about a VM's next status, then passes newly seen
 * shortages to PostResourceEvents through a work item. That method takes the lock only for short
 * spans, so events are posted without it.
 */
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementFaults.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/placement/PreemptibleFaultHandler.h"
#include "agent/placement/RecordRepository.h"
#include "agent/interfaces/EventManager.h"
#include "common/WorkItem.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/Any.h"

using Lattix::Ref;
using namespace Lattix::Service;

namespace Ivex {
namespace Placement {

namespace {

constexpr int32_t kMinResourceTimeoutSeconds = 60;
// Compared with the whole fault message, so the code that raises the fault has to use exactly this
// text.
const char* const kPreemptibleFaultMessage = "HA preemptible VM present";

// Compares type objects by address, so an event of a derived type does not match. A null event
// gives false, which lets a VM without an earlier event get its first one.
bool IsEventOfType(const Ref<Zeb::Event::Event>& event, Plexo::Type* type)
{
   return event != nullptr && event->GetType() == type;
}

// The resource event for a VM that waits for capacity; the host only when known.
Ref<Zeb::Event::VmEvent> MakeResourceEvent(const std::string& vmId, const FaultWithHostInfo& info)
{
   Ref<Zeb::Event::NotEnoughResourcesToStartVmEvent> event =
      MakeVmEvent<Zeb::Event::NotEnoughResourcesToStartVmEvent>(vmId);
   event->SetReason(FaultTypeName(info.fault.Get()));
   if (!info.host.empty()) {
      Ref<Zeb::Event::HostEventArgument> host(Zeb::Event::HostEventArgument::Create());
      host->SetName("");
      host->SetHost(Ivex::MakeHostMoRef(info.host).Get());
      event->SetHost(host.Get());
   }
   return Ref<Zeb::Event::VmEvent>(event.Get());
}

} // namespace

// The arrays are parallel: position i of the VMs, types and hosts describes one placement, and the
// host number is an index into hostIndex. Entries are erased in place when they are dropped or
// handled as reservations, so afterwards the caller's recommendation holds just what is left to
// execute. The result is true when at least one entry is left.
bool PlacementManagerImpl::ApplyRecommendation(const Ref<Ivex::SimpleHostRecommendation>& recommendation,
                                               ReservationResults& results)
{
   if (recommendation == nullptr) {
      return false;
   }
   // Both names of the local host are fetched before requestLock is taken, which keeps these
   // lookups out of the locked section.
   const std::string localHostKey = Inventory::GetInventoryManager()->GetLocalHostKey();
   std::string localHostId;
   Cluster::GetClusterManager()->GetHostId(localHostId);

   YoxMutex::ScopedLock guard(requestLock.Get());
   Plexo::Array<std::string>* vms = recommendation->GetVms();
   Plexo::Array<std::string>* types = recommendation->GetTypes();
   Plexo::Array<int32_t>* hosts = recommendation->GetRecommendedHosts();
   Plexo::Array<std::string>* hostIndex = recommendation->GetHostIndex();
   const int32_t vmCount = vms != nullptr ? vms->GetLength() : 0;
   const int32_t typeCount = types != nullptr ? types->GetLength() : 0;
   const int32_t hostCount = hosts != nullptr ? hosts->GetLength() : 0;
   const int32_t indexCount = hostIndex != nullptr ? hostIndex->GetLength() : 0;
   // Entries beyond the shortest array cannot be read whole.
   const int32_t usable = std::min({vmCount, typeCount, hostCount});
   for (int32_t extra = usable; extra < vmCount; ++extra) {
      PlaceLog(LOG_ERROR, "Dropping recommendation for vm %1: entry %2 has no type or host", vms->GetAt(extra), extra);
   }
   // Runs from the back so that erasing does not shift positions still to be visited. With 5 VMs,
   // 4 types and 3 hosts, position 4 loses its VM and position 3 its VM and type, leaving three of
   // each. A null array counts as length 0, so it is never touched and the other arrays are
   // emptied.
   for (int32_t extra = std::max({vmCount, typeCount, hostCount}) - 1; extra >= usable; --extra) {
      if (extra < vmCount) {
         vms->EraseAt(extra);
      }
      if (extra < typeCount) {
         types->EraseAt(extra);
      }
      if (extra < hostCount) {
         hosts->EraseAt(extra);
      }
   }

   int32_t entry = 0;
   // The length is read again on each pass because entries are erased inside the loop. Types and
   // hosts cannot be null here: either being null would have emptied the VMs above.
   while (entry < (vms != nullptr ? vms->GetLength() : 0)) {
      const std::string vmId = vms->GetAt(entry);
      const std::string typeName = types->GetAt(entry);
      const int32_t hostNumber = hosts->GetAt(entry);
      Ivex::PlacementType type;
      const bool known = PlacementTypeFromName(typeName, type);
      // A null hostIndex has indexCount 0, so every host number is rejected before the index is
      // read.
      if (!known || hostNumber < 0 || hostNumber >= indexCount) {
         PlaceLog(LOG_ERROR, "Dropping recommendation for vm %1: type %2, host index %3", vmId, typeName, hostNumber);
         // Erasing the same position from all three arrays keeps them aligned. The next entry
         // slides into this position, so entry is not advanced.
         vms->EraseAt(entry);
         types->EraseAt(entry);
         hosts->EraseAt(entry);
         continue;
      }
      std::string host = hostIndex->GetAt(hostNumber);
      if (host == localHostId) {
         host = localHostKey;
      }
      // Reservations are completed here and then leave both the recommendation and the repository;
      // they never become pending executions.
      if (reservationManager != nullptr && reservationManager->IsDaktReservationType(static_cast<int32_t>(type))) {
         reservationManager->ProcessRecommendation(vmId, host, typeName, results);
         // The record may have changed type (a failover of the same VM) while the engine worked.
         if (!recordRepository->RemoveVmIfType(static_cast<int32_t>(type), vmId)) {
            PlaceLog(LOG_ERROR, "No %1 record of vm %2 to remove after its reservation", typeName, vmId);
         }
         vms->EraseAt(entry);
         types->EraseAt(entry);
         hosts->EraseAt(entry);
         continue;
      }
      if (recordRepository->AddPendingExecution(vmId, host, typeName)) {
         PlaceLog(LOG_TRIVIA, "Vm = %1, Host = %2, type = %3", vmId, host, typeName);
      } else {
         PlaceLog(LOG_WARNING, "Cannot set pending action for %1, VM might have been removed", vmId);
      }
      // The entry stays in the recommendation whether or not its record took the pending
      // execution.
      ++entry;
   }
   const int32_t left = vms != nullptr ? vms->GetLength() : 0;
   PlaceLog(LOG_INFO, "%1 Vms have been updated", left);
   return left > 0;
}

// The order of the checks matters. Reservation types go to their own manager before any fault is
// examined, a running VM is dropped before a new status is considered, and a VM with a pending
// execution is normally left alone. What remains gets its status from DecideNotPlacedState.
void PlacementManagerImpl::HandleNotPlacedVms(const Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>>& notPlaced,
                                              ReservationResults& results)
{
   Ref<Inventory::InventoryManager> inventory(Inventory::GetInventoryManager());
   const bool partitioned = inventory->HasPartitionedHost();
   std::map<std::string, std::pair<Ref<Inventory::Vm>, Ref<Inventory::Vm>>> pairs;
   inventory->GetFtVmPairs(pairs);
   const bool preemptibleEnabled = PreemptibleVmsEnabled();

   std::vector<std::string> preemptible;
   {
      // This scope ends before the pre-emptible VMs are handled, so that handler is called without
      // requestLock.
      YoxMutex::ScopedLock guard(requestLock.Get());
      Dakt::DaktVmReservationManager::VmIdSet removed;
      ResourceFaults resourceFaults;
      const int32_t count = notPlaced != nullptr ? notPlaced->GetLength() : 0;
      for (int32_t index = 0; index < count; ++index) {
         Ivex::NotPlacedVmInfo* entry = notPlaced->GetAt(index);
         const std::string& vmId = entry->GetVm();
         // The two faults have separate uses: this one decides the VM's next status, while
         // eventFault supplies the reason in the posted event.
         Ref<Plexo::MethodFault> fault(entry->GetFault());
         Ref<Plexo::MethodFault> eventFault(entry->GetEventFault());
         Ref<FaultWithHostInfo> faultInfo(
            new FaultWithHostInfo(eventFault, entry->IsSetHost() ? entry->GetHost() : std::string()));
         PlaceLog(LOG_VERBOSE, "Vm %1 failed placement with fault %2", vmId, Plexo::AnyArg(fault.Get()));

         if (reservationManager != nullptr && reservationManager->IsDaktReservationTypeName(entry->GetPlacementType())) {
            Ref<Inventory::Vm> vm;
            Ref<Inventory::Vm> pairVm;
            // A VM that is not in a fault tolerance pair is passed on with both references null.
            auto pair = pairs.find(vmId);
            if (pair != pairs.end()) {
               vm = pair->second.first;
               pairVm = pair->second.second;
            }
            reservationManager->ProcessFailedReservation(vmId, entry->GetPlacementType(), fault, partitioned, vm,
                                                         pairVm, removed, results);
            continue;
         }
         // The cast gives null for a null fault, so an entry without a fault continues to the
         // checks below.
         if (dynamic_cast<Zeb::Fault::InvalidPowerState*>(fault.Get()) != nullptr) {
            PlaceLog(LOG_VERBOSE, "Vm %1 is already running", vmId);
            removed.insert(vmId);
            continue;
         }
         // There is no continue here: the VM is noted for the pre-emptible handler and still gets
         // its next status below.
         if (preemptibleEnabled && fault != nullptr && !fault->GetMessage().empty() &&
             fault->GetMessage() == kPreemptibleFaultMessage) {
            PlaceLog(LOG_VERBOSE, "Got pre-emptible fault for VM %1", vmId);
            preemptible.push_back(vmId);
         }
         // A pending execution shields the record from this result, except when the entry reports
         // WaitingForDependencies; then the status is decided anew.
         if (recordRepository->HasPendingExecution(vmId) && entry->GetVmStatus() != "WaitingForDependencies") {
            PlaceLog(LOG_VERBOSE, "Vm %1 has pending execution", vmId);
            continue;
         }
         int32_t newState = RecordRepository::AwaitingRrc;
         bool waitsForResources = false;
         if (!DecideNotPlacedState(vmId, fault, newState, waitsForResources)) {
            continue;
         }
         if (!recordRepository->SetStatus(vmId, newState)) {
            continue;
         }
         PlaceLog(LOG_VERBOSE, "Reset the placement status of vm %1 to %2, %3 (%4)", vmId, newState,
                  FaultTypeName(fault.Get()), FaultTypeName(eventFault.Get()));
         // The mark keeps a repeated shortage from being handed on again: if three passes fail
         // while it stands, only the first adds the VM to resourceFaults.
         if (waitsForResources && !recordRepository->IsFaultRecorded(vmId)) {
            resourceFaults[vmId] = faultInfo;
            recordRepository->MarkFaultRecorded(vmId);
         }
      }
      recordRepository->RemoveVms(removed);
      if (!resourceFaults.empty()) {
         Ref<PlacementManagerImpl> self(this);
         // PostResourceEvents takes requestLock itself, so it is scheduled rather than called
         // under the lock. The captured reference keeps this manager alive until the work item is
         // done, and the map is captured by copy because the local one goes out of scope.
         ScheduleWorkItem([self, resourceFaults]() { self->PostResourceEvents(resourceFaults); });
      }
   }
   if (!preemptible.empty()) {
      preemptibleFaultHandler->HandlePreemptibleFault(preemptible);
   }
}

// Expects requestLock to be held, as HandleNotPlacedVms does. waitsForResources is only ever set
// to true here, so the caller must start it at false. After a false result the outputs must not be
// applied.
bool PlacementManagerImpl::DecideNotPlacedState(const std::string& vmId, const Ref<Plexo::MethodFault>& fault,
                                                int32_t& newState, bool& waitsForResources)
{
   int32_t status = 0;
   int32_t type = 0;
   if (!recordRepository->GetStatusAndType(vmId, status, type)) {
      return false;
   }
   newState = RecordRepository::AwaitingRrc;
   bool resetTimeout = false;
   // The fault type counts only while the record is in BeingPlaced; in another status the VM goes
   // back to ToBePlaced whatever the fault.
   if (status != RecordRepository::BeingPlaced) {
      newState = RecordRepository::ToBePlaced;
      resetTimeout = true;
   } else if (dynamic_cast<Zeb::Fault::InvalidState*>(fault.Get()) != nullptr &&
              dynamic_cast<Zeb::Fault::NoActiveHostInCluster*>(fault.Get()) == nullptr) {
      // NoActiveHostInCluster is left out of this branch so that it is treated as a shortage and
      // enters the timed wait below.
      newState = RecordRepository::ToBePlaced;
      resetTimeout = true;
   } else if (dynamic_cast<Zeb::Fault::CannotAccessVmConfig*>(fault.Get()) != nullptr) {
      newState = RecordRepository::AwaitingLodexVmChg;
      resetTimeout = true;
   }
   // Zero means that no wait is running, so the next shortage starts a full period.
   if (resetTimeout && !recordRepository->SetResourceTimeout(vmId, 0)) {
      PlaceLog(LOG_ERROR, "Failed to reset insufficient resource retry timeout for vm %1", vmId);
      return false;
   }
   int64_t timeout = 0;
   if (!recordRepository->GetResourceTimeout(vmId, timeout)) {
      PlaceLog(LOG_ERROR, "Failed to get insufficient resource retry timeout for vm %1", vmId);
      return false;
   }
   const int64_t now = NowMicros();
   if (newState != RecordRepository::AwaitingRrc) {
      return true;
   }
   waitsForResources = true;
   // An earlier shortage has set a deadline. With 60 seconds set at time T, a failure at T+59 s is
   // retried, and one at T+60 s leaves the VM in AwaitingRrc. The expired deadline is kept, so
   // further shortages go straight to AwaitingRrc until it is reset.
   if (timeout != 0) {
      if (now < timeout) {
         newState = RecordRepository::ToBePlaced;
         PlaceLog(LOG_VERBOSE,
                  "Retrying placement for vm %1 as insufficient resource timeout hasn't hit (times out at %2)", vmId,
                  timeout);
      } else {
         PlaceLog(LOG_VERBOSE, "Moving the vm %1 to awaiting resource state", vmId);
      }
      return true;
   }
   int32_t seconds = kMinResourceTimeoutSeconds;
   // With a zero readiness flag the configured value is not consulted and the minimum applies.
   // Otherwise 30 is raised to 60 and 300 stays 300.
   if (dataSource->GetReadinessFlag() != 0) {
      seconds = std::max(dataSource->GetRestartPriorityTimeout(vmId), kMinResourceTimeoutSeconds);
   }
   // Widening to 64 bits comes before the multiplication: 3600 seconds are 3,600,000,000
   // microseconds, more than int32_t can hold.
   if (!recordRepository->SetResourceTimeout(vmId, now + int64_t{seconds} * kMicrosPerSecond)) {
      PlaceLog(LOG_ERROR, "Failed to set insufficient resource retry timeout for vm %1", vmId);
      return false;
   }
   newState = RecordRepository::ToBePlaced;
   PlaceLog(LOG_VERBOSE, "Setting insufficient resource timeout to %1 seconds and retrying placement for vm %2",
            seconds, vmId);
   return true;
}

// Handles each VM on its own, so a skipped one does not stop the rest. An event is left out when
// the VM's last recorded resource event has the same type.
void PlacementManagerImpl::PostResourceEvents(const ResourceFaults& faults)
{
   Ref<Inventory::InventoryManager> inventory(Inventory::GetInventoryManager());
   for (const auto& item : faults) {
      const std::string& vmId = item.first;
      const FaultWithHostInfo& info = *item.second;
      Ref<Inventory::Vm> vm;
      if (!inventory->GetVm(vmId, vm) || vm == nullptr) {
         PlaceLog(LOG_VERBOSE, "Vm %1 is no longer in the inventory", vmId);
         continue;
      }
      const std::string typeName = FaultTypeName(info.fault.Get());
      if (IsFaultTypeName(typeName, "NotFound")) {
         PlaceLog(LOG_WARNING, "Skipping Vm %1 (%2)", vmId, typeName);
         continue;
      }
      Ref<Zeb::Event::VmEvent> event;
      // Nothing is posted under a secondary's id. Lack of a host for a secondary is reported on
      // its primary, in the FtRestartSecondary case below.
      if (vm->ftRole == Inventory::FT_SECONDARY) {
         continue;
      }
      if (vm->ftRole == Inventory::FT_PRIMARY) {
         int32_t status = 0;
         int32_t type = 0;
         bool partnerPending = false;
         Ref<Zeb::Event::Event> last;
         {
            // Copies what the decision needs, then frees the lock before any event is built or
            // posted.
            YoxMutex::ScopedLock guard(requestLock.Get());
            if (!recordRepository->GetStatusAndType(vmId, status, type)) {
               continue;
            }
            partnerPending = vm->ftPair.has_value() && recordRepository->HasPendingExecution(*vm->ftPair);
            last = recordRepository->GetLastResourceEvent(vmId);
         }
         // In this case the primary's record is about starting its secondary, so the event speaks
         // of a compatible host rather than of resources for the primary.
         if (PlacementTypeName(type) == "FtRestartSecondary") {
            if (!IsEventOfType(last, Zeb::Event::VmNoCompatibleHostForSecondaryEvent::GetStaticType())) {
               event = MakeVmEvent<Zeb::Event::VmNoCompatibleHostForSecondaryEvent>(vmId);
               PlaceLog(LOG_VERBOSE, "Post no compatible host event to DW for primary Vm %1", vmId);
            } else {
               PlaceLog(LOG_TRIVIA, "Already issued VmNoCompatibleHostForSecondaryEvent for %1 - skipping", vmId);
            }
         } else if (!partnerPending) {
            // Reached only when the partner has no pending execution; otherwise event stays null
            // and nothing is posted.
            if (!IsEventOfType(last, Zeb::Event::NotEnoughResourcesToStartVmEvent::GetStaticType())) {
               event = MakeResourceEvent(vmId, info);
               PlaceLog(LOG_VERBOSE, "Post resource request event to DW for Vm %1 (%2)", vmId, typeName);
            } else {
               PlaceLog(LOG_TRIVIA, "Already issued NotEnoughResourcesToStartVmEvent for %1 - skipping", vmId);
            }
         }
      } else {
         Ref<Zeb::Event::Event> last;
         {
            YoxMutex::ScopedLock guard(requestLock.Get());
            last = recordRepository->GetLastResourceEvent(vm->GetId());
         }
         if (!IsEventOfType(last, Zeb::Event::NotEnoughResourcesToStartVmEvent::GetStaticType())) {
            event = MakeResourceEvent(vmId, info);
            PlaceLog(LOG_VERBOSE, "Post resource request event to DW for Vm %1 (reason=%2)", vmId, typeName);
         } else {
            PlaceLog(LOG_TRIVIA, "Already issued NotEnoughResourcesToStartVmEvent for %1 - skipping", vmId);
         }
      }
      if (event == nullptr) {
         continue;
      }
      Ivex::GetEventManager()->PostEvent(event.Get());
      YoxMutex::ScopedLock guard(requestLock.Get());
      // Only the latest event is kept. For a primary that alternates between the two event types,
      // each change of type therefore posts again, while repeats of one type stay silent.
      recordRepository->SetLastResourceEvent(vmId, Ref<Zeb::Event::Event>(event.Get()));
   }
}

} // namespace Placement
} // namespace Ivex
