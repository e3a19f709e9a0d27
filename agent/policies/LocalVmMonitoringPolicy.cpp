#include "agent/policies/LocalVmMonitoringPolicy.h"


#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/StatsProvider.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/PolicyUtils.h"
#include "common/ClusterConfigValues.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Policies {

using Notifications::ClusterConfigChange;
using Notifications::DsStateChange;
using Notifications::HostAgentCnxChange;
using Notifications::Notification;
using Notifications::VmAppStateChange;
using Notifications::VmHeartbeatStateChange;
using Notifications::VmStateChange;
using VmOperations::AppHeartbeat;
using VmOperations::GuestKernelCrash;
using VmOperations::HeartbeatType;
using VmOperations::HeartbeatValue;
using VmOperations::VmHeartbeat;

namespace {

// The management API's entity status, as the guest heartbeat carries it.
enum GuestHeartbeatStatus : int32_t { kGray = 0, kGreen = 1, kYellow = 2, kRed = 3 };
// The application heartbeat status.
enum AppHeartbeatStatus : int32_t { kAppStatusGray = 0, kAppStatusGreen = 1, kAppStatusRed = 2 };
// The application state.
constexpr int32_t kAppStateNeedReset = 2;

std::string GuestStatusName(int32_t status)
{
   static const char* const names[] = {"gray", "green", "yellow", "red"};
   return status >= kGray && status <= kRed ? names[status] : std::to_string(status);
}

std::string AppStatusName(int32_t status)
{
   static const char* const names[] = {"appStatusGray", "appStatusGreen", "appStatusRed"};
   return status >= kAppStatusGray && status <= kAppStatusRed ? names[status] : std::to_string(status);
}

const char* BoolText(bool value)
{
   return value ? "true" : "false";
}

Ref<Inventory::InventoryManager> TheInventory()
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory);
   return inventory;
}

Ref<Inventory::StatsProvider> TheStatsProvider()
{
   Ref<Inventory::StatsProvider> stats = TheInventory()->GetStatsProvider();
   LATTIX_ASSERT(stats);
   return stats;
}

// A change that carries only the VM's current guest heartbeat.
Ref<VmHeartbeatStateChange> GuestHeartbeatOf(const Inventory::Vm& vm)
{
   Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange(vm.id));
   change->guestHB = vm.guestHB.value_or(kGray);
   return change;
}

} // namespace

LocalVmMonitoringPolicy::LocalVmMonitoringPolicy(const Ref<WorkQueue>& workQueue,
                                                 const Ref<VmOperations::VmOperationsManager>& vmOpManager,
                                                 const Ref<ClusterConfigCache>& clusterConfigCache)
   : Notifications::QueueingListener<ClusterConfigChange>(workQueue),
     Notifications::QueueingListener<VmHeartbeatStateChange>(workQueue),
     Notifications::QueueingListener<VmAppStateChange>(workQueue),
     Notifications::QueueingListener<HostAgentCnxChange>(workQueue),
     Notifications::QueueingListener<VmStateChange>(workQueue),
     Notifications::QueueingListener<DsStateChange>(workQueue),
     _workQueue(workQueue),
     _vmOpManager(vmOpManager),
     _clusterConfigCache(clusterConfigCache),
     _lock(new YoxMutex("LocalVmMonitoringPolicy", 3))
{
}

LocalVmMonitoringPolicy::~LocalVmMonitoringPolicy()
{
   PolicyLog(LOG_VERBOSE, "Stopping ClusterConfigNotification listener for local VMMonitoring policy.");
   Notification<ClusterConfigChange>::RemoveListener(this);
}

void LocalVmMonitoringPolicy::Start()
{
   PolicyLog(LOG_VERBOSE, "Starting ClusterConfigNotification listener for local VM Monitoring policy.");
   Notification<ClusterConfigChange>::AddListener(this);
}

