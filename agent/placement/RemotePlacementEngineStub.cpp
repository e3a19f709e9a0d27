/*
 * Places VMs through an engine that answers later, and makes sure one path finishes each request.
 * PlaceVms turns the request into its wire form, stores it as the outstanding one and publishes
 * it, which also starts a timeout. The answer arrives in ProcessPlacementUpdate, which translates
 * VM ids back to placement keys and hands the result to the placement service. A timeout or failed
 * publication passes the stored request to the simple engine instead. Answer and timeout compete
 * for the outstanding request under requestLock, and whichever takes it first clears it, so the
 * other does nothing.
 */
#include "agent/placement/RemotePlacementEngineStub.h"

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/interfaces/OvoServiceRequests.h"
#include "common/WorkItem.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Placement {

namespace {

// Swaps the inventory's local key for this host's cluster id and leaves other ids as they are. The
// local key has meaning on this host alone, so it must not go out in a request.
const std::string& HostKey(const std::string& hostId, const std::string& thisHostId, const std::string& localKey)
{
   return hostId == localKey ? thisHostId : hostId;
}

} // namespace

RemotePlacementEngineStub::RemotePlacementEngineStub() : requestLock(new YoxMutex("RemotePlacementEngineRequest", 6))
{
}

// Publishes the request and, when that works, starts its timeout. On false no timer exists, so the
// caller has to arrange the fallback itself.
bool RemotePlacementEngineStub::SendPlacementRequest(const Ref<Ivex::PlacementRequest>& request)
{
   bool published = Ivex::GetOvoServiceRequests()->SetPlacementRequest(request);
   if (published) {
      // The reference captured by the work item keeps this object alive until the timeout runs.
      Ref<RemotePlacementEngineStub> self(this);
      int32_t requestId = request->GetRequestId();
      Ref<Lattix::System::ScheduledItem> timer;
      // The timer handle is dropped on return and nothing here cancels it, so the timeout also
      // runs after an answered request. FailRequest then finds no outstanding request, or one with
      // another id, and returns.
      ScheduleTimedWorkItem([self, requestId]() { self->FailRequest(requestId); },
                            static_cast<uint64_t>(GetRemotePlacementTimeoutMicros()), timer, false);
      PlaceLog(LOG_VERBOSE, "Placement request sent to DW, starting failover thread");
   }
   return published;
}

// Returns true even when publishing fails, because the request has then been given to the simple
// engine.
bool RemotePlacementEngineStub::PlaceVms(const Ref<PlacementRequestInfo>& info)
{
   std::string thisHostId;
   Cluster::GetClusterManager()->GetHostId(thisHostId);
   std::string localKey = Inventory::GetInventoryManager()->GetLocalHostKey();

   Ref<PlacementManagerImpl> manager = GetPlacementManagerImpl();
   // The exchange reads and resets the flag in one step, so the history is cleared once on the way
   // back from the simple engine and not for each later request.
   if (manager && manager->SimpleEngineInUse().exchange(false)) {
      manager->ClearAllExecutionHistory();
   }
   Ref<PlacementServiceImpl> service = GetPlacementService();

   Ref<Ivex::PlacementRequest> request = Ivex::PlacementRequest::Create();
   Ref<Plexo::Array<std::string>> visibleHosts = Plexo::Array<std::string>::Create();
   for (const auto& [hostId, host] : info->liveHosts) {
      visibleHosts->Append(HostKey(hostId, thisHostId, localKey));
   }
   request->SetVisibleHosts(visibleHosts.Get());

   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> entries = Ivex::PlacementRequestEntry::CreateArray();
   for (const Ref<Inventory::Vm>& vm : info->agentVms) {
      // Two names are in play for a VM: types is looked up by placement key, the compatible host
      // maps by VM id.
      std::string key = service->GetPlacementKey(*vm, info->types);
      entries->Append(BuildRequestEntry(*info, info->compatibleHosts, key, *vm, thisHostId, localKey).Get());
   }
   // Jemt VMs have a compatibility map of their own; using the general one here would give them
   // the wrong exclusions.
   for (const Ref<Inventory::Vm>& vm : info->jemtVms) {
      std::string key = service->GetPlacementKey(*vm, info->types);
      PlaceLog(LOG_VERBOSE, "[jemt-ha] Adding JEMT VM to placement request entry %1", key);
      entries->Append(BuildRequestEntry(*info, info->jemtCompatibleHosts, key, *vm, thisHostId, localKey).Get());
   }
   for (const Ref<Inventory::Vm>& vm : info->otherVms) {
      std::string key = service->GetPlacementKey(*vm, info->types);
      entries->Append(BuildRequestEntry(*info, info->compatibleHosts, key, *vm, thisHostId, localKey).Get());
   }
   request->SetEntries(entries.Get());
   // This id ties the answer and the timeout to the request: both compare it with the outstanding
   // one before acting.
   request->SetRequestId(info->requestId);

   // Outstanding before it is published: the answer may arrive before
   // SendPlacementRequest returns.
   {
      YoxMutex::ScopedLock hold(requestLock.Get());
      outstandingRequest = info;
   }
   if (!SendPlacementRequest(request)) {
      PlaceLog(LOG_VERBOSE, "Failed to send placement request; failing over to SPE");
      {
         YoxMutex::ScopedLock hold(requestLock.Get());
         outstandingRequest = nullptr;
      }
      // Called after the lock is released, so the service does not run under requestLock.
      service->FailOverToSimpleEngine(info);
   } else {
      PlaceLog(LOG_VERBOSE, "Placement request sent to OVO Service");
   }
   return true;
}

