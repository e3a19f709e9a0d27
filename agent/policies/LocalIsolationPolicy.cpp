/*
 * Carries out the isolation response of this host. A change to isolated schedules one delayed run,
 * which groups the powered-on local VMs by datastore and then loops: it checks each datastore's
 * lock, creates power-off files or terminates VMs, and follows guest shutdowns until nothing is
 * left or the host is no longer isolated. Answers to lock checks and file requests arrive through
 * callbacks and meet the loop in maps and sets guarded by `_lock`. CheckDone is the one place
 * where a run ends, and it has to be passed before another can be scheduled.
 */
#include "agent/policies/LocalIsolationPolicy.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/common/OvoConfigStore.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "agent/interfaces/OvoServiceRequests.h"
#include "common/WorkItem.h"
#include "common/YoxConfig.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Policies {

namespace {

// The two responses that lead to an action; BuildIsolationResponseInfo leaves out VMs with any
// other value.
constexpr const char* kPowerOff = "powerOff";
constexpr const char* kShutdown = "shutdown";
constexpr const char* kNone = "none";
// As per-VM settings, this and the next value mean "use the cluster's default";
// GetIsolationResponse replaces them.
constexpr const char* kClusterIsolationResponse = "clusterIsolationResponse";
constexpr const char* kClusterRestartPriority = "clusterRestartPriority";
constexpr const char* kDisabledEvent = "com.quandrel.dw.HA.VMIsHADisabledIsolationEvent";

// The cluster defaults until the cache holds the cluster's own.
constexpr const char* kDefaultRestartPriority = "medium";
// With nothing configured, an ordinary VM is therefore left running.
constexpr const char* kDefaultIsolationResponse = "none";

// Lower bound as well as default: a smaller configured delay is raised to it.
constexpr int64_t kMinDelaySeconds = 30;
// Far beyond any uptime, and still addable to the monotonic clock's reading
// once in microseconds.
constexpr int64_t kMaxDelaySeconds = INT64_MAX / kMicrosPerSecond / 2;
// This and the following times are in microseconds, so 30000000 is 30 seconds.
constexpr int64_t kDefaultLockLeaseTimeout = 30000000;
constexpr int64_t kDefaultLockCheckTimeout = 60000000;
constexpr int64_t kNfsRecheckInterval = 30000000;
constexpr int64_t kRecheckInterval = 16000000;
constexpr int64_t kPassPause = 5000000;

// Datastores of these types get an extra lock check at the start of a run and the longer recheck
// interval.
bool IsNfsOrObol(int32_t datastoreType)
{
   return datastoreType == Inventory::DATASTORE_TYPE_NFS || datastoreType == Inventory::DATASTORE_TYPE_OBOL;
}

Ref<Cluster::ClusterManager> ClusterManager()
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   LATTIX_ASSERT(cluster);
   return cluster;
}

} // namespace

// `_lock` guards `_isolated`, `_scheduled`, `_datastoreMap`, `_pendingVms` and `_shutdownVms`.
// Calls to the cluster manager and the inventory are made without holding it.
LocalIsolationPolicy::LocalIsolationPolicy(const Ref<WorkQueue>& workQueue,
                                           const Ref<ClusterConfigCache>& clusterConfigCache)
   : _workQueue(workQueue),
     _clusterConfigCache(clusterConfigCache),
     _lock(new YoxMutex("LocalIsolationPolicy", 3))
{
}

LocalIsolationPolicy::~LocalIsolationPolicy() = default;

bool LocalIsolationPolicy::OnEnable()
{
   PolicyLog(LOG_VERBOSE, "Enabling local policy.");
   Notifications::Notification<Notifications::IsolationChange>::AddListener(this);
   return true;
}

// Ends the notifications only. A run already scheduled or under way goes on until CheckDone ends
// it.
bool LocalIsolationPolicy::OnDisable()
{
   PolicyLog(LOG_VERBOSE, "Disabling local policy.");
   Notifications::Notification<Notifications::IsolationChange>::RemoveListener(this);
   return true;
}