bool LocalVmMonitoringPolicy::OnEnable()
{
   LATTIX_ASSERT(_workQueue);
   Ref<LocalVmMonitoringPolicy> self(this);
   _workQueue->Enqueue([self]() { self->EnableOnQueue(); });
   return true;
}

bool LocalVmMonitoringPolicy::OnDisable()
{
   LATTIX_ASSERT(_workQueue);
   Ref<LocalVmMonitoringPolicy> self(this);
   _workQueue->Enqueue([self]() { self->DisableOnQueue(); });
   return true;
}

void LocalVmMonitoringPolicy::EnableOnQueue()
{
   PolicyLog(LOG_VERBOSE, "Enabling local VM Monitoring policy.");
   LATTIX_ASSERT(!_isEnabled);
   SetFlag(_isEnabled, true);
   Notification<VmHeartbeatStateChange>::AddListener(this);
   Notification<VmAppStateChange>::AddListener(this);
   if (UpdateConfigProvider()) {
      ProcessVmMonitoringChange();
   }
}

void LocalVmMonitoringPolicy::DisableOnQueue()
{
   PolicyLog(LOG_VERBOSE, "Disabling local VM monitoring policy.");
   LATTIX_ASSERT(_isEnabled);
   SetFlag(_isEnabled, false);
   Notification<VmHeartbeatStateChange>::RemoveListener(this);
   Notification<VmAppStateChange>::RemoveListener(this);
   StopMonitoringAll();
}

bool LocalVmMonitoringPolicy::UpdateConfigProvider()
{
   PolicyLog(LOG_VERBOSE, "Updating configProvider from the clusterConfigCache");
   LATTIX_ASSERT(_clusterConfigCache);
   Ref<VmOperations::VmMonitoringConfigProvider> provider;
   _clusterConfigCache->GetVmMonitoringConfigProvider(provider);
   if (!provider) {
      PolicyLog(LOG_VERBOSE, "VmMonitoringConfigProvider isn't initialized yet. Wait for ClusterConfigChange.");
      return false;
   }
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      _vmMonitoringConfigProvider = provider;
   }
   LATTIX_ASSERT(_vmOpManager);
   _vmOpManager->SetVmMonitoringConfigProvider(provider);
   return true;
}

void LocalVmMonitoringPolicy::HandleChanges(const ConfigChanges&)
{
   PolicyLog(LOG_VERBOSE, "Processing a ClusterConfigChange. Calling ProcessVmMonitoringChange as a result");
   if (UpdateConfigProvider()) {
      ProcessVmMonitoringChange();
   }
}

void LocalVmMonitoringPolicy::ProcessVmMonitoringChange()
{
   if (!_isEnabled) {
      return;
   }
   PolicyLog(LOG_INFO, "Updating VM monitoring cluster configuration");
   LATTIX_ASSERT(_vmMonitoringConfigProvider);
   if (_vmMonitoringConfigProvider->IsVmMonitoringEnabled()) {
      StartMonitoringAll();
   } else {
      StopMonitoringAll();
   }
}

void LocalVmMonitoringPolicy::StartMonitoringAll()
{
   PolicyLog(LOG_INFO, "Initializing VM monitoring ...");
   Notification<HostAgentCnxChange>::AddListener(this);
   Notification<VmStateChange>::AddListener(this);
   Notification<DsStateChange>::AddListener(this);
   RequestHeartbeatMonitoring();
}

void LocalVmMonitoringPolicy::StopMonitoringAll()
{
   Notification<HostAgentCnxChange>::RemoveListener(this);
   Notification<VmStateChange>::RemoveListener(this);
   Notification<DsStateChange>::RemoveListener(this);
   MoveAllVmsTo(VmOperations::Gray);
   PolicyLog(LOG_INFO, "Stopped monitoring all heartbeats");
}

