/*
 * Turns cluster configuration changes and VM state changes into settings that other code fetches
 * as providers or shared objects. A configuration change replaces the parsed fields, the per-VM
 * map and the provider under _lock; a VM change edits the provider's set of FT primaries. Cluster
 * defaults and the per-VM map are cloned before ParseDaktConfiguration runs, since it fills their
 * gaps and builds the provider from them. _lock is taken before a provider's setsLock, and the
 * inventory is asked only while _lock is free. The monitor periods are atomics outside that lock.
 */
#include "agent/policies/ClusterConfigCache.h"

#include "agent/common/OvoUtil.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/PolicyUtils.h"
#include "common/YoxQavHelpers.h"
#include "common/YoxQavOptions.h"
#include "lattix/main/Format.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/schema/Pandl/zeb.option.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {

namespace {

const char kUncleanPowerOffKey[] = "ovo.policy.uncleanPowerOffMonitorPeriod";
const char kUnknownStateKey[] = "ovo.policy.unknownStateMonitorPeriod";
const char kUnknownStateLodexKey[] = "ovo.policy.unknownStateMonitorPeriodForLodexVm";
// An agent VM entry with this text as its host id is kept out of the agent VM set; see
// UpdateAgentVms.
const char kJemtMarkerHostId[] = "jemt.impossible.host.id.for.ovo";
// Applies when the options name no interval and also when they cannot be parsed.
constexpr int32_t kDefaultIoStatsInterval = 120;

const char* EnabledText(bool enabled)
{
   return enabled ? "enabled" : "disabled";
}

// The cast relies on Clone giving back an object of the same type as its source. The Ref holds the
// new object, which can be changed without touching the const original.
template <class T>
Ref<T> CloneOf(const T* object)
{
   return Ref<T>(static_cast<T*>(object->Clone()));
}

// UpdateFromConfig works on a plain integer, so the value passes through a local. Readers see the
// old or the new number, not a state in between.
void UpdateAtomicFromConfig(const char* key, int64_t defaultValue, std::atomic<int64_t>& value)
{
   int64_t current = value.load();
   UpdateFromConfig(key, defaultValue, 1, current);
   value.store(current);
}

// Lets log lines name a VM that was not found without reading through a null reference.
std::string RecordText(const Ref<Inventory::Vm>& vm)
{
   return vm ? vm->id : std::string("Null");
}

} // namespace

// The per-VM map starts empty and not null, because GetVmMonitoringConfigProvider dereferences it
// even if no configuration has arrived yet.
ClusterConfigCache::ClusterConfigCache(const Ref<WorkQueue>& workQueue)
   : Notifications::QueueingListener<Notifications::ClusterConfigChange>(workQueue),
     Notifications::QueueingListener<Notifications::VmStateChange>(workQueue),
     _workQueue(workQueue),
     _qavVmConfig(std::make_shared<QavVmConfig>()),
     _lock(new YoxMutex("ClusterConfigCache", 2))
{
   ReadPolicyKeys();
   // The lowest layer of the protection settings. ParseDaktConfiguration asserts that it is there,
   // so it has to exist before the first change is handled.
   YoxQav::ApplyDefaultDaktSettings(false, _defaultDaktSettings);
}

// Start hands this object to the notifications, so it is taken out again before its members go.
// After an explicit Stop the removal runs a second time.
ClusterConfigCache::~ClusterConfigCache()
{
   Stop();
}

void ClusterConfigCache::Start()
{
   PolicyLog(LOG_VERBOSE, "Starting the failure manager's clusterConfig cache");
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(this);
   Notifications::Notification<Notifications::VmStateChange>::AddListener(this);
}

void ClusterConfigCache::Stop()
{
   PolicyLog(LOG_VERBOSE, "Stopping the failure manager's clusterConfig cache");
   Notifications::Notification<Notifications::ClusterConfigChange>::RemoveListener(this);
   Notifications::Notification<Notifications::VmStateChange>::RemoveListener(this);
}

// The result is null until a change with a QAV configuration has been handled. The next such
// change installs a new provider; a caller that keeps the old one no longer sees updates to its
// agent VMs and FT primaries, so it should be fetched anew.
Ref<ClusterConfigCache::DaktConfigProviderImpl> ClusterConfigCache::GetDaktConfigProvider()
{
   YoxMutex::ScopedLock hold(_lock.Get());
   return _daktConfigProvider;
}