// Records each change but schedules a run only if none is outstanding. If the host becomes
// isolated, recovers and is isolated again within the delay, the first timer serves both.
void LocalIsolationPolicy::Handle(const Notifications::Notification<Notifications::IsolationChange>* notification)
{
   LATTIX_ASSERT(notification != nullptr);
   Notifications::IsolationChange* change = notification->GetChange();
   LATTIX_ASSERT(change != nullptr);
   const bool isolated = change->state != 0;
   PolicyLog(LOG_INFO, "Host isolated is %1", isolated);

   bool schedule = false;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      _isolated = isolated;
      // Test and set share one hold of the lock, so two notifications cannot both schedule a run.
      if (isolated && !_scheduled) {
         _scheduled = true;
         schedule = true;
      }
   }
   if (!schedule) {
      return;
   }
   // Outside the lock: the dump request and the configuration read take
   // locks of their own.
   GetOvoServiceRequests()->RequestDump(OvoServiceRequests::DUMP_ISOLATION);
   int64_t delay = OvoConfigStore::GetInstance()->GetLong(kMinDelaySeconds, "ovo.isolationPolicyDelaySec");
   // A configured 5 becomes 30, and a huge value is cut so that the conversion to microseconds
   // below cannot overflow.
   delay = std::min(std::max(delay, kMinDelaySeconds), kMaxDelaySeconds);
   PolicyLog(LOG_INFO, "Disabling execution of isolation policy by %1 seconds.", delay);
   Ref<LocalIsolationPolicy> self(this);
   Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem([self]() { self->HandleNetworkIsolation(); },
                         static_cast<uint64_t>(delay * kMicrosPerSecond), timer, false);
}

// True tells the caller to end the run: the host is no longer isolated, or `force` ends it
// regardless. Reading `_isolated` and clearing `_scheduled` under one hold loses no change: an
// isolation recorded before it keeps the run going, one recorded after it schedules a new run.
// Lock states are dropped so that the next run starts without old answers; `_pendingVms` and
// `_shutdownVms` are kept.
bool LocalIsolationPolicy::CheckDone(bool force)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   if (_isolated && !force) {
      return false;
   }
   _scheduled = false;
   _datastoreMap.clear();
   return true;
}

void LocalIsolationPolicy::HandleNetworkIsolation()
{
   // A run that an exception ends still ends: left set, `_scheduled` would
   // keep every later change to isolated from starting a run.
   try {
      RunNetworkIsolation();
   } catch (...) {
      CheckDone(true);
      throw;
   }
}

// Runs for as long as the response takes and sleeps between passes, so it occupies its thread
// until CheckDone returns true.
void LocalIsolationPolicy::RunNetworkIsolation()
{
   // Asked once, at the start; switching host monitoring off later does not end a run.
   if (!_clusterConfigCache->IsHostMonitoringEnabled()) {
      PolicyLog(LOG_INFO, "Skipping isolation response since host monitoring has been disabled");
      CheckDone(true);
      return;
   }
   // The host may have recovered during the delay.
   if (CheckDone(false)) {
      return;
   }

   // Built once for the whole run: VMs powered on later and settings changed later are not taken
   // up.
   Ref<IsolationResponseInfo> info = BuildIsolationResponseInfo();
   LogIsolationResponseInfo(info);

   Ref<Cluster::ClusterManager> cluster = ClusterManager();
   for (const auto& entry : info->datastores) {
      if (!IsNfsOrObol(entry.second->datastoreType)) {
         continue;
      }
      PolicyLog(LOG_VERBOSE, "Issuing first lock check for datastore %1", entry.first);
      // The answer is only logged and never reaches `_datastoreMap`. The checks that decide are
      // issued by ProcessDatastore, after the sleep below.
      cluster->CheckDatastoreLock(entry.first, [](const std::string& path, int32_t lockState) {
         PolicyLog(LOG_VERBOSE, "First check of %1 returned %2", path, lockState);
      });
   }

   const int64_t lease = YoxConfig::GetLong(kDefaultLockLeaseTimeout, "ovo.lockLeaseTimeoutUS");
   PolicyLog(LOG_TRIVIA, "Sleeping for lockLeaseTimeout of %1 seconds", lease / kMicrosPerSecond);
   // Rounds down to whole milliseconds: 1234567 becomes 1234000.
   SleepMicros(lease / 1000 * 1000);

   bool force = false;
   while (!CheckDone(force)) {
      for (auto position = info->datastores.begin(); position != info->datastores.end();) {
         // A datastore whose response has been started leaves the list, so its VMs are acted on
         // once per run. The others are looked at again in the next pass.
         if (ProcessDatastore(position->first, position->second)) {
            position = info->datastores.erase(position);
         } else {
            ++position;
         }
      }
      CheckVmGuestShutdown();
      // The call stands first because it also cancels; behind the empty test it would be skipped
      // while datastores remain. The run is done once no datastore, pending file request or
      // watched shutdown is left.
      if (!CancelPendingResponses() && info->datastores.empty()) {
         PolicyLog(LOG_INFO, "Done with isolation handling");
         // Goes through CheckDone once more, now forced, so that `_scheduled` is cleared although
         // the host is still isolated.
         force = true;
         continue;
      }
      PolicyLog(LOG_TRIVIA, "Sleep and try again");
      SleepMicros(kPassPause);
   }
}

