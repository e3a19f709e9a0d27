#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/Notification.h"
#include "common/YoxMutex.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

class MsgConnection;
namespace MsgLib {
class Msg;
}

namespace Ivex {

class StatsProviderImpl;
class VmCompatibility;

namespace Notifications {
class ClusterConfigChange;
class ClusterStateChange;
class DsStateChange;
class DumpStateChange;
class ExecutionInterrupt;
class HostStateChange;
class InitialProtectedList;
class VmAppStateChange;
class VmHeartbeatStateChange;
class VmReservationRequest;
class VmSnapshotRequest;
class VmStateChange;
} // namespace Notifications

namespace Inventory {

using DsChangeList = std::vector<Lattix::Ref<Notifications::DsStateChange>>;
using HostChangeList = std::vector<Lattix::Ref<Notifications::HostStateChange>>;
using VmHeartbeatChangeList = std::vector<Lattix::Ref<Notifications::VmHeartbeatStateChange>>;
using VmAppStateChangeList = std::vector<Lattix::Ref<Notifications::VmAppStateChange>>;
using TimerHandle = Lattix::Ref<Lattix::System::ScheduledItem>;
using QuickDictionary = Ivex::Cluster::VmMetadataUtils::QuickDictionary;

// Selects the lock-held form of an operation that also exists as a locking one.
struct LockHeld {};
constexpr LockHeld kLockHeld{};

// A compatibility mask: bit i is bit i mod 8 of byte i/8.
using CompatBitSet = std::vector<uint8_t>;

// The VM-to-host compatibility matrix with its index dictionary.
struct CompatMatrix {
   Lattix::Ref<QuickDictionary> dictionary;
   // VM index to the hosts (by index) it may be restarted on / migrated to.
   std::unordered_map<int32_t, CompatBitSet> restartSets;
   std::unordered_map<int32_t, CompatBitSet> glissenSets;
};

// The agent's one inventory. Every change is queued on "InventoryManagerUpdate"
// and applied there, one at a time, under "InventoryLock"; notifications are
// published after the lock is released.
class InventoryManagerImpl : public InventoryManager,
                             public InventoryOperationProvider,
                             public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                             public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                             public virtual Lattix::ObjectImpl {
public:
   InventoryManagerImpl();

   // InventoryManager.
   void GetHosts(HostList& hosts) override;
   void GetHost(const std::string& hostKey, Lattix::Ref<Host>& host) override;
   void LookupHost(const std::string& hostKey, Lattix::Ref<Host>& host) override;
   void GetFaultDomainHostsForVm(const std::string& vmId, HostIdSet& hosts) override;
   std::string GetLocalHostKey() override;
   bool IsFtMarked(const std::string& vmId) override;
   void GetVmsOfHost(const std::string& hostKey, VmList& vms) override;
   bool GetVm(const std::string& vmId, Lattix::Ref<Vm>& vm) override;
   bool GetRegisteredVm(const std::string& vmId, Lattix::Ref<Vm>& vm) override;
   void GetVms(const std::vector<std::string>& vmIds, std::unordered_map<std::string, Lattix::Ref<Vm>>& vms) override;
   bool IsLodexDatastore(const std::string& path) override;
   bool IsLocalLodexDatastore(const std::string& path) override;
   bool IsRemoteLodexDatastore(const std::string& path) override;
   void GetFtVmPairs(std::map<std::string, std::pair<Lattix::Ref<Vm>, Lattix::Ref<Vm>>>& pairs) override;
   bool IsObolDatastore(const std::string& path) override;
   void SelectLocalLodexVms(const VmIdSet& vmIds, VmIdSet& selected) override;
   void FilterFtVms(const VmIdSet& vmIds, VmIdSet& ftVmIds) override;
   void ClassifyLodexPaths(const VmIdSet& vmIds, VmIdSet& local, VmIdSet& remote, VmIdSet& ft) override;
   bool GetLocalPowerState(const std::string& vmId, std::optional<int32_t>& powerState) override;
   bool GetAgentVmInfo(const std::string& vmId, std::string& info) override;
   void SetAgentVms(const Lattix::Ref<Ivex::ConfigInfoEx>& config) override;
   uint32_t GetRequiredAgentVmCount() override;
   bool IsJemtVm(const std::string& vmId) override;
   void GetJemtVmHosts(std::set<std::string>& hosts) override;
   void GetHostsAndVms(std::unordered_map<std::string, Lattix::Ref<Host>>& hosts,
                       std::unordered_map<std::string, VmList>& vmsByHost,
                       std::unordered_map<std::string, std::string>& agentVms) override;
   bool GetVmCopy(const std::string& vmId, Lattix::Ref<Vm>& vm) override;
   bool GetFtVm(const std::string& vmId, Lattix::Ref<Vm>& vm) override;
   std::string GetPoweredOnHostOfVm(const std::string& vmId) override;
   void GetLocalDatastores(DatastoreList& datastores) override;
   int32_t GetLocalDatastoreCount() override;
   void GetDatastoresOfHost(const std::string& hostKey, DatastoreList& datastores) override;
   bool GetDatastore(const std::string& datastoreId, Lattix::Ref<Datastore>& datastore) override;
   bool GetDatastoreByMoId(const std::string& moId, Lattix::Ref<Datastore>& datastore) override;
   int32_t GetLodexDsTypeForDatastore(const std::string& datastoreId, int32_t datastoreType) override;
   int32_t DetermineLodexDsType(const Lattix::Ref<Zeb::Datastore::Info>& info, int32_t datastoreType) override;
   void SetLodexDsType(const std::string& datastoreId, int32_t lodexDsType) override;
   std::string GetHostMoId(const std::string& hostKey) override;
   std::string GetDatastoreMoId(const std::string& datastoreId) override;
   void AddProtectedVmsForDatastore(const std::string& datastoreId,
                                    const std::vector<Ivex::Cluster::InventoryVm>& entries) override;
   bool IsVmAccessible(const std::string& hostKey, const std::string& vmId, bool ftPeerCheck) override;
   bool CanHostReachVmDatastores(const std::string& hostKey, const std::string& vmId) override;
   void SetDesiredProtection(const std::set<std::string>& vmIds, bool desired) override;
   void MarkVmsProtected(const std::set<std::string>& vmIds) override;
   void MarkVmsUnprotected(const std::set<std::string>& vmIds) override;
   void RequestUnprotect(const std::vector<std::string>& vmIds) override;
   void AddToRetryCreatePowerOffSet(const std::string& vmId) override;
   void RemoveFromRetryCreatePowerOffSet(const std::string& vmId) override;
   void QueueClusterChange(int32_t clusterState) override;
   void QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& slaveState) override;
   void QueuePartitionedHostChange(const Lattix::Ref<Ivex::Cluster::PartitionedHostStateChange>& change) override;
   int32_t GetClusterState() override;
   void UpdateDatastoreLockStates(const std::map<std::string, int32_t>& lockStates) override;
   void RemoveHosts(const std::map<std::string, Lattix::Ref<Host>>& hosts) override;
   void SetVmCompatMatrix(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                          const Lattix::Ref<QuickDictionary>& dictionary) override;
   void UpdateVmCompatMatrix(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                             const Lattix::Ref<DictionaryEntries>& deletedVms,
                             const Lattix::Ref<DictionaryEntries>& deletedHosts,
                             const Lattix::Ref<QuickDictionary>& dictionary) override;
   Lattix::Ref<InventoryOperationProvider> GetOperationProvider() override;
   Lattix::Ref<StatsProvider> GetStatsProvider() override;
   Lattix::Ref<OperationQueue> GetOperationQueue() override;
   void GetRestartCompatSets(const VmIdSet& vmIds, CompatSets& sets) override;
   void GetGlissenCompatSets(const VmIdSet& vmIds, CompatSets& sets) override;
   bool IsVmInCompatDictionary(const std::string& vmKey) override;
   void GetHostAgentAboutInfo(Lattix::Ref<Zeb::AboutInfo>& about) override;
   void MarkFT(const std::string& vmId) override;
   void UnmarkFT(const std::string& vmId) override;
   bool ApplyNormalizedShares(const std::string& vmId, double sharesPerVcpu, double sharesPerMB,
                              const Lattix::Ref<Zeb::Vm::ConfigSpec>& spec) override;
   void ComputeNormalizedShareFactors(double& sharesPerVcpu, double& sharesPerMB) override;
   void PushFtThumbprints(const std::unordered_set<std::string>& add,
                          const std::unordered_set<std::string>& remove) override;
   void SetDatastoreDisabled(const std::string& datastoreId) override;
   void UnmarkDatastoreDisabled(const std::string& datastoreId) override;
   void NotifyDatastoreReleased(const std::string& datastoreId) override;
   void MarkSGlissen(const std::string& vmId) override;
   void UnmarkSGlissen(const std::string& vmId) override;
   void FilterProtectedVms(const std::map<std::string, int32_t>& vms,
                           std::map<std::string, int32_t>& protectedVms) override;
   void ReportOvoPowerOff(const std::string& vmId) override;
   bool HasPartitionedHost() override;
   bool HasStmPreferredHost(const std::string& vmId) override;
   bool IsVrekEnabled() override;
   bool IsPmemFailoverEnabled(const std::string& vmId) override;
   bool IsMonitoredVm(const std::string& vmId) override;
   bool IsPreemptibleVm(const std::string& vmId) override;
   std::string GetPreemptibleVm(const std::string& monitoredVmId) override;
   void GetPreemptibleVms(VmIdSet& vmIds) override;
   bool TakeCachedResourcePool(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& pool) override;
   void CacheResourcePool(const std::string& vmId, const Lattix::Ref<Plexo::MoRef>& pool) override;
   void ForgetCachedResourcePool(const std::string& vmId) override;
   bool Start() override;