// Builds a new provider on each call, with flags, interval, defaults and map taken in one hold of
// the lock so that they belong together. FT partners then inherit: if vmA has settings and its
// ftPair is vmB, which has none, vmB is entered with the settings of vmA in a separate map.
void ClusterConfigCache::GetVmMonitoringConfigProvider(Ref<VmOperations::VmMonitoringConfigProvider>& provider)
{
   Ref<VmMonitoringConfigProviderImpl> built;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      built = new VmMonitoringConfigProviderImpl(_guestMonitoringEnabled, _appMonitoringEnabled, _ioStatsInterval,
                                                 _clusterVmDefaults, _qavVmConfig);
   }
   // The inventory outside the lock; the map is never changed once published.
   const QavVmConfig& perVm = *built->_qavVmConfig;
   if (!perVm.empty()) {
      Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
      LATTIX_ASSERT(inventory);
      for (const auto& entry : perVm) {
         Ref<Inventory::Vm> vm;
         // A configured VM may be unknown to the inventory. Its own settings stay in the map; only
         // the entry for a partner is left out.
         if (!inventory->GetVmCopy(entry.first, vm) || !vm) {
            PolicyLog(LOG_TRIVIA, "VM %1 is not found in the inventory", entry.first);
            continue;
         }
         // Settings that the partner has itself win over inherited ones, hence the lookup of the
         // partner in the same map.
         if (vm->ftRole == Inventory::FT_UNKNOWN || !vm->ftPair || perVm.count(*vm->ftPair) != 0) {
            continue;
         }
         built->_ftPairVmConfig.emplace(*vm->ftPair, entry.second);
      }
   }
   // Assigned last, so the caller's reference does not change before the partner entries are
   // complete.
   provider = built;
}

Ref<Zeb::Cluster::QavVmSettings> ClusterConfigCache::GetClusterVmDefaults()
{
   YoxMutex::ScopedLock hold(_lock.Get());
   return _clusterVmDefaults;
}

// Each configuration change installs a new map and does not refill the old one, so a caller can go
// on reading its map without the lock.
ClusterConfigCache::QavVmConfigPtr ClusterConfigCache::GetQavVmConfig()
{
   YoxMutex::ScopedLock hold(_lock.Get());
   return _qavVmConfig;
}

// Copied while the lock is held, so the values all come from the same change.
void ClusterConfigCache::GetClusterConfigValues(Ivex::Cluster::ClusterConfigValues& out)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   out = _qavOptions;
}

void ClusterConfigCache::Print(Lattix::Writer* writer, int32_t indentation)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   // A negative indentation counts as 0; cast to size_t as it is, it would ask for a string of
   // enormous length.
   const int32_t own = indentation > 0 ? indentation : 0;
   const std::string indent(static_cast<size_t>(own), ' ');
   const std::string members(static_cast<size_t>(own + 4), ' ');
   const char* line = "%1%2 = %3\n";
   Lattix::FormatToWriter(writer, line, indent, "ClusterConfigCache", "(object)");
   Lattix::FormatToWriter(writer, line, members, "_workQueue", AddressText(_workQueue.Get()));
   Lattix::FormatToWriter(writer, line, members, "base class", "QueueingListener<ClusterConfigChange>");
   Notifications::QueueingListener<Notifications::ClusterConfigChange>::Dump(writer, own + 8);
}