void LocalVmMonitoringPolicy::MoveAllVmsTo(HeartbeatValue value)
{
   LATTIX_ASSERT(value != VmOperations::Red);
   UnsubscribeAll();
   PolicyLog(LOG_INFO, "Moving all VMs into heartbeat state %1", static_cast<int32_t>(value));
   _vmOpManager->MonitorHeartbeat(VmHeartbeat, value, false);
   _vmOpManager->MonitorHeartbeat(AppHeartbeat, value, false);
}

void LocalVmMonitoringPolicy::RequestHeartbeatMonitoring()
{
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   SetFlag(_isConnected, Inventory::IsHostAgentConnected());
   Inventory::VmList vms;
   inventory->GetVmsOfHost(inventory->GetLocalHostKey(), vms);
   for (const Ref<Inventory::Vm>& vm : vms) {
      const std::string& vmId = vm->id;
      const int32_t guestHeartbeat = vm->guestHB.value_or(kGray);
      const bool crashed = vm->guestKernelCrashed > 0;
      std::shared_ptr<Settings> settings = GetSettings(vmId);
      if (vm->powerState != Inventory::POWERED_ON) {
         StopAppMonitoring(vmId);
         StopGuestMonitoring(vmId);
         continue;
      }

      if (!settings->isGuestMonitoringEnabled) {
         StopGuestMonitoring(vmId);
      } else if (!_isConnected) {
         UnsubscribeFromQuickStats(vmId);
         SendHeartbeat(vmId, VmHeartbeat, VmOperations::Green, crashed);
      } else if (crashed) {
         PolicyLog(LOG_INFO, "GOSdump monitoring via RequestHeartbeatMonitoring");
         SendHeartbeat(vmId, GuestKernelCrash, VmOperations::Gray, true);
      } else if (guestHeartbeat == kRed) {
         PolicyLog(LOG_INFO, "SubscribeForQuickStats");
         SubscribeForQuickStats(vmId);
      } else {
         UnsubscribeFromQuickStats(vmId);
         SendHeartbeat(vmId, VmHeartbeat, VmOperations::Green, false);
      }

      if (!settings->isAppMonitoringEnabled) {
         StopAppMonitoring(vmId);
         continue;
      }
      if (!_isConnected) {
         SendHeartbeat(vmId, AppHeartbeat, VmOperations::Green, crashed);
         continue;
      }
      const bool appRed = vm->appHB && *vm->appHB == kAppStatusRed;
      const bool needReset = vm->appState && *vm->appState == kAppStateNeedReset;
      if (appRed) {
         SendHeartbeat(vmId, AppHeartbeat, VmOperations::Red, crashed);
         PolicyLog(LOG_INFO, "Application monitoring heartbeat for VM %1 is RED", vmId);
      }
      if (needReset) {
         PolicyLog(LOG_INFO, "Application state for VM %1 is appStateNeedReset", vmId);
         _vmOpManager->ImmediateReset(vmId);
      }
      if (appRed || needReset) {
         continue;
      }
      if (crashed) {
         PolicyLog(LOG_INFO, "Not requesting app hb monitoring as GOS has crashed");
      } else {
         SendHeartbeat(vmId, AppHeartbeat, VmOperations::Green, false);
      }
   }
}

void LocalVmMonitoringPolicy::StopGuestMonitoring(const std::string& vmId)
{
   UnsubscribeFromQuickStats(vmId);
   SendHeartbeat(vmId, VmHeartbeat, VmOperations::Gray, false);
   PolicyLog(LOG_INFO, "Stopped monitoring GUEST heartbeat for VM %1", vmId);
}

void LocalVmMonitoringPolicy::StopAppMonitoring(const std::string& vmId)
{
   SendHeartbeat(vmId, AppHeartbeat, VmOperations::Gray, false);
   PolicyLog(LOG_INFO, "Stopped monitoring APP heartbeat for VM %1", vmId);
}

