// Turns a placement request into what an engine places.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/hal/HalDatastoreSystem.h"
#include "agent/placement/FaultWithHostInfo.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/interfaces/PlacementTypes.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/DataObjectType.h"

using Lattix::Ref;
using namespace Lattix::Service;

namespace Ivex {
namespace Placement {

namespace {

using VmStatus = Ivex::NotPlacedVmInfo::VmStatus;

// The highest tier that tierCounters tracks and the first that ApplyPriorityTiers visits. It
// equals the number PlacementPolicySettings gives to "highest".
constexpr int32_t kMaxCountedPriority = 5;
// The FT state of a primary that waits for its secondary.
constexpr int32_t kFtNeedSecondary = 3;
// Request type names, compared as exact text with the type of a request entry, so their spelling
// must match what the requester sends.
constexpr const char* kFtRestartSecondary = "FtRestartSecondary";
constexpr const char* kFtReserveSecondary = "FtReserveSecondary";
constexpr const char* kFtReserveFailover = "FtReserveFailover";
constexpr const char* kVmFailover = "VmFailover";
constexpr const char* kVmReservation = "VmReservation";

// Gives a new fault object on each call, typed as the base class that AddNotPlacedVm is passed.
Ref<Plexo::MethodFault> InvalidStateFault() { return Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create()); }

// Keeps a priority usable as an index into tierCounters: 7 becomes 5, 3 stays 3 and -2 becomes 0.
// Slot 0 is not read by the walk over the tiers, so such a VM holds nobody back.
int32_t CappedTier(int32_t priority) { return std::min(std::max(priority, 0), kMaxCountedPriority); }

// Covers the two types for which a secondary is built from its primary. FtReserveFailover is left
// out because AddFtAndReservationVms handles it in a branch of its own.
bool IsFtSecondaryType(const std::string& type) { return type == kFtRestartSecondary || type == kFtReserveSecondary; }

// The cluster's Lodex switch: the enabled flag of lodexConfigInfo; false
// without a configuration, without that record or with the flag unset.
bool IsLodexEnabled()
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (!cluster) {
      return false;
   }
   Ref<Ivex::ConfigInfoEx> config;
   cluster->GetClusterConfig(config);
   if (!config || !config->IsSetLodexConfigInfo() || config->GetLodexConfigInfo() == nullptr) {
      return false;
   }
   Plexo::DynamicData* info = config->GetLodexConfigInfo();
   Plexo::DataObjectType* type = info->GetDataObjectType();
   if (type == nullptr) {
      return false;
   }
   // The flag is looked up by name at run time, so a type without such a property counts as
   // switched off instead of failing.
   Plexo::DataPropertyImpl* enabled = type->FindProperty("enabled");
   return enabled != nullptr && enabled->IsSet(info) && enabled->GetBool(info);
}

// Sorting makes the log text independent of the set's iteration order: hosts b and a come out as
// "a, b". An empty set gives an empty string.
std::string JoinHosts(const HostIdSet& hosts)
{
   std::vector<std::string> sorted(hosts.begin(), hosts.end());
   std::sort(sorted.begin(), sorted.end());
   std::string text;
   for (const std::string& host : sorted) {
      if (!text.empty()) {
         text += ", ";
      }
      text += host;
   }
   return text;
}

// For log output; the fraction is dropped, so 1.9 seconds shows as 1. The readiness comparisons
// work on the full microsecond values.
int64_t WholeSeconds(int64_t micros) { return micros / kMicrosPerSecond; }

// The manager when one is installed.
Ref<PlacementManagerImpl> FindManager()
{
   // The result is null both when no manager is installed and when the installed one is of another
   // class, so callers must test it.
   Ref<PlacementManager> manager = GetPlacementManager();
   return Ref<PlacementManagerImpl>(dynamic_cast<PlacementManagerImpl*>(manager.Get()));
}

} // namespace