// Applies only the last change in the list; of three queued changes the first two are not looked
// at. If the last one has no QAV configuration, just the agent VMs of the present provider and the
// policy keys are refreshed, and the other settings stay as they are.
void ClusterConfigCache::HandleChanges(const ConfigChanges& changes)
{
   PolicyLog(LOG_TRIVIA, "Received a list of %1 changes", changes.size());
   if (changes.empty()) {
      return;
   }
   const Ref<Notifications::ClusterConfigChange>& change = changes.back();
   LATTIX_ASSERT(change && change->config);
   const Ivex::ConfigInfoEx* config = change->config.Get();
   const Zeb::Cluster::QavConfigInfo* qavConfig = config->GetQavConfig();
   if (qavConfig == nullptr) {
      {
         YoxMutex::ScopedLock hold(_lock.Get());
         if (_daktConfigProvider) {
            UpdateAgentVms(*_daktConfigProvider, config);
         }
      }
      ReadPolicyKeys();
      return;
   }
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory);
   // Asked ahead of the lock, so that the inventory is not called while it is held.
   const bool vrekSupported = inventory->IsVrekEnabled();
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      // An unset field keeps its former value, here as well as for host monitoring and component
      // protection below.
      if (qavConfig->IsSetEnabled()) {
         _failoverEnabled = qavConfig->GetEnabled();
         PolicyLog(LOG_INFO, "Failover is %1", EnabledText(_failoverEnabled));
      }
      if (qavConfig->IsSetHostMonitoring()) {
         _hostMonitoringEnabled = qavConfig->GetHostMonitoring() == "enabled";
         PolicyLog(LOG_INFO, "Host monitoring is %1", EnabledText(_hostMonitoringEnabled));
      }
      ParseVmMonitoringSettings(qavConfig);
      PolicyLog(LOG_INFO, "Update _qavOptions");
      // Has to come before ParseDaktConfiguration, which passes these values to the new provider.
      _qavOptions = change->values;
      // If the change has no default VM settings, the earlier clone stays in use, including the
      // gaps that ParseDaktConfiguration filled in it.
      if (qavConfig->GetDefaultVmSettings() != nullptr) {
         PolicyLog(LOG_INFO, "Update clusterVmDefaults");
         _clusterVmDefaults = CloneOf(qavConfig->GetDefaultVmSettings());
      }
      // Clones only: what the cache changes in place never reaches the
      // configuration the cluster manager holds.
      QavVmConfigPtr perVm = std::make_shared<QavVmConfig>();
      const Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>* entries = config->GetQavVmConfig();
      // The null test covers a configuration without a per-VM list. The new map is then empty and
      // still replaces the old one, so overrides that left the configuration do not live on.
      for (int32_t i = 0; entries != nullptr && i < entries->GetLength(); ++i) {
         const Zeb::Cluster::QavVmConfigInfo* entry = entries->GetAt(i);
         LATTIX_ASSERT(entry != nullptr);
         // Path and settings are read through the agent's own entry type; an entry of another type
         // trips the assert below.
         const auto* agentEntry = dynamic_cast<const Ivex::QavVmConfigInfo*>(entry);
         LATTIX_ASSERT(agentEntry != nullptr);
         if (agentEntry->GetQavSettings() == nullptr) {
            continue;
         }
         (*perVm)[agentEntry->GetCfgFilePath()] = CloneOf(agentEntry->GetQavSettings());
         PolicyLog(LOG_INFO, "Update qavVmConfig for %1", agentEntry->GetCfgFilePath());
      }
      // Getters cannot see this map until the lock is released, and by then ParseDaktConfiguration
      // has replaced the default markers in its entries.
      _qavVmConfig = perVm;
      PolicyLog(LOG_INFO, "Update DAKT settings");
      if (qavConfig->IsSetVmComponentProtecting()) {
         _daktEnabled = qavConfig->GetVmComponentProtecting() == "enabled";
         PolicyLog(LOG_INFO, "QavConfig#vmComponentProtecting is %1", EnabledText(_daktEnabled));
      }
      // Last of the steps under the lock, because it reads the flags, options, defaults and map
      // set above.
      ParseDaktConfiguration(config, vrekSupported);
      PolicyLog(LOG_INFO, "Finish ParseDaktConfiguration");
   }
   ReadPolicyKeys();
}