void LocalVmMonitoringPolicy::HandleChanges(const HeartbeatChanges& changes)
{
   if (!IsMonitoring()) {
      return;
   }
   if (!_isConnected) {
      PolicyLog(LOG_INFO, "Disconnected from kelpd. Skip processing VM heartbeat changes.");
      return;
   }
   Ref<Inventory::InventoryManager> inventory = TheInventory();
   const std::string localHost = inventory->GetLocalHostKey();
   for (const Ref<VmHeartbeatStateChange>& change : changes) {
      LATTIX_ASSERT(change);
      const std::string& vmId = change->vmId;
      std::shared_ptr<Settings> settings = GetSettings(vmId);
      Ref<Inventory::Vm> vm;
      if (!inventory->GetVmCopy(vmId, vm) || !vm || !vm->IsOnHost(localHost)) {
         PolicyLog(LOG_TRIVIA, "Vm %1 is not on local host. Skip localVmMonitoring.", vmId);
         continue;
      }
      bool crashed = vm->guestKernelCrashed > 0;
      PolicyLog(LOG_VERBOSE, "VM %1: VM inventory cache : GuestKernelCrashed is %2", vmId, BoolText(crashed));

      if (change->guestKernelCrashed != Inventory::TRI_STATE_UNSET && settings->isGuestMonitoringEnabled) {
         crashed = change->guestKernelCrashed > 0;
         PolicyLog(LOG_VERBOSE, "VM %1: New Change : GuestKernelCrashed is %2", vmId, BoolText(crashed));
         Ivex::Cluster::ClusterConfigValues values;
         _clusterConfigCache->GetClusterConfigValues(values);
         if (values.waitForDumpOnGosCrash) {
            PolicyLog(LOG_VERBOSE, "guestKerneCrashed transitioned to %1 for VM %2", BoolText(crashed), vmId);
            // The operation table waits for the crash dump before it resets.
            SendHeartbeat(vmId, GuestKernelCrash, VmOperations::Gray, crashed);
         } else if (crashed) {
            PolicyLog(LOG_VERBOSE, "Immediately resetting VM %1 because of GOS crash", vmId);
            _vmOpManager->ImmediateReset(vmId);
         }
      }

      if (crashed) {
         PolicyLog(LOG_VERBOSE, "VM %1: Supressing vmtools heartbeat changes because GOS crashed flag is %2", vmId,
                   BoolText(crashed));
      } else if (change->guestHB && settings->isGuestMonitoringEnabled) {
         const int32_t status = *change->guestHB;
         PolicyLog(LOG_VERBOSE, "VM %1: guest heartbeat transitioned to %2", vmId, GuestStatusName(status));
         if (status == kRed) {
            SubscribeForQuickStats(vmId);
         } else if (status == kGray || status == kGreen || status == kYellow) {
            UnsubscribeFromQuickStats(vmId);
            SendHeartbeat(vmId, VmHeartbeat, VmOperations::Green, false);
            PolicyLog(LOG_VERBOSE, "VM %1: guest OS heartbeat transitioned to %2", vmId, GuestStatusName(status));
         }
      }

      if (change->appHB && settings->isAppMonitoringEnabled) {
         const int32_t status = *change->appHB;
         if (status == kAppStatusGray || status == kAppStatusGreen || status == kAppStatusRed) {
            const HeartbeatValue value = status == kAppStatusRed ? VmOperations::Red : VmOperations::Green;
            SendHeartbeat(vmId, AppHeartbeat, value, crashed);
            PolicyLog(LOG_VERBOSE, "VM %1: application heartbeat transitioned to %2", vmId, AppStatusName(status));
         }
      }
   }
}