// Settles reservations, takes an inventory snapshot, sorts the requested VMs into three groups,
// works out their hosts and hands the result to the engine. VMs turned down on the way are added
// to notPlaced. False means that there was nothing to place, that no engine exists or that the
// engine itself returned false.
bool PlacementServiceImpl::PrepareAndPlace(const Ref<Ivex::PlacementRequest>& request, NotPlacedList& notPlaced)
{
   // A reservation manager set on this object takes precedence over the global one. With neither,
   // the reservation steps are skipped and canceledReservations stays empty, so no VM is moved
   // back within its tier.
   Ref<Dakt::DaktVmReservationManager> dakt =
      reservationManager ? reservationManager : Dakt::GetDaktVmReservationManager();
   std::unordered_set<std::string> canceledReservations;
   if (dakt) {
      dakt->ValidateReservationRequests(request, notPlaced);
      Dakt::DaktVmReservationManager::ReservationMap reservations;
      dakt->GetReservations(reservations);
      dakt->CancelReservationsForPlacement(request, reservations, canceledReservations);
   }

   PlacementDataSource::HostMap hosts;
   PlacementDataSource::VmsByHost vmsByHost;
   PlacementDataSource::AgentVms agentVmTable;
   dataSource->GetInventorySnapshot(hosts, vmsByHost, agentVmTable);
   LiveHostMap liveHosts;
   // Hosts that are not live or are in maintenance mode are dropped here, once. The compatibility
   // steps below filter against this map, so such a host cannot become a target.
   for (const auto& [hostId, host] : hosts) {
      if (host && host->state == Inventory::SLAVE_LIVE && !host->inMaintenanceMode) {
         liveHosts[hostId] = host;
      }
   }

   InventoryVms agentVms;
   InventoryVms jemtVms;
   InventoryVms otherVms;
   TypeMap types;
   CollectVmsToPlace(request, !liveHosts.empty(), canceledReservations, notPlaced, agentVms, jemtVms, otherVms,
                     types);
   PlaceLog(LOG_VERBOSE, "%1 Vms are to be powered on", otherVms.size());
   // Requests that were turned down are already in notPlaced at this point, so the caller can
   // still report them although the engine is not called.
   if (agentVms.empty() && jemtVms.empty() && otherVms.empty()) {
      PlaceLog(LOG_TRIVIA, "[jemt-ha] No Vms to place");
      return false;
   }

   Ref<PlacementRequestInfo> info(new PlacementRequestInfo);
   CompatibleHostMap agentCompatibleHosts;
   ComputeCompatibleHosts(agentVms, liveHosts, true, agentCompatibleHosts);
   ComputeCompatibleHosts(jemtVms, liveHosts, true, info->jemtCompatibleHosts);
   // The two calls need separate output maps, because AddFtAndReservationVms begins by clearing
   // the one it is given.
   InventoryVms agentVmsToPlace = AddFtAndReservationVms(agentVms, types, liveHosts, notPlaced, agentCompatibleHosts);
   InventoryVms otherVmsToPlace = AddFtAndReservationVms(otherVms, types, liveHosts, notPlaced, info->compatibleHosts);
   // This merge has to follow the call for otherVms, which clears info->compatibleHosts; done
   // earlier, the agent VMs would lose their hosts.
   for (auto& [vmId, hostSet] : agentCompatibleHosts) {
      info->compatibleHosts[vmId] = hostSet;
   }
   PlaceLog(LOG_VERBOSE,
            "[jemt-ha] Final Vms sent to placement engine. ZUR Agent Vms = %1.JEMT Agent VMs = %2, VMs = %3.",
            agentVms.size(), jemtVms.size(), otherVmsToPlace.size());

   info->types = types;
   info->liveHosts = liveHosts;
   info->otherVms = otherVmsToPlace;
   // Set after both AddFtAndReservationVms calls, because these can still turn down FT requests
   // and add them to notPlaced.
   info->notPlacedVms = notPlaced;
   info->requestId = request->GetRequestId();
   info->jemtVms = jemtVms;
   info->agentVms = agentVmsToPlace;
   Ref<PlacementEngine> engine = GetPlacementEngine();
   if (!engine) {
      return false;
   }
   return engine->PlaceVms(info);
}