// The flags and the interval start from their defaults on each call, so a setting dropped from the
// configuration does not linger. Of the parsed options only the interval is used; the other six
// are passed because the parser fills them all.
void ClusterConfigCache::ParseVmMonitoringSettings(const Zeb::Cluster::QavConfigInfo* qavConfig)
{
   LATTIX_ASSERT(qavConfig != nullptr);
   int32_t ioStatsInterval = kDefaultIoStatsInterval;
   if (qavConfig->GetOption() != nullptr) {
      Lattix::Optional<bool> failoverEnabled;
      Lattix::Optional<int32_t> failureInterval;
      Lattix::Optional<int32_t> appMonFailureInterval;
      Lattix::Optional<int32_t> maxFailures;
      Lattix::Optional<int32_t> maxFailureWindow;
      Lattix::Optional<int32_t> minUptime;
      Lattix::Optional<int32_t> parsedInterval;
      try {
         YoxQav::ParseVmMonitoringOptions(qavConfig->GetOption(), failoverEnabled, failureInterval,
                                          appMonFailureInterval, maxFailures, maxFailureWindow, minUptime,
                                          parsedInterval);
         if (parsedInterval.IsSet()) {
            ioStatsInterval = parsedInterval.GetValue();
         }
      } catch (const Plexo::Fault::InvalidArgument::Exception& error) {
         // A bad option affects only the interval: the monitoring flags below are still set from
         // the configuration.
         PolicyLog(LOG_ERROR, "Failed to parse advanced VM monitoring settings: %1", error);
         ioStatsInterval = kDefaultIoStatsInterval;
      }
   }
   _ioStatsInterval = ioStatsInterval;
   PolicyLog(LOG_TRIVIA, "IO stats interval is %1", _ioStatsInterval);
   _guestMonitoringEnabled = false;
   _appMonitoringEnabled = false;
   if (qavConfig->IsSetVmMonitoring()) {
      MapVmMonitoring(qavConfig->GetVmMonitoring(), _guestMonitoringEnabled, _appMonitoringEnabled);
   }
   PolicyLog(LOG_VERBOSE, "VM guest OS monitoring is %1, application monitoring is %2",
             EnabledText(_guestMonitoringEnabled), EnabledText(_appMonitoringEnabled));
}

// Settles each protection value in three layers: built-in, cluster, single VM. If the cluster sets
// a terminate delay of 300, a VM with -1 gets 300 and a VM with 60 keeps 60; if the cluster leaves
// it unset, the built-in delay goes to the cluster settings and to the VM with -1. The caller
// holds _lock, since shared settings are changed in place.
void ClusterConfigCache::ParseDaktConfiguration(const Ivex::ConfigInfoEx* config, bool vrekSupported)
{
   LATTIX_ASSERT(_defaultDaktSettings);
   const Zeb::Cluster::VmComponentProtectionSettings& builtIn = *_defaultDaktSettings;
   std::string apdResponse = builtIn.GetVmStorageProtectionForAPD();
   std::string pdlResponse = builtIn.GetVmStorageProtectionForPDL();
   int32_t terminateDelay = builtIn.GetVmTerminateDelayForAPDSec();
   std::string apdClearedReaction = builtIn.GetVmReactionOnAPDCleared();

   Zeb::Cluster::VmComponentProtectionSettings* cluster =
      _clusterVmDefaults ? _clusterVmDefaults->GetVmComponentProtectionSettings() : nullptr;
   // Without cluster settings, the built-in values reach the VMs directly.
   if (cluster != nullptr) {
      // Both ways: what the cluster sets wins, what it leaves unset is filled in.
      if (cluster->IsSetVmStorageProtectionForAPD()) {
         apdResponse = cluster->GetVmStorageProtectionForAPD();
      } else {
         cluster->SetVmStorageProtectionForAPD(apdResponse);
      }
      if (cluster->IsSetVmStorageProtectionForPDL()) {
         pdlResponse = cluster->GetVmStorageProtectionForPDL();
      } else {
         cluster->SetVmStorageProtectionForPDL(pdlResponse);
      }
      if (cluster->IsSetVmTerminateDelayForAPDSec()) {
         terminateDelay = cluster->GetVmTerminateDelayForAPDSec();
      } else {
         cluster->SetVmTerminateDelayForAPDSec(terminateDelay);
      }
      if (cluster->IsSetVmReactionOnAPDCleared()) {
         apdClearedReaction = cluster->GetVmReactionOnAPDCleared();
      } else {
         cluster->SetVmReactionOnAPDCleared(apdClearedReaction);
      }
   }

   const char* replaceLine = "Replace per-VM override %1 with cluster default %2 for VM %3";
   for (const auto& entry : *_qavVmConfig) {
      LATTIX_ASSERT(entry.second);
      Zeb::Cluster::VmComponentProtectionSettings* perVm = entry.second->GetVmComponentProtectionSettings();
      // A VM without protection settings of its own stays that way; none are created for it.
      if (perVm == nullptr) {
         continue;
      }
      // Unset and the marker for the cluster default mean the same. The marker differs by field:
      // clusterDefault for the two responses, -1 for the delay and useClusterDefault for the
      // reaction.
      if (!perVm->IsSetVmStorageProtectionForAPD() || perVm->GetVmStorageProtectionForAPD() == "clusterDefault") {
         perVm->SetVmStorageProtectionForAPD(apdResponse);
         PolicyLog(LOG_TRIVIA, replaceLine, "storageProtectionForAPD", apdResponse, entry.first);
      }
      if (!perVm->IsSetVmStorageProtectionForPDL() || perVm->GetVmStorageProtectionForPDL() == "clusterDefault") {
         perVm->SetVmStorageProtectionForPDL(pdlResponse);
         PolicyLog(LOG_TRIVIA, replaceLine, "storageProtectionForPDL", pdlResponse, entry.first);
      }
      if (!perVm->IsSetVmTerminateDelayForAPDSec() || perVm->GetVmTerminateDelayForAPDSec() == -1) {
         perVm->SetVmTerminateDelayForAPDSec(terminateDelay);
         PolicyLog(LOG_TRIVIA, replaceLine, "terminateDelayForAPD", terminateDelay, entry.first);
      }
      if (!perVm->IsSetVmReactionOnAPDCleared() || perVm->GetVmReactionOnAPDCleared() == "useClusterDefault") {
         perVm->SetVmReactionOnAPDCleared(apdClearedReaction);
         PolicyLog(LOG_TRIVIA, replaceLine, "vmReactionOnAPDCleared", apdClearedReaction, entry.first);
      }
   }

   Ref<DaktConfigProviderImpl> previous;
   // The remote datastores of the old provider are not part of the configuration, so they would be
   // lost with it. They are carried over only with vrek support.
   if (vrekSupported && _daktConfigProvider) {
      previous = _daktConfigProvider;
   }
   // The fourth argument is true only if component protection and failover are both on; either one
   // alone is not enough.
   Ref<DaktConfigProviderImpl> provider(new DaktConfigProviderImpl(_qavOptions, _clusterVmDefaults, _qavVmConfig,
                                                                   _daktEnabled && _failoverEnabled,
                                                                   _hostMonitoringEnabled, _defaultDaktSettings));
   // Set before the agent VMs and the remote datastores are filled in. As _lock is held,
   // GetDaktConfigProvider cannot return the provider in this unfinished state.
   _daktConfigProvider = provider;
   UpdateAgentVms(*provider, config);
   if (previous) {
      // One set lock at a time: both have the same rank.
      std::unordered_set<std::string> remote;
      {
         YoxMutex::ScopedLock hold(previous->setsLock.Get());
         // Copied and not moved, as callers may still hold the old provider and read its set.
         remote = previous->remoteLodexDatastores;
      }
      YoxMutex::ScopedLock hold(provider->setsLock.Get());
      provider->remoteLodexDatastores = std::move(remote);
   }
}