void LocalVmMonitoringPolicy::HandleChanges(const AppStateChanges& changes)
{
   if (!IsMonitoring()) {
      PolicyLog(LOG_TRIVIA, "VM Monitoring disabled");
      return;
   }
   if (!_isConnected) {
      PolicyLog(LOG_INFO, "Disconnected from kelpd. Skip processing VM app state changes.");
      return;
   }
   for (const Ref<VmAppStateChange>& change : changes) {
      LATTIX_ASSERT(change);
      if (!change->appState) {
         continue;
      }
      if (!GetSettings(change->vmId)->isAppMonitoringEnabled) {
         continue;
      }
      if (*change->appState == kAppStateNeedReset) {
         _vmOpManager->ImmediateReset(change->vmId);
      } else {
         _vmOpManager->CancelImmediateReset(change->vmId);
      }
   }
}

void LocalVmMonitoringPolicy::HandleChanges(const ConnectionChanges& changes)
{
   LATTIX_ASSERT(changes.size() == 1 && changes.front());
   if (!IsMonitoring()) {
      return;
   }
   SetFlag(_isConnected, changes.front()->state == HostAgentCnxChange::CONNECTED);
   if (!_isConnected) {
      PolicyLog(LOG_INFO, "Lost connection to the host agent");
      // No VM is reset for heartbeats missed while nobody can see them.
      MoveAllVmsTo(VmOperations::Green);
   }
}

void LocalVmMonitoringPolicy::HandleChanges(const VmChanges& changes)
{
   if (!IsMonitoring()) {
      return;
   }
   if (!_isConnected) {
      PolicyLog(LOG_INFO, "Disconnected from kelpd. Skip processing changes.");
      return;
   }
   for (const Ref<VmStateChange>& change : changes) {
      LATTIX_ASSERT(change);
      const std::string& vmId = change->id;
      const bool removed = change->removed > 0;
      const bool notRunning = change->pwrState && (*change->pwrState == Inventory::POWERED_OFF ||
                                                   *change->pwrState == Inventory::POWER_STATE_UNKNOWN);
      if (removed || notRunning || (change->pwrLocalHost && !*change->pwrLocalHost)) {
         StopAppMonitoring(vmId);
         StopGuestMonitoring(vmId);
         continue;
      }
      if (!change->pwrLocalHost) {
         continue;
      }
      PolicyLog(LOG_TRIVIA, "Powered on locally: %1", vmId);
      Ref<Inventory::Vm> vm;
      if (!TheInventory()->GetVmCopy(vmId, vm) || !vm) {
         PolicyLog(LOG_VERBOSE, "Vm %1 has been removed. Skipping", vmId);
         continue;
      }
      HandleChanges(HeartbeatChanges{GuestHeartbeatOf(*vm)});
   }
}

void LocalVmMonitoringPolicy::HandleChanges(const DatastoreChanges& changes)
{
   if (!_isConnected) {
      PolicyLog(LOG_INFO, "Disconnected from kelpd. Skip processing changes.");
      return;
   }
   std::set<std::string> accessibleAgain;
   for (const Ref<DsStateChange>& change : changes) {
      LATTIX_ASSERT(change);
      if (change->changeType != DsStateChange::AccessibilityUpdate || !change->mountHost.empty() ||
          !change->kelpdMoId || !change->accessible) {
         continue;
      }
      const std::string& moId = *change->kelpdMoId;
      PolicyLog(LOG_VERBOSE, "Datastore access update: isAccessible=%1 datastore=%2", BoolText(*change->accessible),
                moId);
      if (!*change->accessible) {
         _inaccessibleDatastores.insert(moId);
      } else if (_inaccessibleDatastores.erase(moId) != 0) {
         accessibleAgain.insert(moId);
      }
   }
   if (!accessibleAgain.empty() && IsMonitoring()) {
      ReplayDatastoreVms(accessibleAgain);
   }
}