// Checks the entries in request order and puts the accepted VMs into one of three lists, with
// their type in types. The output lists are cleared first, while notPlaced keeps what the
// reservation step added. The restart tiers are then applied to otherVms; agent and JEMT VMs are
// not held back by them.
void PlacementServiceImpl::CollectVmsToPlace(const Ref<Ivex::PlacementRequest>& request, bool hostsAvailable,
                                             const std::unordered_set<std::string>& canceledReservations,
                                             NotPlacedList& notPlaced, InventoryVms& agentVms, InventoryVms& jemtVms,
                                             InventoryVms& otherVms, TypeMap& types)
{
   agentVms.clear();
   jemtVms.clear();
   otherVms.clear();
   VmPathSet waiting;
   Ref<PlacementManagerImpl> manager = FindManager();
   if (manager) {
      manager->GetVmsWaitingForPreemption(waiting);
   }
   std::map<std::string, bool> accessible = CheckLodexVmAccess(request);
   const bool lodexEnabled = IsLodexEnabled();
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();

   std::unordered_set<std::string> seen;
   Plexo::DataArray<Ivex::PlacementRequestEntry>* entries = request->GetEntries();
   const int32_t count = entries == nullptr ? 0 : entries->GetLength();
   for (int32_t i = 0; i < count; ++i) {
      Ivex::PlacementRequestEntry* entry = entries->GetAt(i);
      const std::string path = entry->GetVmCfgPath();
      const std::string type = entry->GetTypeField();
      // The first entry for a path wins, including its type. A rejected path is remembered too, so
      // a second entry neither revives it nor reports it twice.
      if (!seen.insert(path).second) {
         continue;
      }
      auto access = accessible.find(path);
      // A path missing from the map was not on a Lodex datastore or got no answer, and it goes on.
      // An explicit false is needed to turn the VM down.
      if (lodexEnabled && access != accessible.end() && !access->second) {
         PlaceLog(LOG_VERBOSE, "VM %1 is not currently accessible", path);
         AddNotPlacedVm(path, VmStatus::VmInaccessible, type,
                        Ref<Plexo::MethodFault>(Zeb::Fault::CannotAccessVmConfig::Create()), notPlaced);
         continue;
      }
      // Tested after the access check, so an unreachable VM is still reported as inaccessible when
      // no host is live either.
      if (!hostsAvailable) {
         AddNotPlacedVm(path, VmStatus::VmCannotPlace, type, InvalidStateFault(), notPlaced);
         continue;
      }
      Ref<Inventory::Vm> vm;
      Ref<Plexo::MethodFault> fault;
      if (!ValidateRequestEntry(path, type, waiting, vm, fault)) {
         AddNotPlacedVm(path, VmStatus::InvalidRequest, type, fault, notPlaced);
         continue;
      }
      std::string agentInfo;
      // The JEMT test comes first, so a VM that would match both tests lands in jemtVms. Without
      // an inventory manager both tests are skipped and the VM counts as an ordinary one.
      if (inventory && inventory->IsJemtVm(path)) {
         PlaceLog(LOG_VERBOSE, "[jemt-ha] Added JEMT VM for placement - %1", path);
         jemtVms.push_back(vm);
      } else if (inventory && inventory->GetAgentVmInfo(path, agentInfo)) {
         PlaceLog(LOG_VERBOSE, "[jemt-ha] Added Zur Agent VM for placement - %1", path);
         agentVms.push_back(vm);
      } else {
         PlaceLog(LOG_TRIVIA, "[jemt-ha] Added VM for placement - %1", path);
         otherVms.push_back(vm);
      }
      // Recorded for accepted entries alone. The entry stays even if ordering later drops the VM,
      // so a path in types means an accepted request, not a VM that will be placed.
      types[path] = type;
   }
   OrderByRestartPriority(types, canceledReservations, otherVms, notPlaced, waiting);
}

// Tests one entry against the inventory and against its request type. On false, fault holds the
// reason; on true, vm holds the inventory record and fault is not touched.
bool PlacementServiceImpl::ValidateRequestEntry(const std::string& path, const std::string& type,
                                                const VmPathSet& waiting, Ref<Inventory::Vm>& vm,
                                                Ref<Plexo::MethodFault>& fault)
{
   bool isAgentVm = false;
   if (!dataSource->GetVm(path, vm, isAgentVm) || !vm) {
      PlaceLog(LOG_VERBOSE, "Vm %1 is not in inventory", path);
      fault = Plexo::Fault::ManagedObjectNotFound::Create();
      return false;
   }
   // A failover would start the VM, so one that is already on is refused. The other types do not
   // fail for this reason; a secondary restart even requires a running primary.
   if (type == kVmFailover && vm->powerState == Inventory::POWERED_ON) {
      PlaceLog(LOG_VERBOSE, "Vm %1 to be failed over but is already on or has a pending execution - won't place",
               path);
      fault = Zeb::Fault::InvalidPowerState::Create();
      return false;
   }
   // The request names the primary, not the secondary. The primary must be in the needSecondary
   // state, have a pair other than itself and be running. An empty pair path gets through here and
   // is turned down later in MakeFtSecondaryVm.
   if (type == kFtRestartSecondary) {
      if (vm->ftRole != Inventory::FT_PRIMARY || vm->ftState != kFtNeedSecondary) {
         PlaceLog(LOG_VERBOSE, "Vm %1 is to restart secondary but it is not a needSecondary primary: ftState = %2",
                  path, vm->ftState);
         fault = Zeb::Fault::InvalidState::Create();
         return false;
      }
      if (!vm->ftPair || *vm->ftPair == path) {
         PlaceLog(LOG_VERBOSE, "Vm %1 is to restart secondary but its pair config %2 is not correct", path,
                  vm->ftPair ? *vm->ftPair : std::string("<unset>"));
         fault = Zeb::Fault::InvalidState::Create();
         return false;
      }
      if (vm->powerState != Inventory::POWERED_ON) {
         PlaceLog(LOG_VERBOSE, "Vm %1 is to restart secondary but it is not powered on", path);
         fault = Zeb::Fault::InvalidPowerState::Create();
         return false;
      }
   }
   // Applies to any request type: a VM whose preemption is still under way must not be placed a
   // second time. It is counted against its tier in CountVmsWaitingForPreemption instead.
   if (waiting.count(path) != 0) {
      PlaceLog(LOG_INFO, "VM is waiting for preemption, blocking its placement; VM: %1", path);
      fault = Zeb::Fault::InvalidState::Create();
      return false;
   }
   PlaceLog(LOG_TRIVIA, "Request type %1 is valid for Vm %2", type, path);
   return true;
}