// Collects the set first and then swaps it in, so setsLock is held briefly and readers find the
// old or the new set complete. A configuration without an agent VM list leaves the set empty.
void ClusterConfigCache::UpdateAgentVms(DaktConfigProviderImpl& provider, const Ivex::ConfigInfoEx* config)
{
   VmIdSet agentVms;
   const Plexo::DataArray<Ivex::AgentVmInfo>* agentVmList = config->GetAgentVmList();
   for (int32_t i = 0; agentVmList != nullptr && i < agentVmList->GetLength(); ++i) {
      const Ivex::AgentVmInfo* agentVm = agentVmList->GetAt(i);
      LATTIX_ASSERT(agentVm != nullptr);
      if (agentVm->GetHostId() == kJemtMarkerHostId) {
         PolicyLog(LOG_VERBOSE, "Skipping adding JEMT VM %1 as agent vm in Cluster Config Cache.",
                   agentVm->GetVmCfgFilePath());
         continue;
      }
      PolicyLog(LOG_INFO, "Adding agent vm %1.", agentVm->GetVmCfgFilePath());
      agentVms.insert(agentVm->GetVmCfgFilePath());
   }
   YoxMutex::ScopedLock hold(provider.setsLock.Get());
   provider._agentVms.swap(agentVms);
}

