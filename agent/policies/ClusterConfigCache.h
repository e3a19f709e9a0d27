#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/QueueingListener.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/policies/vmOperations/DaktConfigProvider.h"
#include "agent/policies/vmOperations/VmMonitoringConfigProvider.h"
#include "common/ClusterConfigValues.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"

namespace Ivex {
namespace Policies {

// The policies' own copy of the cluster configuration: parses the HA section
// of each new configuration once and hands out settings providers that answer
// per-VM questions. Its settings objects are clones; changes made here never
// reach the configuration the cluster manager holds.
//
// `_lock` guards the fields but the atomics, which the policies read without
// it; the fields are public for the providers' builders and for tests.
class ClusterConfigCache : public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
                           public Notifications::QueueingListener<Notifications::VmStateChange>,
                           public Lattix::ObjectImpl {
public:
   using QavVmConfig = std::unordered_map<std::string, Lattix::Ref<Zeb::Cluster::QavVmSettings>>;
   // Shared with the providers built from it.
   using QavVmConfigPtr = std::shared_ptr<QavVmConfig>;
   using VmIdSet = std::set<std::string>;
   using ConfigChanges = Notifications::QueueingListener<Notifications::ClusterConfigChange>::Changes;
   using VmChanges = Notifications::QueueingListener<Notifications::VmStateChange>::Changes;

   class VmMonitoringConfigProviderImpl;
   class DaktConfigProviderImpl;

   // Reads the "ovo.policy" monitoring periods and builds the built-in
   // component-protection defaults.
   explicit ClusterConfigCache(const Lattix::Ref<WorkQueue>& workQueue);

   // Adds and removes both listeners.
   void Start();
   void Stop();

   // Null before the first configuration with an HA section.
   Lattix::Ref<DaktConfigProviderImpl> GetDaktConfigProvider();
   // A new provider from the current snapshot; replaces provider.
   void GetVmMonitoringConfigProvider(Lattix::Ref<VmOperations::VmMonitoringConfigProvider>& provider);
   Lattix::Ref<Zeb::Cluster::QavVmSettings> GetClusterVmDefaults();
   QavVmConfigPtr GetQavVmConfig();
   void GetClusterConfigValues(Ivex::Cluster::ClusterConfigValues& out);
   bool IsHostMonitoringEnabled() const { return _hostMonitoringEnabled.load(); }
   void Print(Lattix::Writer* writer, int32_t indentation);

   // On the work queue.
   void HandleChanges(const ConfigChanges& changes) override;
   void HandleChanges(const VmChanges& changes) override;

   Lattix::Ref<WorkQueue> _workQueue;
   std::atomic<bool> _failoverEnabled{false};
   std::atomic<bool> _hostMonitoringEnabled{false};
   bool _guestMonitoringEnabled = false;
   bool _appMonitoringEnabled = false;
   bool _daktEnabled = false;
   Lattix::Ref<Zeb::Cluster::VmComponentProtectionSettings> _defaultDaktSettings;
   Lattix::Ref<DaktConfigProviderImpl> _daktConfigProvider;
   int32_t _ioStatsInterval = 120;
   // Seconds: "ovo.policy.uncleanPowerOffMonitorPeriod",
   // "ovo.policy.unknownStateMonitorPeriod",
   // "ovo.policy.unknownStateMonitorPeriodForLodexVm".
   std::atomic<int64_t> _uncleanPowerOffMonitorPeriod{30};
   std::atomic<int64_t> _unknownStateMonitorPeriod{10};
   std::atomic<int64_t> _unknownStateMonitorPeriodForLodexVm{32};
   Ivex::Cluster::ClusterConfigValues _qavOptions;
   Lattix::Ref<Zeb::Cluster::QavVmSettings> _clusterVmDefaults;
   QavVmConfigPtr _qavVmConfig;
   // "ClusterConfigCache", rank 2.
   Lattix::Ref<YoxMutex> _lock;

protected:
   ~ClusterConfigCache() override;

private:
   // With `_lock` held.
   void ParseVmMonitoringSettings(const Zeb::Cluster::QavConfigInfo* qavConfig);
   // vrekSupported: the inventory's answer, read before the lock was taken.
   void ParseDaktConfiguration(const Ivex::ConfigInfoEx* config, bool vrekSupported);
   // Refills the provider's agent VMs from "agentVmList".
   void UpdateAgentVms(DaktConfigProviderImpl& provider, const Ivex::ConfigInfoEx* config);
   // The three "ovo.policy" periods, without `_lock`.
   void ReadPolicyKeys();
   // With `_lock` held: the VM's membership of the provider's FT primaries.
   void SetFtPrimary(DaktConfigProviderImpl& provider, const std::string& vmId, bool add);
   // "vmMonitoringDisabled", "vmMonitoringOnly", "vmAndAppMonitoring" to the
   // guest and application flags; anything else turns both off.
   static void MapVmMonitoring(const std::string& mode, bool& guestEnabled, bool& appEnabled);
};

// Guest and application heartbeat monitoring settings of one configuration.
class ClusterConfigCache::VmMonitoringConfigProviderImpl : public Lattix::ObjectImpl,
                                                          public VmOperations::VmMonitoringConfigProvider {
public:
   VmMonitoringConfigProviderImpl(bool guestMonitoringEnabled, bool appMonitoringEnabled, int32_t ioStatsInterval,
                                  const Lattix::Ref<Zeb::Cluster::QavVmSettings>& clusterVmDefaults,
                                  const QavVmConfigPtr& qavVmConfig);

   std::shared_ptr<VmMonitoringSettings> GetVmSettings(const std::string& vmId) override;
   int32_t GetMaxIoStatsSamples() override;
   int32_t GetIoStatsInterval() override;
   bool IsVmMonitoringEnabled() override;

   bool _guestMonitoringEnabled;
   bool _appMonitoringEnabled;
   int32_t _ioStatsInterval;
   Lattix::Ref<Zeb::Cluster::QavVmSettings> _clusterVmDefaults;
   QavVmConfigPtr _qavVmConfig;
   // Settings an FT partner without an entry of its own inherits.
   QavVmConfig _ftPairVmConfig;

protected:
   ~VmMonitoringConfigProviderImpl() override = default;
};

// Component-protection settings of one configuration. The cache updates the
// agent-VM and FT-primary sets in place under its lock and setsLock;
// GetVmSettings may turn termination off in a VM's own settings object, under
// setsLock, and the predicates read the settings under it.
class ClusterConfigCache::DaktConfigProviderImpl : public Lattix::ObjectImpl,
                                                  public VmOperations::DaktConfigProvider {
public:
   DaktConfigProviderImpl(const Ivex::Cluster::ClusterConfigValues& values,
                          const Lattix::Ref<Zeb::Cluster::QavVmSettings>& clusterVmDefaults,
                          const QavVmConfigPtr& qavVmConfig, bool isDaktEnabled, bool isHostMonitoringEnabled,
                          const Lattix::Ref<Settings>& defaultDaktSettings);

   Lattix::Ref<Settings> GetVmSettings(const std::string& vmId) override;
   bool IsDaktEnabled() override;
   bool IsApdResponseEnabled(const std::string& vmId, const Lattix::Ref<Settings>& settings) override;
   bool IsApdTerminateEnabled(const std::string& vmId, const Lattix::Ref<Settings>& settings) override;
   bool IsPdlTerminateEnabled(const std::string& vmId, const Lattix::Ref<Settings>& settings) override;
   bool IsReservationNotNeeded(const std::string& vmId, const Lattix::Ref<Settings>& settings) override;

   Lattix::Ref<Zeb::Cluster::QavVmSettings> _clusterVmDefaults;
   QavVmConfigPtr _qavVmConfig;
   bool _isDaktEnabled;
   bool _isHostMonitoringEnabled;
   Lattix::Ref<Settings> _defaultDaktSettings;
   VmIdSet _agentVms;
   VmIdSet _ftPrimaryVms;

protected:
   ~DaktConfigProviderImpl() override = default;

private:
   // Under setsLock.
   bool IsAgentVm(const std::string& vmId);
};

} // namespace Policies
} // namespace Ivex