void LocalVmMonitoringPolicy::ReplayDatastoreVms(const std::set<std::string>& datastores)
{
   Ref<ClusterConfigCache::DaktConfigProviderImpl> dakt = _clusterConfigCache->GetDaktConfigProvider();
   VmSnapshotSet vms;
   GetVmsUsingDatastores(datastores, vms);
   HeartbeatChanges heartbeats;
   AppStateChanges appStates;
   for (const auto& entry : vms) {
      const std::string& vmId = entry.first;
      if (dakt && dakt->IsDaktEnabled()) {
         Ref<VmOperations::DaktConfigProvider::Settings> protection = dakt->GetVmSettings(vmId);
         bool resetsOnApdCleared = false;
         if (protection) {
            YoxMutex::ScopedLock hold(dakt->setsLock.Get());
            resetsOnApdCleared =
               protection->IsSetVmReactionOnAPDCleared() && protection->GetVmReactionOnAPDCleared() == "reset";
         }
         if (resetsOnApdCleared) {
            PolicyLog(LOG_VERBOSE,
                      "DAKT reset is enabled on this VM. So skip processing datastore access change for VM %1", vmId);
            continue;
         }
      }
      const Inventory::Vm& vm = *entry.second;
      if (GetSettings(vmId)->isAppMonitoringEnabled && vm.appState && *vm.appState == kAppStateNeedReset) {
         appStates.push_back(new VmAppStateChange(vmId, kAppStateNeedReset));
      } else {
         heartbeats.push_back(GuestHeartbeatOf(vm));
      }
   }
   if (!heartbeats.empty()) {
      HandleChanges(heartbeats);
   }
   if (!appStates.empty()) {
      HandleChanges(appStates);
   }
}

bool LocalVmMonitoringPolicy::SubscribeForQuickStats(const std::string& vmId)
{
   ActiveFlag flag = std::make_shared<bool>(true);
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      if (!_subscriptions.emplace(vmId, flag).second) {
         return false;
      }
   }
   Ref<LocalVmMonitoringPolicy> self(this);
   const bool subscribed = TheStatsProvider()->SubscribeForQuickStats(
      vmId, [self, flag](const std::string& id, Inventory::QuickStats* stats, const Lattix::Exception* error) {
         self->QueueQuickStats(id, flag, stats, error);
      });
   PolicyLog(LOG_VERBOSE, "Subscribed %1 for stats: %2", vmId, BoolText(subscribed));
   return true;
}

bool LocalVmMonitoringPolicy::UnsubscribeFromQuickStats(const std::string& vmId)
{
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      auto found = _subscriptions.find(vmId);
      if (found == _subscriptions.end()) {
         return false;
      }
      *found->second = false;
      _subscriptions.erase(found);
   }
   TheStatsProvider()->UnsubscribeFromQuickStats(vmId);
   PolicyLog(LOG_VERBOSE, "Unsubscribed %1 from stats", vmId);
   return true;
}

void LocalVmMonitoringPolicy::UnsubscribeAll()
{
   std::unordered_map<std::string, ActiveFlag> subscribed;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      for (auto& entry : _subscriptions) {
         *entry.second = false;
      }
      subscribed.swap(_subscriptions);
   }
   if (subscribed.empty()) {
      return;
   }
   Ref<Inventory::StatsProvider> stats = TheStatsProvider();
   for (const auto& entry : subscribed) {
      stats->UnsubscribeFromQuickStats(entry.first);
      PolicyLog(LOG_VERBOSE, "Unsubscribed %1 from stats", entry.first);
   }
}

void LocalVmMonitoringPolicy::QueueQuickStats(const std::string& vmId, const ActiveFlag& flag,
                                              Inventory::QuickStats* stats, const Lattix::Exception* error)
{
   Ref<Inventory::QuickStats> held(stats);
   std::shared_ptr<Lattix::Exception> carried(error != nullptr ? error->Clone() : nullptr);
   Ref<LocalVmMonitoringPolicy> self(this);
   _workQueue->Enqueue([self, vmId, flag, held, carried]() { self->ProcessQuickStats(vmId, flag, held, carried); });
}