// Each period has its own default: 30, 10 and 32. No lock is needed, as the targets are atomics.
// Runs at construction and again with each configuration change that is handled.
void ClusterConfigCache::ReadPolicyKeys()
{
   UpdateAtomicFromConfig(kUncleanPowerOffKey, 30, _uncleanPowerOffMonitorPeriod);
   UpdateAtomicFromConfig(kUnknownStateKey, 10, _unknownStateMonitorPeriod);
   UpdateAtomicFromConfig(kUnknownStateLodexKey, 32, _unknownStateMonitorPeriodForLodexVm);
}

// Keeps the provider's set of FT primaries in step with VM changes. Each change is resolved to the
// VM and its partner through the inventory, then one id is added or removed; non-FT VMs are passed
// over.
void ClusterConfigCache::HandleChanges(const VmChanges& changes)
{
   PolicyLog(LOG_TRIVIA, "Received a list of %1 changes", changes.size());
   bool daktEnabled = false;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      // There is no set to record primaries in yet, so the whole list is dropped and not kept for
      // later.
      if (!_daktConfigProvider) {
         PolicyLog(LOG_INFO, "DAKT not fully initialized. Ignore FT VM changes");
         return;
      }
      // Used in the log lines only; FT primaries are tracked whether it is true or false.
      daktEnabled = _daktEnabled;
   }
   for (const Ref<Notifications::VmStateChange>& change : changes) {
      // The inventory outside the lock.
      Ref<Inventory::Vm> vm;
      Ref<Inventory::Vm> pair;
      const int32_t found = GetFtPair(change->id, vm, pair);
      if (found == FT_PAIR_NOT_FT) {
         PolicyLog(LOG_TRIVIA, "Ignoring non-FT VM(%1) change (isDaktEnabled:%2) ftVm %3 ftPairVm %4.", change->id,
                   daktEnabled, RecordText(vm), RecordText(pair));
         continue;
      }
      const bool isPrimary = vm && vm->ftRole == Inventory::FT_PRIMARY;
      PolicyLog(LOG_TRIVIA, "Processing FT VM (%1) change (isDaktEnabled:%2) ftVm %3 ftPairVm %4 isPrimary:%5",
                change->id, daktEnabled, RecordText(vm), RecordText(pair), isPrimary);
      if (PolicyLogEnabled(LOG_VERBOSE)) {
         PolicyLog(LOG_VERBOSE, "Processing FT VM change %1", change->ToString());
      }
      const bool pairOn = pair && pair->powerState == Inventory::POWERED_ON;
      bool add = false;
      // A change that says nothing about power counts as powered on. One that reports another
      // state than POWERED_ON leaves add false, so the id chosen below is removed.
      if (found != FT_PAIR_NO_PAIR_ID && !(change->pwrState && *change->pwrState != Inventory::POWERED_ON)) {
         add = isPrimary || !pair || pairOn;
      }
      std::string member;
      // The VM's own id is used if it is the primary, otherwise that of its partner, provided the
      // partner is powered on. A change for s1, which is not primary, with partner p1 running
      // therefore adds or removes p1 and not s1.
      if (isPrimary) {
         member = vm->id;
      } else if (pairOn) {
         member = pair->id;
      } else {
         continue;
      }
      // The lock is taken again for each VM and the provider read again, since a configuration
      // change may have replaced it while the inventory was being asked.
      YoxMutex::ScopedLock hold(_lock.Get());
      if (_daktConfigProvider) {
         SetFtPrimary(*_daktConfigProvider, member, add);
      }
   }
}

// Runs with _lock held by the caller, so setsLock is the inner of the two. Removing an id that is
// not in the set changes nothing and is logged at a lower level.
void ClusterConfigCache::SetFtPrimary(DaktConfigProviderImpl& provider, const std::string& vmId, bool add)
{
   // Kept outside the block so that the log lines can be written after setsLock is released.
   size_t erased = 0;
   {
      YoxMutex::ScopedLock hold(provider.setsLock.Get());
      if (add) {
         provider._ftPrimaryVms.insert(vmId);
      } else {
         erased = provider._ftPrimaryVms.erase(vmId);
      }
   }
   if (add) {
      PolicyLog(LOG_INFO, "Add ft primary vm %1 into Dakt config provider", vmId);
   } else if (erased != 0) {
      PolicyLog(LOG_INFO, "Remove FT primary VM %1 from Dakt config provider", vmId);
   } else {
      PolicyLog(LOG_TRIVIA, "VM %1 not found in Primary FT list", vmId);
   }
}

} // namespace Policies
} // namespace Ivex
