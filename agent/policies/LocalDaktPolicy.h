#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "agent/common/WorkQueue.h"
#include "agent/interfaces/VmReservationResult.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/QueueingListener.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/interfaces/DaktReservationReceiver.h"
#include "agent/policies/MapOfSets.h"
#include "agent/policies/Policy.h"
#include "agent/policies/vmOperations/DaktConfigProvider.h"
#include "agent/policies/vmOperations/State.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Policies {

// Component protection of the local VMs: turns datastore and VM changes into
// storage component states of the powered-on, protected VMs of this host,
// reports storage failures as events and hands every state that the VM's
// settings do not switch off to its VM operations manager. Every handler runs
// on the policy manager's work queue, one item at a time; `_lock` guards only
// the dump, which runs on the dump thread.
class LocalDaktPolicy : public Policy,
                        public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
                        public Notifications::QueueingListener<Notifications::HostAgentCnxChange>,
                        public Notifications::QueueingListener<Notifications::DsStateChange>,
                        public Notifications::QueueingListener<Notifications::VmStateChange>,
                        public Notifications::QueueingListener<Notifications::CompatListChange>,
                        public DaktReservationReceiver,
                        public Lattix::ObjectImpl {
public:
   using ConfigChanges = Notifications::QueueingListener<Notifications::ClusterConfigChange>::Changes;
   using CnxChanges = Notifications::QueueingListener<Notifications::HostAgentCnxChange>::Changes;
   using DsChanges = Notifications::QueueingListener<Notifications::DsStateChange>::Changes;
   using VmChanges = Notifications::QueueingListener<Notifications::VmStateChange>::Changes;
   using CompatChanges = Notifications::QueueingListener<Notifications::CompatListChange>::Changes;
   using ComponentStateSet = std::set<VmOperations::ComponentState>;
   using Provider = VmOperations::DaktConfigProvider;

   // What *VM component states* found for one VM.
   struct VmComponentStates {
      ComponentStateSet states;
      bool lodexPathTaken = false;
   };

   static constexpr const char* kAutoTerminateGhostVmOption = "LODEX.AutoTerminateGhostVm";

   LocalDaktPolicy(const Lattix::Ref<WorkQueue>& workQueue, const Lattix::Ref<VmOperations::VmOperationsManager>& vmOpManager,
                   const Lattix::Ref<ClusterConfigCache>& clusterConfigCache);
   // Adds the configuration listener.
   void Start();

   void DeliverReservationResults(const Lattix::Ref<Ivex::VmReservationResult>& results) override;
   void Dump(Lattix::Writer* writer, int32_t indentation) override;

   // The listeners' handlers, on the work queue.
   virtual void HandleClusterConfigChange(const ConfigChanges& changes);
   virtual void HandleDsStateChanges(const DsChanges& changes);
   virtual void HandleHostAgentCnxChange(const CnxChanges& changes);
   virtual void HandleVmStateChanges(const VmChanges& changes);
   virtual void HandleCompatListChange(const CompatChanges& changes);

   void HandleChanges(const ConfigChanges& changes) override { HandleClusterConfigChange(changes); }
   void HandleChanges(const CnxChanges& changes) override { HandleHostAgentCnxChange(changes); }
   void HandleChanges(const DsChanges& changes) override { HandleDsStateChanges(changes); }
   void HandleChanges(const VmChanges& changes) override { HandleVmStateChanges(changes); }
   void HandleChanges(const CompatChanges& changes) override { HandleCompatListChange(changes); }

   Lattix::Ref<WorkQueue> _workQueue;
   Lattix::Ref<VmOperations::VmOperationsManager> _vmOpManager;
   Lattix::Ref<ClusterConfigCache> _clusterConfigCache;
   // Written on the work queue, read by the dump too.
   std::atomic<bool> _isPolicyEnabled{false};
   std::atomic<bool> _isConnected{false};
   // Null until the first configuration update.
   Lattix::Ref<Provider> _daktConfigProvider;
   // "LocalDaktPolicy", rank 3.
   Lattix::Ref<YoxMutex> _lock;
   // VM id to the managed-object ids of the datastores it uses, and the
   // exact inverse.
   MapOfSets<StringKey, StringKey> _vmDatastores;
   MapOfSets<StringKey, StringKey> _datastoreVms;
   std::set<std::string> _inaccessibleDs;
   std::set<std::string> _unprotectedVms;

protected:
   ~LocalDaktPolicy() override;

   bool OnEnable() override;
   bool OnDisable() override;

private:
   void EnablePolicy();
   void DisablePolicy();
   void UpdateConfiguration();
   void Initialize();
   void StopMonitoring();
   void StopAll();
   void ProcessAllVms();
   void EvaluateVm(const std::string& vmId, const std::optional<int32_t>& powerState);
   void LearnVm(const std::string& vmId);
   void ForgetVm(const std::string& vmId);
   void DisableVm(const std::string& vmId);
   // Forget, disable, and no longer unprotected.
   void DropVm(const std::string& vmId);
   VmComponentStates GetVmComponentStates(const std::string& vmId);
   // Lodex path of *VM component states*: the state the host agent's summary
   // tells, if any.
   std::optional<VmOperations::ComponentState> GetLodexVmState(const std::string& vmId);
   VmOperations::ComponentState GetDatastoreState(const Inventory::Datastore& datastore);
   void RequestMonitoring(const std::string& vmId, VmOperations::ComponentType type, const ComponentStateSet& states);
   void MonitorVmComponent(const std::string& vmId, VmOperations::ComponentType type,
                           VmOperations::ComponentState state);
   void ProcessDatastoreChange(const Notifications::DsStateChange& change);
   void ProcessAccessibility(const Notifications::DsStateChange& change);
   void ProcessDatastoreVms(const std::string& datastoreId, VmOperations::ComponentState state);
   void UpdateRemoteLodexDatastores(const std::string& path, bool add);
   void UpdateHostAdvancedOption(const std::string& name, int64_t value);
   // The policy is enabled and the cluster protects VMs (a provider that says so).
   bool IsProtectionOn() const;
};

// Builds the policy and publishes it as the process-wide receiver of the
// master's own reservation results.
Lattix::Ref<LocalDaktPolicy> CreateLocalDaktPolicy(const Lattix::Ref<WorkQueue>& workQueue,
                                                   const Lattix::Ref<VmOperations::VmOperationsManager>& vmOpManager,
                                                   const Lattix::Ref<ClusterConfigCache>& clusterConfigCache);

} // namespace Policies
} // namespace Ivex