// Maps a VM path to whether its file can be reached. VMs on other datastores get no entry, and the
// map is empty when Lodex is off or there is no inventory manager.
std::map<std::string, bool> PlacementServiceImpl::CheckLodexVmAccess(const Ref<Ivex::PlacementRequest>& request)
{
   std::map<std::string, bool> accessible;
   if (!IsLodexEnabled()) {
      return accessible;
   }
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   if (!inventory) {
      return accessible;
   }
   // With remote datastore sharing a Lodex VM lies on a local or a remote one.
   const bool shared = inventory->IsVrekEnabled();
   // Leads from the file name sent in the query back to the VM path, since the answers carry the
   // former. It also filters duplicates, so a file is asked about once.
   std::map<std::string, std::string> byFilePath;
   std::vector<std::string> filePaths;
   Plexo::DataArray<Ivex::PlacementRequestEntry>* entries = request->GetEntries();
   const int32_t count = entries == nullptr ? 0 : entries->GetLength();
   for (int32_t i = 0; i < count; ++i) {
      const std::string path = entries->GetAt(i)->GetVmCfgPath();
      const bool onLodex = shared ? inventory->IsLocalLodexDatastore(path) || inventory->IsRemoteLodexDatastore(path)
                                  : inventory->IsLodexDatastore(path);
      if (!onLodex) {
         continue;
      }
      const std::string filePath = "[] " + path;
      if (byFilePath.emplace(filePath, path).second) {
         filePaths.push_back(filePath);
      }
   }
   if (filePaths.empty()) {
      return accessible;
   }

   PlacementManager::ResourceFaults faults;
   // Records the VM as inaccessible in the returned map and collects a fault for it; the faults
   // are posted together at the end. The empty string stands in for the host, as no single host is
   // to blame.
   auto markInaccessible = [&](const std::string& path) {
      accessible[path] = false;
      faults[path] = new FaultWithHostInfo(Ref<Plexo::MethodFault>(Zeb::Fault::CannotAccessVmComponent::Create()),
                                           std::string());
   };
   Ref<HalDatastoreSystem::AccessibilityResults> results;
   // A failed query must not stop the whole request. If no results were delivered, the loop below
   // has nothing to read, and the VMs go on without an entry in the map.
   try {
      HalDatastoreSystem::GetInstance().CheckVmFileAccessibility(filePaths, results);
   } catch (const Lattix::Exception& error) {
      PlaceLog(LOG_ERROR, "Error checking Vm File Access: %1, operation will be retried", error.what());
   }
   const int32_t answers = results ? results->GetLength() : 0;
   for (int32_t i = 0; i < answers; ++i) {
      Zeb::Host::DatastoreSystem::VmFileAccessibilityResult* result = results->GetAt(i);
      if (result == nullptr) {
         continue;
      }
      // The id in an answer is looked up as a file name with its "[] " prefix, not as a plain VM
      // path.
      auto known = byFilePath.find(result->GetVmId());
      // An answer for a file we did not ask about changes nothing.
      const std::string path = known != byFilePath.end() ? known->second : std::string();
      if (path.empty()) {
         continue;
      }
      if (result->IsSetError() && result->GetError() != nullptr) {
         PlaceLog(LOG_WARNING, "Fault checking Vm %1 File Access: %2, assume VM inaccessible", path,
                  Plexo::AnyArg(result->GetError()));
         markInaccessible(path);
      } else if (!result->GetAccessible()) {
         markInaccessible(path);
      } else {
         accessible[path] = true;
      }
   }
   if (!faults.empty()) {
      Ref<PlacementManager> manager = GetPlacementManager();
      if (manager) {
         manager->PostResourceEvents(faults);
      }
   }
   return accessible;
}