// Picks the VMs to act on and groups them under their datastore's root path, because the lock
// check that decides their fate is made per datastore. The response is fixed here for the whole
// run.
Ref<IsolationResponseInfo> LocalIsolationPolicy::BuildIsolationResponseInfo()
{
   Ref<IsolationResponseInfo> info(new IsolationResponseInfo());
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   Inventory::VmList vms;
   inventory->GetVmsOfHost(Inventory::kLocalHostKey, vms);

   for (const Ref<Inventory::Vm>& vm : vms) {
      const std::string& vmId = vm->id;
      if (vm->powerState != Inventory::POWERED_ON) {
         PolicyLog(LOG_VERBOSE, "VM %1 is poweredOff. Ignored for host isolation", vmId);
         continue;
      }
      if (vm->ftRole == Inventory::FT_PRIMARY || vm->ftRole == Inventory::FT_SECONDARY) {
         PolicyLog(LOG_INFO, "VM %1 is enabled for FT. Ignored for host isolation", vmId);
         continue;
      }
      // The datastore lookups below need a path on a datastore.
      if (!IsBelowDatastoreRoot(vmId)) {
         PolicyLog(LOG_WARNING, "VM %1 is not on a datastore. Ignored for host isolation", vmId);
         continue;
      }
      bool disabledByPriority = false;
      const std::string response = GetIsolationResponse(vmId, disabledByPriority);
      PolicyLog(LOG_VERBOSE, "Isolation response for VM %1 is %2", vmId, response);
      // Set only where the disabled priority overrode a real response, so a VM that would have
      // been left alone anyway causes no event.
      if (disabledByPriority) {
         LATTIX_ASSERT(response == kNone);
         PolicyLog(LOG_VERBOSE, "VM %1 restart priority is disabled, so no isolation action will occur", vmId);
         OvoPostEvent(vmId, kDisabledEvent, "info", Ref<Plexo::DataArray<Plexo::KeyAnyValue>>(),
                      Ref<Plexo::MethodFault>());
      }
      // Sorted out before the datastore is looked up, so a datastore without a VM to act on gets
      // no entry and no lock check.
      if (response != kPowerOff && response != kShutdown) {
         continue;
      }

      const std::string rootPath = GetDatastoreRootPath(vmId);
      auto position = info->datastores.find(rootPath);
      if (position == info->datastores.end()) {
         Ref<Inventory::Datastore> datastore;
         // The datastore's type is needed to choose its check interval, so a VM whose datastore is
         // unknown is left out.
         if (!inventory->GetDatastore(rootPath, datastore)) {
            PolicyLog(LOG_WARNING, "Datastore %1 of VM %2 is not in the inventory. Ignored for host isolation",
                      rootPath, vmId);
            continue;
         }
         Ref<DatastoreIsolationInfo> entry(new DatastoreIsolationInfo());
         entry->datastoreType = datastore->datastoreType;
         position = info->datastores.emplace(rootPath, entry).first;
      }
      Ref<VmIsolationInfo> vmInfo(new VmIsolationInfo());
      vmInfo->vm = vm;
      vmInfo->response = response;
      position->second->vms.push_back(vmInfo);
   }
   return info;
}