// Accepts an answer to the outstanding request only, rewrites its VM ids as placement keys and
// completes the request with the service.
void RemotePlacementEngineStub::ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>& update)
{
   Ref<PlacementRequestInfo> request;
   {
      YoxMutex::ScopedLock hold(requestLock.Get());
      // Drops late or repeated answers. If request 7 timed out and 8 is now outstanding, an answer
      // for 7 stops here and leaves 8 waiting.
      if (!outstandingRequest || outstandingRequest->requestId != update->GetRequestId()) {
         return;
      }
      request = outstandingRequest;
      outstandingRequest = nullptr;
   }
   Ref<PlacementServiceImpl> service = GetPlacementService();

   // Stays null when the answer has no recommendation, and the field is then left unset in the
   // answer passed on.
   Ref<Ivex::SimpleHostRecommendation> translated;
   Ref<Ivex::SimpleHostRecommendation> recommendation = update->GetRecommendation();
   if (recommendation) {
      translated = Ivex::SimpleHostRecommendation::Create();
      translated->SetHostIndex(recommendation->GetHostIndex());
      Ref<Plexo::Array<std::string>> vms = Plexo::Array<std::string>::Create();
      Ref<Plexo::Array<std::string>> types = Plexo::Array<std::string>::Create();
      Ref<Plexo::Array<int32_t>> hosts = Plexo::Array<int32_t>::Create();
      Plexo::Array<std::string>* names = recommendation->GetVms();
      Plexo::Array<std::string>* nameTypes = recommendation->GetTypes();
      Plexo::Array<int32_t>* nameHosts = recommendation->GetRecommendedHosts();
      int32_t count = names ? names->GetLength() : 0;
      for (int32_t i = 0; i < count; ++i) {
         Ref<Inventory::Vm> vm = FindRequestVm(*request, names->GetAt(i));
         // Skipping an unknown VM skips its type and host as well, which keeps the three arrays
         // aligned by index. With VMs a, x, b and x unknown, b's type and host move to index 1
         // along with b.
         if (!vm) {
            continue;
         }
         vms->Append(service->GetPlacementKey(*vm, request->types));
         // Arrays shorter than vms are left for the manager to reject.
         if (nameTypes && i < nameTypes->GetLength()) {
            types->Append(nameTypes->GetAt(i));
         }
         if (nameHosts && i < nameHosts->GetLength()) {
            hosts->Append(nameHosts->GetAt(i));
         }
      }
      translated->SetVms(vms.Get());
      translated->SetTypes(types.Get());
      translated->SetRecommendedHosts(hosts.Get());
   }

   Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> notPlaced = Ivex::NotPlacedVmInfo::CreateArray();
   Plexo::DataArray<Ivex::NotPlacedVmInfo>* received = update->GetNotPlacedVms();
   for (int32_t i = 0; received && i < received->GetLength(); ++i) {
      Ivex::NotPlacedVmInfo* entry = received->GetAt(i);
      Ref<Inventory::Vm> vm = FindRequestVm(*request, entry->GetVm());
      if (!vm) {
         continue;
      }
      Ref<Ivex::NotPlacedVmInfo> copy = Ivex::NotPlacedVmInfo::Create();
      copy->SetVm(service->GetPlacementKey(*vm, request->types));
      copy->SetVmStatus(entry->GetVmStatus());
      copy->SetPlacementType(entry->GetPlacementType());
      copy->SetFault(entry->GetFault());
      copy->SetEventFault(entry->GetEventFault());
      // Copied only when set, so that an absent host stays distinguishable from a given one.
      if (entry->IsSetHost()) {
         copy->SetHost(entry->GetHost());
      }
      notPlaced->Append(copy.Get());
   }
   // The request carries its own list of VMs that were not placed. It is added as it stands,
   // without the id translation, so that the service gets both lists in one answer.
   for (const Ref<Ivex::NotPlacedVmInfo>& own : request->notPlacedVms) {
      notPlaced->Append(own.Get());
   }

   Ref<Ivex::PlacementUpdate> answer = Ivex::PlacementUpdate::Create();
   answer->SetRequestId(update->GetRequestId());
   answer->SetRequestStatus(update->GetRequestStatus());
   if (translated) {
      answer->SetRecommendation(translated.Get());
   }
   answer->SetNotPlacedVms(notPlaced.Get());
   PlaceLog(LOG_VERBOSE, "Invoke the placement service to process the placement update");
   service->CompletePlacementRequest(answer);
}