// Rebuilds otherVms grouped by restart tier. Restart-disabled VMs are moved to notPlaced, and
// ApplyPriorityTiers may then take out more. Agent and JEMT VMs do not pass through here.
void PlacementServiceImpl::OrderByRestartPriority(const TypeMap& types,
                                                  const std::unordered_set<std::string>& canceledReservations,
                                                  InventoryVms& otherVms, NotPlacedList& notPlaced,
                                                  const VmPathSet& waiting)
{
   std::set<std::string> ids;
   for (const Ref<Inventory::Vm>& vm : otherVms) {
      ids.insert(vm->GetId());
   }
   std::map<std::string, bool> enabled;
   std::map<std::string, int32_t> priorities;
   dataSource->GetRestartPriorities(ids, enabled, priorities);

   PriorityTiers tiers;
   std::map<std::string, std::pair<int32_t, Ref<Inventory::Vm>>> heldAside;
   for (const Ref<Inventory::Vm>& vm : otherVms) {
      const std::string& path = vm->GetId();
      auto isEnabled = enabled.find(path);
      auto priority = priorities.find(path);
      auto type = types.find(path);
      // The data source must answer for each id it was asked about, and CollectVmsToPlace must
      // have stored a type; a gap in either is fatal.
      LATTIX_ASSERT(isEnabled != enabled.end() && priority != priorities.end() && type != types.end());
      int32_t tier = priority->second;
      // For FT requests the tier comes from the priority for secondaries, not from the VM's own.
      // Whether restart is enabled is still decided by the VM's own setting.
      if (type->second == kFtRestartSecondary || type->second == kFtReserveSecondary ||
          type->second == kFtReserveFailover) {
         tier = dataSource->GetFtSecondaryPriority();
      }
      if (!isEnabled->second) {
         PlaceLog(LOG_VERBOSE, "Vm %1 is restart disabled", path);
         AddNotPlacedVm(path, VmStatus::VmCannotPlace, type->second, InvalidStateFault(), notPlaced);
         continue;
      }
      Ivex::PlacementType placementType{};
      const bool reservation = PlacementTypeFromName(type->second, placementType) &&
                               IsReservationType(static_cast<int32_t>(placementType));
      // A VM whose reservation was canceled for this placement goes to the end of its tier, so the
      // others in that tier come first. Reservation requests keep their place.
      if (!reservation && canceledReservations.count(path) != 0) {
         heldAside[path] = {tier, vm};
         continue;
      }
      tiers[tier].push_back(vm);
   }
   // Appended after the main loop, once the tiers hold their other VMs. The map is ordered by
   // path, so the held VMs follow in path order: with b and a held in tier 3, that tier ends in a,
   // b.
   for (auto& [path, held] : heldAside) {
      tiers[held.first].push_back(held.second);
   }

   ApplyPriorityTiers(tiers, notPlaced, waiting);

   // The order across tiers is the iteration order of PriorityTiers, and within a tier the order
   // built above.
   otherVms.clear();
   for (const auto& [priority, vms] : tiers) {
      otherVms.insert(otherVms.end(), vms.begin(), vms.end());
      PlaceLog(LOG_VERBOSE, "%1 Vms have priority %2", vms.size(), priority);
   }
}