void LocalVmMonitoringPolicy::ProcessQuickStats(const std::string& vmId, const ActiveFlag& flag,
                                                const Ref<Inventory::QuickStats>& stats,
                                                const std::shared_ptr<Lattix::Exception>& error)
{
   LATTIX_ASSERT(flag);
   bool active = false;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      active = *flag;
      auto found = _subscriptions.find(vmId);
      const bool held = found != _subscriptions.end() && found->second == flag;
      LATTIX_ASSERT(active == held);
   }
   if (!active) {
      PolicyLog(LOG_TRIVIA, "No longer listening for heartbeat quick stats. VM:%1", vmId);
      return;
   }
   if (error) {
      LATTIX_ASSERT(!stats);
      PolicyLog(LOG_WARNING, "No heartbeat quick stats are available for VM:%1, %2", vmId, *error);
      return;
   }
   const HeartbeatValue value = JudgeQuickStats(stats.Get(), vmId);
   if (value == VmOperations::Gray) {
      return;
   }
   Ref<Inventory::Vm> vm;
   if (!TheInventory()->GetVmCopy(vmId, vm) || !vm) {
      PolicyLog(LOG_VERBOSE, "VM %1 is no longer in inventory. Skip processing quickstats", vmId);
      return;
   }
   const bool crashed = vm->guestKernelCrashed > 0;
   PolicyLog(LOG_INFO, "Quick stats guest QS heartbeat for VM:%1, is %2guestKernelCrashed is %3", vmId,
             static_cast<int32_t>(value), BoolText(crashed));
   SendHeartbeat(vmId, VmHeartbeat, value, crashed);
}

HeartbeatValue LocalVmMonitoringPolicy::JudgeQuickStats(const Inventory::QuickStats* stats, const std::string& vmId)
{
   LATTIX_ASSERT(stats != nullptr);
   const Inventory::VmQuickStats* vmStats = stats->vmStats.Get();
   const char* incomplete = nullptr;
   if (vmStats == nullptr) {
      incomplete = "Heartbeat quick stats are incomplete (vmStats). VM:%1";
   } else if (!vmStats->hbValue) {
      incomplete = "Heartbeat quick stats are incomplete (hbValue). VM:%1";
   } else if (!stats->sampleInterval) {
      incomplete = "Heartbeat quick stats are incomplete (sampleInterval). VM:%1";
   } else if (*stats->sampleInterval <= 0) {
      incomplete = "Heartbeat quick stats have invalid sampleInterval. VM:%1";
   } else if (!vmStats->uptime) {
      incomplete = "Heartbeat quick stats are incomplete (uptime). VM:%1";
   }
   // What tells nothing never counts as a lost heartbeat.
   if (incomplete != nullptr) {
      PolicyLog(LOG_WARNING, incomplete, vmId);
      return VmOperations::Green;
   }
   LATTIX_ASSERT(vmStats->vmId == vmId);
   std::shared_ptr<Settings> settings = GetSettings(vmId);
   if (settings->isGuestMonitoringEnabled && *vmStats->uptime >= settings->minUptime) {
      if (*vmStats->hbValue != 0) {
         return VmOperations::Green;
      }
      PolicyLog(LOG_VERBOSE, "Guest heartbeat is lost (red). VM:%1", vmId);
      return VmOperations::Red;
   }
   PolicyLog(LOG_VERBOSE, "Insufficient uptime (%1 sec). VM:%2", *vmStats->uptime, vmId);
   return VmOperations::Gray;
}

std::shared_ptr<LocalVmMonitoringPolicy::Settings> LocalVmMonitoringPolicy::GetSettings(const std::string& vmId)
{
   LATTIX_ASSERT(_vmMonitoringConfigProvider);
   std::shared_ptr<Settings> settings = _vmMonitoringConfigProvider->GetVmSettings(vmId);
   LATTIX_ASSERT(settings);
   return settings;
}