void LocalIsolationPolicy::LogIsolationResponseInfo(const Ref<IsolationResponseInfo>& info)
{
   if (!PolicyLogEnabled(LOG_VERBOSE)) {
      return;
   }
   PolicyLog(LOG_VERBOSE, "Logging IsolationResponseInfo");
   for (const auto& entry : info->datastores) {
      PolicyLog(LOG_VERBOSE, "Datastore %1", entry.first);
      for (const Ref<VmIsolationInfo>& vm : entry.second->vms) {
         PolicyLog(LOG_VERBOSE, "VM %1 isolation response %2", vm->vm->id, vm->response);
      }
   }
}

// Jemt VMs are tried first, then agent VMs, then ordinary ones. The first two return before
// restart priority is considered, so it disables the response of ordinary VMs only. For example,
// an ordinary VM with default response "powerOff" and its own priority "disabled" yields "none"
// and sets `disabledByPriority`.
std::string LocalIsolationPolicy::GetIsolationResponse(const std::string& vmId, bool& disabledByPriority)
{
   disabledByPriority = false;
   Ref<Zeb::Cluster::QavVmSettings> defaults = _clusterConfigCache->GetClusterVmDefaults();
   ClusterConfigCache::QavVmConfigPtr perVmConfig = _clusterConfigCache->GetQavVmConfig();
   const std::string defaultPriority =
      defaults && defaults->IsSetRestartPriority() ? defaults->GetRestartPriority() : kDefaultRestartPriority;
   const std::string defaultResponse =
      defaults && defaults->IsSetIsolationResponse() ? defaults->GetIsolationResponse() : kDefaultIsolationResponse;
   Ref<Zeb::Cluster::QavVmSettings> perVm;
   if (perVmConfig) {
      auto found = perVmConfig->find(vmId);
      if (found != perVmConfig->end()) {
         perVm = found->second;
      }
   }
   const bool perVmResponse = perVm && perVm->IsSetIsolationResponse();

   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   if (inventory->IsJemtVm(vmId)) {
      const bool lodex = inventory->IsLodexDatastore(vmId);
      // The cluster's default is not the starting point here; it applies only if the VM's own
      // setting asks for it.
      std::string response = lodex ? kNone : kPowerOff;
      if (perVmResponse) {
         response = perVm->GetIsolationResponse();
         PolicyLog(LOG_VERBOSE, "[jemt-ha] Isolation response override=%1 for Jemt VM %2", response, vmId);
      }
      if (response == kClusterIsolationResponse) {
         response = defaultResponse;
      }
      PolicyLog(LOG_INFO, "[jemt-ha] Returning isolation response %1 for %2 Jemt VM %3", response,
                lodex ? "Lodex" : "", vmId);
      return response;
   }

   std::string agentVmInfo;
   // Agent VMs are left running unless their own setting says otherwise. The text fetched is not
   // used, only whether there is one.
   if (inventory->GetAgentVmInfo(vmId, agentVmInfo)) {
      std::string response = kNone;
      if (perVmResponse) {
         response = perVm->GetIsolationResponse();
      }
      if (response == kClusterIsolationResponse) {
         response = defaultResponse;
      }
      return response;
   }

   std::string priority = defaultPriority;
   if (perVm && perVm->IsSetRestartPriority()) {
      priority = perVm->GetRestartPriority();
      if (priority == kClusterRestartPriority) {
         priority = defaultPriority;
      }
   }
   std::string response = defaultResponse;
   if (perVmResponse && perVm->GetIsolationResponse() != kClusterIsolationResponse) {
      response = perVm->GetIsolationResponse();
   }
   if (priority == "disabled") {
      // Has to be worked out from the response before "none" replaces it.
      disabledByPriority = response != kNone;
      return kNone;
   }
   return response;
}