// Holds back lower tiers while a higher one still has VMs to wait for. If tier 5 has a count of 1,
// its own VMs may still be placed, but those in tiers 4 to 1 are reported as
// WaitingForDependencies and removed. Tiers outside 1 to 5 are left as they are.
void PlacementServiceImpl::ApplyPriorityTiers(PriorityTiers& tiers, NotPlacedList& notPlaced,
                                              const VmPathSet& waiting)
{
   // The counters are rebuilt on each call, so they must be cleared before UpdateReadiness and
   // CountVmsWaitingForPreemption add to them.
   for (int32_t tier = 1; tier <= kMaxCountedPriority; ++tier) {
      tierCounters[tier] = 0;
   }
   const bool orchestration = dataSource->GetReadinessFlag() != 0;
   if (orchestration) {
      UpdateReadiness(tiers);
   }
   // With no readiness rules and no VM waiting for preemption, no tier can block another. Waiting
   // VMs alone are enough to enforce the order even without orchestration.
   if (!orchestration && waiting.empty()) {
      return;
   }
   CountVmsWaitingForPreemption(waiting);

   bool ready = true;
   for (int32_t tier = kMaxCountedPriority; tier >= 1; --tier) {
      auto found = tiers.find(tier);
      const bool hasVms = found != tiers.end() && !found->second.empty();
      // Once ready is false it stays so for the remaining lower tiers, because the line that
      // recomputes it is no longer reached.
      if (hasVms && !ready) {
         for (const Ref<Inventory::Vm>& vm : found->second) {
            AddNotPlacedVm(vm->GetId(), VmStatus::WaitingForDependencies, kVmFailover, InvalidStateFault(),
                           notPlaced);
         }
         found->second.clear();
         continue;
      }
      if (!ready) {
         continue;
      }
      if (orchestration && hasVms) {
         InventoryVms kept;
         for (const Ref<Inventory::Vm>& vm : found->second) {
            // The start is marked before the dependency check, so the restart timeout also runs
            // while a VM waits for the VMs it depends on.
            MarkTierStart(vm->GetId());
            if (!AreDependenciesReady(vm->GetId())) {
               AddNotPlacedVm(vm->GetId(), VmStatus::WaitingForDependencies, kVmFailover, InvalidStateFault(),
                              notPlaced);
            } else {
               kept.push_back(vm);
            }
         }
         found->second.swap(kept);
      }
      // Judged after the tier's own VMs were handled, so a nonzero count affects the tiers below
      // and not this one.
      ready = tierCounters[tier] == 0;
      PlaceLog(LOG_VERBOSE, "Priority tier %1 is %2", tier, ready ? "ready" : "not ready");
   }
}

// Refreshes the stored readiness records, then adds records for VMs seen for the first time.
// Unfinished VMs are counted in tierCounters, so the counters must have been reset. The existing
// records go first, so a new one is not counted twice.
void PlacementServiceImpl::UpdateReadiness(const PriorityTiers& tiers)
{
   const int64_t now = NowMicros();
   for (auto record = readinessRecords.begin(); record != readinessRecords.end();) {
      ReadinessRecord& info = record->second;
      const bool wasReady = info.ready;
      info.ready = dataSource->IsVmReady(record->first);
      bool finished = false;
      if (info.ready) {
         // The delay starts when the VM turns ready, and starts again if it was lost in between.
         // With a delay of 30 and readiness at second 100, the record is finished at second 130.
         if (!wasReady) {
            info.postDelayStartTime = now;
         }
         finished = now >= info.postDelayStartTime + int64_t(info.postReadyDelay) * kMicrosPerSecond;
      }
      if (!info.ready || !finished) {
         // A start time of 0 means that the VM's tier has not been reached, so no timeout runs
         // yet. With a start at second 50 and a timeout of 600, the VM stops blocking lower tiers
         // at second 650 even if it is not ready.
         if (info.tierStartTime == 0 ||
             now < info.tierStartTime + int64_t(info.restartPriorityTimeout) * kMicrosPerSecond) {
            ++tierCounters[CappedTier(info.priorityTier)];
         }
      }
      PlaceLog(LOG_TRIVIA,
               "Readiness Info for vm %1 - Priority %2, StartTime %3, IsReady %4, PostDelay %5, "
               "PostDelayStartTime %6, CurrentTime %7,",
               record->first, info.priorityTier, WholeSeconds(info.tierStartTime), info.ready, info.postReadyDelay,
               WholeSeconds(info.postDelayStartTime), WholeSeconds(now));
      // Erasing returns the next position; advancing the old iterator after the erase would be
      // invalid.
      if (finished) {
         record = readinessRecords.erase(record);
      } else {
         ++record;
      }
   }
   for (const auto& [tier, vms] : tiers) {
      for (const Ref<Inventory::Vm>& vm : vms) {
         if (readinessRecords.count(vm->GetId()) == 0) {
            AddReadinessRecord(tier, vm->GetId());
         }
      }
   }
}

// The path must not have a record yet. A VM that is ready and has no delay gets neither a record
// nor a count, since there is nothing to wait for.
void PlacementServiceImpl::AddReadinessRecord(int32_t priority, const std::string& path)
{
   LATTIX_ASSERT(readinessRecords.count(path) == 0);
   ReadinessRecord record;
   record.priorityTier = priority;
   record.ready = dataSource->IsVmReady(path);
   record.postReadyDelay = dataSource->GetPostReadyDelay(path);
   record.restartPriorityTimeout = dataSource->GetRestartPriorityTimeout(path);
   if (record.postReadyDelay == 0 && record.ready) {
      return;
   }
   // The delay starts now because the moment the VM became ready is not known. For a VM that is
   // not ready, UpdateReadiness sets the start later.
   if (record.ready) {
      record.postDelayStartTime = NowMicros();
   }
   readinessRecords[path] = record;
   ++tierCounters[CappedTier(priority)];
}

