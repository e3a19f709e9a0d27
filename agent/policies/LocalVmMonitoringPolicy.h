#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "agent/inventory/hal/QuickStats.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/QueueingListener.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/Policy.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Policies {

// Watches this host's VMs for lost guest heartbeats, lost application
// heartbeats or reset requests, and guest crashes, and feeds what it sees
// into its VM operations manager, which decides on the resets. A red guest
// heartbeat is checked against the VM's quick statistics first: only a
// sample without a heartbeat, of a VM up for its minimum uptime, counts.
//
// Every handler runs on the work queue. `_lock` guards `_subscriptions`;
// the other fields belong to the queue, which writes the ones the dump reads
// under `_lock` too. They are public for tests.
class LocalVmMonitoringPolicy : public Policy,
                                public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
                                public Notifications::QueueingListener<Notifications::VmHeartbeatStateChange>,
                                public Notifications::QueueingListener<Notifications::VmAppStateChange>,
                                public Notifications::QueueingListener<Notifications::HostAgentCnxChange>,
                                public Notifications::QueueingListener<Notifications::VmStateChange>,
                                public Notifications::QueueingListener<Notifications::DsStateChange>,
                                public Lattix::ObjectImpl {
public:
   using ConfigChanges = Notifications::QueueingListener<Notifications::ClusterConfigChange>::Changes;
   using HeartbeatChanges = Notifications::QueueingListener<Notifications::VmHeartbeatStateChange>::Changes;
   using AppStateChanges = Notifications::QueueingListener<Notifications::VmAppStateChange>::Changes;
   using ConnectionChanges = Notifications::QueueingListener<Notifications::HostAgentCnxChange>::Changes;
   using VmChanges = Notifications::QueueingListener<Notifications::VmStateChange>::Changes;
   using DatastoreChanges = Notifications::QueueingListener<Notifications::DsStateChange>::Changes;
   // A subscription's "still active" flag, shared with its callback; read
   // and written under `_lock`.
   using ActiveFlag = std::shared_ptr<bool>;

   LocalVmMonitoringPolicy(const Lattix::Ref<WorkQueue>& workQueue, const Lattix::Ref<VmOperations::VmOperationsManager>& vmOpManager,
        const Lattix::Ref<ClusterConfigCache>& clusterConfigCache);
   // Adds the configuration listener.
   void Start();

   void Dump(Lattix::Writer* writer, int32_t indentation) override;

   // On the work queue.
   void HandleChanges(const ConfigChanges& changes) override;
   void HandleChanges(const HeartbeatChanges& changes) override;
   void HandleChanges(const AppStateChanges& changes) override;
   void HandleChanges(const ConnectionChanges& changes) override;
   void HandleChanges(const VmChanges& changes) override;
   void HandleChanges(const DatastoreChanges& changes) override;

   // False when the VM is subscribed already.
   bool SubscribeForQuickStats(const std::string& vmId);
   // The statistics callback, on any thread: hands the result to the queue.
   void QueueQuickStats(const std::string& vmId, const ActiveFlag& flag, Inventory::QuickStats* stats,
                        const Lattix::Exception* error);

   Lattix::Ref<WorkQueue> _workQueue;
   Lattix::Ref<VmOperations::VmOperationsManager> _vmOpManager;
   Lattix::Ref<ClusterConfigCache> _clusterConfigCache;
   bool _isEnabled = false;
   bool _isConnected = false;
   Lattix::Ref<VmOperations::VmMonitoringConfigProvider> _vmMonitoringConfigProvider;
   // "LocalVmMonitoringPolicy", rank 3.
   Lattix::Ref<YoxMutex> _lock;
   // VMs subscribed to quick statistics.
   std::unordered_map<std::string, ActiveFlag> _subscriptions;
   // Managed-object ids of this host's datastores last reported not accessible.
   std::unordered_set<std::string> _inaccessibleDatastores;

protected:
   ~LocalVmMonitoringPolicy() override;

   bool OnEnable() override;
   bool OnDisable() override;

private:
   using Settings = VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings;

   // What OnEnable and OnDisable post.
   void EnableOnQueue();
   void DisableOnQueue();
   // False, with a log line, while the cache has no provider to give.
   bool UpdateConfigProvider();
   void ProcessVmMonitoringChange();
   void StartMonitoringAll();
   void StopMonitoringAll();
   // Gray or Green only.
   void MoveAllVmsTo(VmOperations::HeartbeatValue value);
   void RequestHeartbeatMonitoring();
   void StopGuestMonitoring(const std::string& vmId);
   void StopAppMonitoring(const std::string& vmId);
   // Whether the VM was subscribed.
   bool UnsubscribeFromQuickStats(const std::string& vmId);
   void UnsubscribeAll();
   void ReplayDatastoreVms(const std::set<std::string>& datastores);
   void ProcessQuickStats(const std::string& vmId, const ActiveFlag& flag,
                          const Lattix::Ref<Inventory::QuickStats>& stats,
                          const std::shared_ptr<Lattix::Exception>& error);
   VmOperations::HeartbeatValue JudgeQuickStats(const Inventory::QuickStats* stats, const std::string& vmId);
   // The provider's answer for the VM; a missing one is fatal.
   std::shared_ptr<Settings> GetSettings(const std::string& vmId);
   // The queue's fields that the dump reads are written under `_lock`.
   void SetFlag(bool& flag, bool value);
   // Whether the policy is enabled and the provider monitors VMs.
   bool IsMonitoring();
   void SendHeartbeat(const std::string& vmId, VmOperations::HeartbeatType type, VmOperations::HeartbeatValue value,
                      bool guestKernelCrashed);
};

} // namespace Policies
} // namespace Ivex