// Moves one datastore a step forward and returns true once the response for its VMs has been
// started. Without a deciding lock state it returns false, and the next pass calls it again.
bool LocalIsolationPolicy::ProcessDatastore(const std::string& rootPath, const Ref<DatastoreIsolationInfo>& datastore)
{
   int32_t state = Pending;
   // Tells a check under way from a datastore that has no entry yet, since `state` is Pending in
   // both cases.
   bool pending = false;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      auto found = _datastoreMap.find(rootPath);
      if (found != _datastoreMap.end()) {
         state = found->second;
         pending = state == Pending;
      }
   }

   const int64_t lockCheckTimeout = YoxConfig::GetLong(kDefaultLockCheckTimeout, "ovo.lockCheckTimeoutUS");
   const int64_t now = NowMicros();
   // Counted from when the last check was issued, not from when its answer came.
   const int64_t elapsed = now - datastore->lastLockCheck;
   if (pending) {
      // An unanswered check counts as Unknown: with the default of 60 seconds, one issued at
      // second 0 and still open in a pass at second 61 has its VMs terminated.
      if (elapsed > lockCheckTimeout) {
         PolicyLog(LOG_WARNING, "Timeout checking lock for %1 - will apply isolation response", rootPath);
         state = Unknown;
         YoxMutex::ScopedLock hold(_lock.Get());
         _datastoreMap[rootPath] = Unknown;
      }
   } else {
      const int64_t interval = IsNfsOrObol(datastore->datastoreType) ? kNfsRecheckInterval : kRecheckInterval;
      if (elapsed > interval) {
         {
            YoxMutex::ScopedLock hold(_lock.Get());
            // Marked before the check goes out, so that an answer arriving at once is not
            // overwritten. The lock is released first because RecordLockState takes it.
            _datastoreMap[rootPath] = Pending;
         }
         PolicyLog(LOG_VERBOSE, "Issuing lock check for datastore %1", rootPath);
         Ref<LocalIsolationPolicy> self(this);
         ClusterManager()->CheckDatastoreLock(rootPath, [self](const std::string& path, int32_t lockState) {
            self->RecordLockState(path, lockState);
         });
         datastore->lastLockCheck = now;
         state = Pending;
      }
   }

   // Any other state, a check just issued included, leaves the VMs running for now.
   if (state != LockedByOther && state != Unknown) {
      return false;
   }
   std::list<Ref<VmIsolationInfo>> vms;
   for (const Ref<VmIsolationInfo>& vm : datastore->vms) {
      if (vm->response == kNone) {
         PolicyLog(LOG_INFO, "No isolation action will be taken for VM %1", vm->vm->id);
         continue;
      }
      vms.push_back(vm);
   }
   // Unknown terminates at once, without a power-off file and whichever response is set. With the
   // lock held by another, the file comes first and the VM's own response follows in
   // ApplyIsolationResponse.
   if (state == Unknown) {
      TerminateVms(vms);
   } else {
      InitiateCreatePowerOffFiles(vms);
   }
   return true;
}

// Answers that come after the run has ended are dropped; stored, they would be taken for the next
// run's own.
void LocalIsolationPolicy::RecordLockState(const std::string& rootPath, int32_t lockState)
{
   bool scheduled = false;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      scheduled = _scheduled;
      if (scheduled) {
         _datastoreMap[rootPath] = lockState;
      }
   }
   PolicyLog(LOG_VERBOSE, "Check of %1 returned %2 (scheduled=%3)", rootPath, lockState, scheduled);
}

// Enters all ids before the first request: a callback removes its id, and one that ran ahead of
// the insertion would leave the id behind and keep the run from finishing.
void LocalIsolationPolicy::InitiateCreatePowerOffFiles(const std::list<Ref<VmIsolationInfo>>& vms)
{
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      for (const Ref<VmIsolationInfo>& vm : vms) {
         _pendingVms.insert(vm->vm->id);
      }
   }
   Ref<Cluster::ClusterManager> cluster = ClusterManager();
   Ref<LocalIsolationPolicy> self(this);
   for (const Ref<VmIsolationInfo>& vm : vms) {
      const std::string vmId = vm->vm->id;
      PolicyLog(LOG_VERBOSE, "Creating power-off file for %1", vmId);
      const bool started = cluster->CreatePowerOffFile(vmId, [self, vm, vmId](const std::string&, int32_t status) {
         self->ApplyIsolationResponse(vmId, status, vm);
      });
      // No callback is counted on for a request that did not start, so the id is taken out here.
      if (!started) {
         PolicyLog(LOG_ERROR, "Failed to initiate create power-off file for %1. Not applying isolation response",
                   vmId);
         YoxMutex::ScopedLock hold(_lock.Get());
         _pendingVms.erase(vmId);
      }
   }
}