// A dependency blocks as long as it has a record, even if it is ready but still in its delay. A VM
// without dependencies, or whose dependencies have no record, may go ahead.
bool PlacementServiceImpl::AreDependenciesReady(const std::string& vmId)
{
   std::vector<std::string> dependencies;
   dataSource->GetDependencies(vmId, dependencies);
   for (const std::string& dependency : dependencies) {
      if (readinessRecords.count(dependency) != 0) {
         return false;
      }
   }
   return true;
}

void PlacementServiceImpl::MarkTierStart(const std::string& path)
{
   auto record = readinessRecords.find(path);
   // Set once, so repeated placement rounds do not push the timeout back. A VM without a record
   // has nothing to time.
   if (record != readinessRecords.end() && record->second.tierStartTime == 0) {
      record->second.tierStartTime = NowMicros();
   }
}

// A VM waiting for preemption has not restarted yet, so it holds back the tiers below its own just
// like an unready one. Its enabled flag is fetched but does not affect the count.
void PlacementServiceImpl::CountVmsWaitingForPreemption(const VmPathSet& waiting)
{
   for (const std::string& path : waiting) {
      bool enabled = false;
      int32_t priority = 0;
      dataSource->GetRestartPriority(path, enabled, priority);
      PlaceLog(LOG_VERBOSE, "VM waiting for their preemptive VM to terminate; VM: %1, priority: %2", path, priority);
      ++tierCounters[CappedTier(priority)];
   }
}

// Asks the data source for the hosts of these VMs and keeps the live ones. The output is cleared
// first, even when there are no VMs. A VM without a live compatible host gets no entry, so a
// lookup must expect it to be missing.
void PlacementServiceImpl::ComputeCompatibleHosts(const InventoryVms& vms, const LiveHostMap& liveHosts, bool restart,
                                                  CompatibleHostMap& out)
{
   out.clear();
   Inventory::VmIdSet ids;
   for (const Ref<Inventory::Vm>& vm : vms) {
      ids.insert(vm->GetId());
   }
   if (ids.empty()) {
      return;
   }
   CompatibleHostMap compatible;
   dataSource->GetCompatibleHosts(ids, restart, compatible);
   for (const auto& [vmId, hosts] : compatible) {
      for (const std::string& host : hosts) {
         if (liveHosts.count(host) != 0) {
            out[vmId].insert(host);
         }
      }
   }
}

// Turns requested VMs into the VMs to be placed, which differ for FT requests: a secondary request
// yields a VM built from the primary, a failover reservation the VM that the reservation manager
// names. A request that cannot be turned into a VM is left out of the result; the order of the
// rest is kept.
InventoryVms PlacementServiceImpl::AddFtAndReservationVms(const InventoryVms& vms, const TypeMap& types,
                                                          const LiveHostMap& liveHosts, NotPlacedList& notPlaced,
                                                          CompatibleHostMap& compatibleHosts)
{
   ComputeCompatibleHosts(vms, liveHosts, true, compatibleHosts);
   InventoryVms result;
   for (const Ref<Inventory::Vm>& vm : vms) {
      auto type = types.find(vm->GetId());
      LATTIX_ASSERT(type != types.end());
      Ref<Inventory::Vm> toPlace = vm;
      if (IsFtSecondaryType(type->second)) {
         const std::string label = type->second == kFtRestartSecondary ? "FTRESTARTSECONDARY" : "FTRESERVESECONDARY";
         PlaceLog(LOG_TRIVIA, "Handling FT placement type :%1 for VM %2 vmtoAdd:%3", label, vm->GetId(),
                  toPlace->GetId());
         if (!MakeFtSecondaryVm(type->second, types, liveHosts, vm, notPlaced, compatibleHosts, toPlace)) {
            continue;
         }
      } else if (type->second == kFtReserveFailover) {
         PlaceLog(LOG_TRIVIA, "FTRESERVEFAILOVER VM %1", vm->GetId());
         Ref<Dakt::DaktVmReservationManager> dakt =
            reservationManager ? reservationManager : Dakt::GetDaktVmReservationManager();
         Ref<Inventory::Vm> reserveFor;
         // Without a manager, or if it names no VM, the request is dropped. The manager is given
         // notPlaced for this case.
         if (!dakt || !dakt->ProcessFtReserveFailover(vm, types, notPlaced, reserveFor) || !reserveFor) {
            continue;
         }
         toPlace = reserveFor;
         CompatibleHostMap migration;
         // This uses the non-restart compatibility and a map of its own, because writing straight
         // into compatibleHosts would clear the entries of the other VMs.
         ComputeCompatibleHosts(InventoryVms{toPlace}, liveHosts, false, migration);
         HostIdSet hosts = migration[toPlace->GetId()];
         std::unordered_set<std::string> current;
         toPlace->CollectHostIds(current);
         // The hosts the VM is already tied to are removed, so a reservation goes elsewhere. With
         // compatible hosts a, b and c and the VM on b, a and c remain.
         for (const std::string& host : current) {
            hosts.erase(host);
         }
         compatibleHosts[toPlace->GetId()] = hosts;
      }
      // The type is that of the requested VM, even if toPlace has been replaced. The engine is
      // given a powered-off VM, since the reservation is for a start that has yet to happen.
      if (toPlace->powerState == Inventory::POWERED_ON &&
          (type->second == kVmReservation || type->second == kFtReserveFailover)) {
         // A copy: the inventory's record keeps its power state.
         Ref<Inventory::Vm> copy(new Inventory::Vm(*toPlace));
         copy->powerState = Inventory::POWERED_OFF;
         toPlace = copy;
         PlaceLog(LOG_TRIVIA, "Set power state to OFF for  VMtoAdd %1 vm:%2", toPlace->GetId(), vm->GetId());
      }
      result.push_back(toPlace);
   }
   return result;
}