void LocalVmMonitoringPolicy::SetFlag(bool& flag, bool value)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   flag = value;
}

bool LocalVmMonitoringPolicy::IsMonitoring()
{
   return _isEnabled && _vmMonitoringConfigProvider && _vmMonitoringConfigProvider->IsVmMonitoringEnabled();
}

void LocalVmMonitoringPolicy::SendHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                            bool guestKernelCrashed)
{
   _vmOpManager->MonitorHeartbeat(vmId, type, value, guestKernelCrashed);
}

void LocalVmMonitoringPolicy::Dump(Lattix::Writer* writer, int32_t indentation)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   Lattix::FormatToWriter(writer, "\nMODULE=VMAPPMONITORING\n");
   if (_vmMonitoringConfigProvider) {
      Lattix::FormatToWriter(writer, "MaxIoStatsSamples = %1\n", _vmMonitoringConfigProvider->GetMaxIoStatsSamples());
      Lattix::FormatToWriter(writer, "IoStatsInterval = %1\n", _vmMonitoringConfigProvider->GetIoStatsInterval());
      Lattix::FormatToWriter(writer, "IsVmMonitoringEnabled = %1\n",
                             BoolText(_vmMonitoringConfigProvider->IsVmMonitoringEnabled()));
   }
   if (!_subscriptions.empty()) {
      Lattix::FormatToWriter(writer, "%1 VMs have a red heartbeat\n", static_cast<uint64_t>(_subscriptions.size()));
      for (const auto& entry : _subscriptions) {
         Lattix::FormatToWriter(writer, "***\n");
         Lattix::FormatToWriter(writer, "VMId = %1\n", entry.first);
         if (!_vmMonitoringConfigProvider) {
            continue;
         }
         std::shared_ptr<Settings> settings = _vmMonitoringConfigProvider->GetVmSettings(entry.first);
         if (settings) {
            Lattix::FormatToWriter(writer,
                                   "isGuestMonitoringEnabled=%1 isAppMonitoringEnabled=%2 failureInterval=%3 "
                                   "minUptime=%4 maxFailures=%5 maxFailureWindow=%6\n",
                                   BoolText(settings->isGuestMonitoringEnabled),
                                   BoolText(settings->isAppMonitoringEnabled), settings->failureInterval,
                                   settings->minUptime, settings->maxFailures, settings->maxFailureWindow);
         }
      }
   }
   const std::string members = Indent(indentation + 4);
   const int32_t baseIndentation = indentation + 8;
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "LocalVmMonitoringPolicy", "(object)");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_workQueue", AddressText(_workQueue.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_vmOpManager", AddressText(_vmOpManager.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_isEnabled", BoolText(_isEnabled));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_isConnected", BoolText(_isConnected));
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<ClusterConfigChange>");
   Notifications::QueueingListener<ClusterConfigChange>::Dump(writer, baseIndentation);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<VmHeartbeatStateChange>");
   Notifications::QueueingListener<VmHeartbeatStateChange>::Dump(writer, baseIndentation);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<VmAppStateChange>");
   Notifications::QueueingListener<VmAppStateChange>::Dump(writer, baseIndentation);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<HostAgentCnxChange>");
   Notifications::QueueingListener<HostAgentCnxChange>::Dump(writer, baseIndentation);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<VmStateChange>");
   Notifications::QueueingListener<VmStateChange>::Dump(writer, baseIndentation);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<DsStateChange>");
   Notifications::QueueingListener<DsStateChange>::Dump(writer, baseIndentation);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "Policy");
   Policy::Dump(writer, baseIndentation);
   Lattix::FormatToWriter(writer, kDumpLine, members, "_clusterConfigCache", AddressText(_clusterConfigCache.Get()));
   if (_clusterConfigCache) {
      _clusterConfigCache->Print(writer, baseIndentation);
   }
}

} // namespace Policies
} // namespace Ivex