   // InventoryOperationProvider.
   void PowerOnVm(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& task) override;
   void ShutdownGuestAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                           const FailureCallback& onFailure) override;
   void CreateScreenshot(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& task) override;
   void ReconfigureVm(const std::string& vmId, const Lattix::Ref<Zeb::Vm::ConfigSpec>& spec,
                      Lattix::Ref<Plexo::MoRef>& task) override;
   void RegisterVm(const std::string& configPath, const std::optional<std::string>& name,
                   Lattix::Ref<Plexo::MoRef>& task) override;
   void PowerOnAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                     const FailureCallback& onFailure) override;
   void PowerOffAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                      const FailureCallback& onFailure) override;
   void TerminateAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                       const FailureCallback& onFailure) override;
   void ResetAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                   const FailureCallback& onFailure) override;
   void CreateScreenshotAsync(const std::string& vmId, const ScreenshotCallback& onSuccess,
                              const FailureCallback& onFailure) override;
   void ReconfigureAsync(const std::string& vmId, const Lattix::Ref<Zeb::Vm::ConfigSpec>& spec,
                         const SuccessCallback& onSuccess, const FailureCallback& onFailure) override;
   void RegisterVmAsync(const std::string& configPath, const std::optional<std::string>& name,
                        const SuccessCallback& onSuccess, const FailureCallback& onFailure) override;
   void AnswerVmQuestionOnHost(const std::string& vmId, const std::string& questionId,
                               const std::string& choiceKey) override;
   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
   bool RequestStateBackup() override;
   void StartSecondaryVm(const Lattix::Ref<Vm>& primary, const std::string& secondaryConfigPath,
                         const std::string& address, int32_t port, const std::optional<std::string>& extra,
                         Lattix::Ref<Plexo::MoRef>& task) override;
   void StartSecondaryOnRemoteHost(const Lattix::Ref<Vm>& primary, const std::string& secondaryConfigPath,
                                   const std::string& address, int32_t port, const std::optional<std::string>& extra,
                                   const SuccessCallback& onSuccess, const FailureCallback& onFailure) override;
   void UpdateSslThumbprintInfo(const Lattix::Ref<Zeb::Host::SslThumbprintInfo>& info,
                                const std::string& action) override;
   void ReportFailoverCompleted(const std::string& vmId) override;
   void LoadHostAgentCaFile(const std::string& path) override;
   bool IsVmCleanlyStopped(const std::string& vmId) override;
   void ReloadVm(const std::string& vmId) override;
   void LoadDvPort(const std::string& switchUuid, const std::string& portKey, const std::string& dataPath) override;
   void GetVmConfig(const std::string& vmId, Lattix::Ref<Zeb::Vm::ConfigInfo>& config) override;
   void GetVmResourcePool(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& pool) override;
   void UnregisterVm(const std::string& vmId) override;

   // Notification handlers; both return true.
   void Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification) override;
   bool DumpState(const Notifications::Notification<Notifications::DumpStateChange>* notification);
   bool ProcessClusterConfigChange(const Notifications::Notification<Notifications::ClusterConfigChange>* notification);

   // The queueing operations beyond the interface: each copies or references
   // its argument and returns at once.
   void QueueVmChanges(const VmChangeList& changes) override;
   void QueueDsChanges(const DsChangeList& changes);
   void QueueHostChange(const Lattix::Ref<Notifications::HostStateChange>& change);
   // OvoInvtHost::ConnectState; the host connection's connect-state callback.
   void QueueHostAgentCnxChange(int32_t connectState);
   void QueueVmReservationRequest(const Lattix::Ref<Notifications::VmReservationRequest>& request) override;
   void QueueVmSnapshotRequest(const Lattix::Ref<Notifications::VmSnapshotRequest>& request);
   void QueueInitialProtectedList(
      const Lattix::Ref<Notifications::Notification<Notifications::InitialProtectedList>>& notification);
   void QueueExecutionInterrupt(
      const Lattix::Ref<Notifications::Notification<Notifications::ExecutionInterrupt>>& notification);
   void QueueVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                                  const Lattix::Ref<DictionaryEntries>& deletedVms,
                                  const Lattix::Ref<DictionaryEntries>& deletedHosts,
                                  const Lattix::Ref<QuickDictionary>& dictionary, bool replace);
   void QueueVmHeartbeatChanges(const VmHeartbeatChangeList& changes);
   void QueueVmAppStateChanges(const VmAppStateChangeList& changes);
   // Puts one item on updateQueue; fatal without the queue.
   void EnqueueUpdate(const YoxWorkQueue::Function& item);

   // Work items of "InventoryManagerUpdate".
   void ProcessVmChanges(const VmChangeList& changes);
   void ProcessDsChanges(const DsChangeList& changes);
   void OnSlaveStateChange(const Lattix::Ref<Notifications::HostStateChange>& change);
   void OnClusterStateChange(int32_t clusterState);
   void ProcessPartitionedHostChange(const Lattix::Ref<Ivex::Cluster::PartitionedHostStateChange>& change);
   void ProcessHostAgentCnxChange(int32_t connectState);
   void ProcessVmReservationRequest(const Lattix::Ref<Notifications::VmReservationRequest>& request);
   void ProcessVmSnapshotRequest(const Lattix::Ref<Notifications::VmSnapshotRequest>& request);
   void ProcessOvoPowerOff(const std::string& vmId);
   void ProcessVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                                    const Lattix::Ref<DictionaryEntries>& deletedVms,
                                    const Lattix::Ref<DictionaryEntries>& deletedHosts,
                                    const Lattix::Ref<QuickDictionary>& dictionary, bool replace);
   void ProcessVmHeartbeatChanges(const VmHeartbeatChangeList& changes);
   void ProcessVmAppStateChanges(const VmAppStateChangeList& changes);

   // Peer-message listeners, on the transport's reader threads: types 7 to 11
   // and type 28.
   void OnStateUpdateMsg(MsgConnection* connection, MsgLib::Msg* message);
   void OnVmReservationRequestMsg(MsgConnection* connection, MsgLib::Msg* message);

   // Lock held (asserted): the live records, or null.
   Lattix::Ref<Vm> LookupEntry(const std::string& vmId);
   Lattix::Ref<Datastore> LookupDatastore(const std::string& datastoreId);
   Lattix::Ref<Datastore> FindDatastore(const std::string& datastoreId);
   Lattix::Ref<Datastore> FindDatastoreByMoId(const std::string& moId);
   // Lock held: the first fault domain that lists the host, or the empty string.
   std::string GetFaultDomainIdForHost(const std::string& hostId);

   // Membership, lock held (asserted).
   void AddVm(const Lattix::Ref<Vm>& vm, const std::string& hostId, const std::string& moId);
   // Entries may be replaced by the records already in the inventory.
   void AddDatastoreToHost(DatastoreList& datastores, const std::string& hostId);
   bool RemoveVmFromHost(const std::string& vmId, const std::string& hostKey, bool eraseWhenGone);
   bool RemoveDatastoreFromHost(const std::string& datastoreId, const std::string& hostKey);
   void RemoveHosts(const std::map<std::string, Lattix::Ref<Host>>& hosts, LockHeld);
   void InsertHosts(const HostList& hosts);
   void InsertVm(const std::string& vmId, const Lattix::Ref<Vm>& vm);
   void EraseVm(const std::string& vmId);
   void ReconcilePowerOnList(const std::string& hostKey, const VmIdSet& poweredOnVms, VmChangeList& changes);
   void GetVmsOfHost(const std::string& hostKey, VmList& vms, LockHeld);
   void GetDatastoresOfHost(const std::string& hostKey, DatastoreList& datastores, LockHeld);
   bool HasStmPreferredHost(const std::string& vmId, LockHeld);
   // Empties the tables but for the own host, and has the monitors report again.
   void ResetToLocalHost();
   // Whether a VM on several hosts goes to the duplicate-VM remediator.
   bool IsDupVmDetectionApplicable(const std::string& vmId);
   void UpdateComponentHealth(const Lattix::Ref<Vm>& vm);

   // VM sets.
   void AddToPoweringOffSet(const std::string& vmId);
   // Takes the lock only when the caller does not hold it.
   void RemoveFromPoweringOffSet(const std::string& vmId);
   // Lock held.
   bool IsPoweringOff(const std::string& vmId);
   bool IsRetryCreatePowerOff(const std::string& vmId);
   bool IsSGlissening(const std::string& vmId);

   // Under "DisabledDsLock".
   bool IsDatastoreDisabled(const std::string& datastoreId);

   // Compatibility sets, lock held.
   void GetCompatSets(const VmIdSet& vmIds, const std::unordered_map<int32_t, CompatBitSet>& sets, bool migration,
                      CompatSets& out);
   void FilterAccessibleHosts(const std::string& vmId, const std::vector<std::string>& hosts, bool ftPeerCheck,
                              std::vector<std::string>& kept, std::string& text);
   // Restart (or glissen, by the target) sets from the matrix's entries.
   void SetVmCompatSets(const Plexo::DataArray<Ivex::VmCompatibility>* entries,
                        const Lattix::Ref<QuickDictionary>& dictionary,
                        std::unordered_map<int32_t, CompatBitSet>& target);
   void ProcessPreemptibleVmPairs(const Lattix::Ref<Ivex::ConfigInfoEx>& config);

   // The complete state as change records, appended.
   void GetAllState(VmChangeList& vms, DsChangeList& datastores, HostChangeList& hosts);

   // Runs on the host agent's connection.
   void ConfigureResources();
   // The function of backupCallback.
   void BackupState();

   // Fatal unless the calling thread holds inventoryLock.
   void AssertLockHeld() const;

   // Publishes the changes in one notification.
   template <class T>
   static void Publish(const std::vector<Lattix::Ref<T>>& changes, bool isCompleteState = false)
   {
      Lattix::Ref<Notifications::Notification<T>> notification(
         new Notifications::Notification<T>(changes.begin(), changes.end()));
      notification->isCompleteState = isCompleteState;
      notification->Dispatch();
   }

   // The fields below are guarded as noted; the host layer's apply rules and
   // the tests reach them directly, with inventoryLock held.
   int64_t backupStateDelaySecs = 30;
   int64_t lastBackupTime = 0;
   bool backupAfterReconnect = false;
   Lattix::Ref<Ivex::WorkQueue> updateQueue;
   Lattix::Ref<YoxScheduledSingleCallback> backupCallback;
   Lattix::Ref<StatsProviderImpl> statsProvider;
   Lattix::Ref<OperationQueue> operationQueue;
   std::unordered_map<std::string, Lattix::Ref<Host>> hosts;
   std::unordered_map<std::string, Lattix::Ref<Vm>> vms;
   std::unordered_map<std::string, Lattix::Ref<Vm>> ftVms;
   std::unordered_map<std::string, Lattix::Ref<Datastore>> datastores;
   std::unordered_map<std::string, Lattix::Ref<Datastore>> datastoresByMoId;
   std::unordered_map<std::string, HostIdSet> faultDomains;
   std::unordered_map<std::string, std::unordered_set<Lattix::Ref<Vm>>> vmsByHost;
   std::unordered_map<std::string, std::unordered_set<Lattix::Ref<Datastore>>> datastoresByHost;
   // "InventoryLock", rank 7.
   Lattix::Ref<YoxMutex> inventoryLock;
   // Ivex::ClusterInfo::ClusterState; read without the lock by the message listeners.
   std::atomic<int32_t> clusterState{0};
   // OvoInvtHost::ConnectState.
   int32_t hostAgentCnxState = 0;
   int64_t parentRPMemoryLimit = 100;
   // The memory limit last applied with success.
   std::optional<int64_t> rpConfigState;
   std::unique_ptr<CompatMatrix> compatMatrix;
   std::unordered_map<std::string, TimerHandle> ftMarkedVms;
   // Guarded by disabledDsLock, as is disabledDsAux.
   std::unordered_map<std::string, Lattix::Ref<YoxMutex>> disabledDatastores;
   std::unordered_map<std::string, TimerHandle> disabledDsAux;
   // "DisabledDsLock", rank 2.
   Lattix::Ref<YoxMutex> disabledDsLock;
   bool flattenShares = true;
   std::unordered_map<std::string, std::string> agentVms;
   uint32_t requiredAgentVms = 0;
   std::unordered_set<std::string> poweringOffVms;
   std::unordered_map<std::string, TimerHandle> sGlissenVms;
   std::unordered_set<std::string> retryCreatePowerOffVms;
   bool logVmStateChange = false;
   bool maskCleanShutdownForInaccessibleVms = true;
   bool dupVmDetectionEnabled = true;
   std::map<std::string, std::string> preemptiblePairs;
   std::unordered_set<std::string> preemptibleVms;
   std::unordered_map<std::string, Lattix::Ref<Plexo::MoRef>> rpCache;

protected:
   // Never destroyed while the process runs.
   ~InventoryManagerImpl() override;
};

// The process-wide manager as its implementation; null before Init, fatal
// for another class.
Lattix::Ref<InventoryManagerImpl> GetInventoryManagerImpl();

} // namespace Inventory
} // namespace Ivex