// Called with the outcome of the power-off file request. The configured response is carried out
// only if the file exists; any other status terminates the VM, even one set to shut down.
void LocalIsolationPolicy::ApplyIsolationResponse(const std::string& vmId, int32_t powerOffFileStatus,
                                                  const Ref<VmIsolationInfo>& vm)
{
   Ref<VmShutdownInfo> shutdown;
   if (powerOffFileStatus != Cluster::ClusterManager::POWER_OFF_OP_EXISTS) {
      DoVmTerminate(vmId);
   } else if (vm->response == kPowerOff) {
      DoVmPowerOff(vmId, false);
   } else if (vm->response == kShutdown) {
      if (InitiateVmGuestShutdown(vm->vm, shutdown)) {
         LATTIX_ASSERT(shutdown);
      }
   }
   // The shutdown is entered and the pending id removed under one hold. In between,
   // CancelPendingResponses could find neither and let the run end with a shutdown unwatched.
   YoxMutex::ScopedLock hold(_lock.Get());
   if (shutdown) {
      _shutdownVms[vmId] = shutdown;
   }
   _pendingVms.erase(vmId);
}

// Two jobs: if the host is no longer isolated, it tries to cancel the power-off file requests
// still open; in either case it tells whether responses are outstanding.
bool LocalIsolationPolicy::CancelPendingResponses()
{
   std::vector<std::string> pending;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      if (!_isolated) {
         pending.assign(_pendingVms.begin(), _pendingVms.end());
      }
   }
   std::vector<std::string> cancelled;
   if (!pending.empty()) {
      Ref<Cluster::ClusterManager> cluster = ClusterManager();
      for (const std::string& vmId : pending) {
         // Only 0 counts as cancelled. Otherwise the id stays until ApplyIsolationResponse removes
         // it.
         if (cluster->CancelStatus(vmId) == 0) {
            PolicyLog(LOG_INFO, "Cancelled isolation response for %1", vmId);
            cancelled.push_back(vmId);
         }
      }
   }
   YoxMutex::ScopedLock hold(_lock.Get());
   for (const std::string& vmId : cancelled) {
      _pendingVms.erase(vmId);
   }
   // Shutdowns count as well, so the run goes on until CheckVmGuestShutdown has settled them.
   return !_pendingVms.empty() || !_shutdownVms.empty();
}

// Holds `_lock` to the end, so flags and lock states belong to one moment; the cluster
// configuration is printed under it too. Members are indented by 4 more, nested content by 8.
void LocalIsolationPolicy::Dump(Lattix::Writer* writer, int32_t indentation)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   const std::string members = Indent(indentation + 4);
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "LocalIsolationPolicy", "(object)");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_isolated", _isolated ? "true" : "false");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_scheduled", _scheduled ? "true" : "false");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_datastoreMap",
                          Lattix::FormatToString("container with %1 element(s).", _datastoreMap.size()));
   // Copied into an ordered map so that the datastores are listed by path.
   std::map<std::string, int32_t> datastores(_datastoreMap.begin(), _datastoreMap.end());
   for (const auto& entry : datastores) {
      Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation + 8), entry.first, entry.second);
   }
   Lattix::FormatToWriter(writer, kDumpLine, members, "_clusterConfigCache", AddressText(_clusterConfigCache.Get()));
   if (_clusterConfigCache) {
      _clusterConfigCache->Print(writer, indentation + 8);
   }
   Lattix::FormatToWriter(writer, kDumpLine, members, "_workQueue", AddressText(_workQueue.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "Policy");
   Policy::Dump(writer, indentation + 8);
}

} // namespace Policies
} // namespace Ivex