// Builds the secondary as a changed copy of the primary and stores its hosts under the pair's
// path. On false, secondary is not assigned and the reason is in notPlaced, so the caller must
// skip the VM.
bool PlacementServiceImpl::MakeFtSecondaryVm(const std::string& type, const TypeMap& types,
                                             const LiveHostMap& liveHosts, const Ref<Inventory::Vm>& primary,
                                             NotPlacedList& notPlaced, CompatibleHostMap& compatibleHosts,
                                             Ref<Inventory::Vm>& secondary)
{
   const std::string& primaryPath = primary->GetId();
   if (!primary->ftPair || primary->ftPair->empty() || *primary->ftPair == primaryPath) {
      // Without a usable pair there is no secondary to place.
      PlaceLog(LOG_WARNING, "Invalid %1 request for %2 because its secondary config is not correct", type,
               primaryPath);
      AddNotPlacedVm(primaryPath, VmStatus::InvalidRequest, type, InvalidStateFault(), notPlaced);
      return false;
   }
   const std::string pairPath = *primary->ftPair;
   // The pair has a request of its own in this round; building a secondary as well would place the
   // same path twice.
   if (types.count(pairPath) != 0) {
      PlaceLog(LOG_WARNING, "Invalid %1 request for %2 because its secondary has VmFailover request", type,
               primaryPath);
      AddNotPlacedVm(primaryPath, VmStatus::InvalidRequest, type, InvalidStateFault(), notPlaced);
      return false;
   }
   // Starting from a copy keeps the primary's remaining fields and leaves the inventory record
   // alone. Id, pair, role and power state are then switched to the secondary's side.
   Ref<Inventory::Vm> copy(new Inventory::Vm(*primary));
   copy->SetId(pairPath);
   copy->ftPair = primaryPath;
   copy->ftRole = Inventory::FT_SECONDARY;
   copy->powerState = Inventory::POWERED_OFF;

   CompatibleHostMap migration;
   // The query is made for the primary, because the secondary exists here as a copy and is not
   // looked up in the inventory.
   ComputeCompatibleHosts(InventoryVms{primary}, liveHosts, false, migration);
   HostIdSet hosts = migration[primaryPath];
   std::unordered_set<std::string> current;
   primary->CollectHostIds(current);
   // The two halves must not share a host, or one host failure would take both down. If the
   // primary's host was the sole candidate, the set ends up empty and is stored that way.
   for (const std::string& host : current) {
      hosts.erase(host);
   }
   compatibleHosts[pairPath] = hosts;
   PlaceLog(LOG_VERBOSE, "Use secondary Vm %1 to create inventory VM to be placed. SecondaryVm CompatMap is: %2",
            pairPath, JoinHosts(hosts));
   secondary = copy;
   return true;
}

} // namespace Placement
} // namespace Ivex