// Takes the request out under the lock before failing over, so an answer that arrives afterwards
// is ignored. An id that is no longer outstanding is a normal case: the request was answered or
// replaced.
void RemotePlacementEngineStub::FailRequest(int32_t requestId)
{
   Ref<PlacementRequestInfo> taken;
   {
      YoxMutex::ScopedLock hold(requestLock.Get());
      if (!outstandingRequest || outstandingRequest->requestId != requestId) {
         return;
      }
      taken = outstandingRequest;
      outstandingRequest = nullptr;
   }
   PlaceLog(LOG_VERBOSE, "Request has failure; failing over to SPE");
   GetPlacementService()->FailOverToSimpleEngine(taken);
}

// Describes one VM by its id, its type and the live hosts it must not use. The engine gets
// exclusions, not compatible hosts: with A, B and C live and A and C compatible, the list holds B.
Ref<Ivex::PlacementRequestEntry> RemotePlacementEngineStub::BuildRequestEntry(const PlacementRequestInfo& info,
                                                                              const CompatibleHostMap& compatibleHosts,
                                                                              const std::string& placementKey,
                                                                              const Inventory::Vm& vm,
                                                                              const std::string& thisHostId,
                                                                              const std::string& localKey)
{
   Ref<Ivex::PlacementRequestEntry> entry = Ivex::PlacementRequestEntry::Create();
   auto type = info.types.find(placementKey);
   // A key without a type still produces an entry, with an empty type.
   entry->SetTypeField(type != info.types.end() ? type->second : std::string());
   entry->SetVmCfgPath(vm.GetId());

   // Stands in for a VM without a compatibility entry, which therefore has every live host
   // excluded. It is static so that the reference below refers to a lasting object.
   static const HostIdSet none;
   auto found = compatibleHosts.find(vm.GetId());
   const HostIdSet& compatible = found != compatibleHosts.end() ? found->second : none;
   Ref<Plexo::Array<std::string>> excluded = Plexo::Array<std::string>::Create();
   for (const auto& [hostId, host] : info.liveHosts) {
      if (compatible.count(hostId) != 0) {
         continue;
      }
      PlaceLog(LOG_VERBOSE, "Adding host %1 to exclusion list", hostId);
      excluded->Append(HostKey(hostId, thisHostId, localKey));
   }
   entry->SetExcludeHosts(excluded.Get());
   return entry;
}

// Matches on the VM id, the name BuildRequestEntry sent out, and not on the placement key.
Ref<Inventory::Vm> RemotePlacementEngineStub::FindRequestVm(const PlacementRequestInfo& info, const std::string& vmId)
{
   for (const InventoryVms* group : {&info.agentVms, &info.jemtVms, &info.otherVms}) {
      for (const Ref<Inventory::Vm>& vm : *group) {
         if (vm->GetId() == vmId) {
            return vm;
         }
      }
   }
   return nullptr;
}

} // namespace Placement
} // namespace Ivex
