#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.h"

namespace Lattix {
class Exception;
}

namespace Plexo {
template <class T>
class Array;
template <class T>
class Primitive;
} // namespace Plexo

namespace Zeb {
class AboutInfo;
namespace Host {
class SslThumbprintInfo;
}
namespace Vm {
class ConfigInfo;
class ConfigSpec;
} // namespace Vm
} // namespace Zeb

class OvoTaskInfoListener;

namespace Ivex {

template <class Listener>
class ZebOperationQueue;

namespace Notifications {
class VmReservationRequest;
class VmStateChange;
} // namespace Notifications

namespace Cluster {
class PartitionedHostStateChange;
struct InventoryVm;
namespace VmMetadataUtils {
class QuickDictionary;
}
} // namespace Cluster

namespace Inventory {

class InventoryOperationProvider;
class StatsProvider;

using HostList = std::vector<Lattix::Ref<Host>>;
using VmList = std::vector<Lattix::Ref<Vm>>;
using DatastoreList = std::vector<Lattix::Ref<Datastore>>;
using HostIdSet = std::unordered_set<std::string>;
using VmIdSet = std::unordered_set<std::string>;
// Per VM id the hosts on which it may run; equal lists may be shared.
using CompatSets = std::unordered_map<std::string, Lattix::Ref<Plexo::Array<std::string>>>;
using OperationQueue = ZebOperationQueue<OvoTaskInfoListener>;
using DictionaryEntries = Plexo::DataArray<Ivex::DictionaryEntry>;
using VmChangeList = std::vector<Lattix::Ref<Notifications::VmStateChange>>;

// The agent's inventory of VMs, hosts and datastores as the other modules
// reach it. Accessors hand out copies; operations marked "lock held" need
// "InventoryLock" held by the caller, every other one takes it itself.
class InventoryManager : public virtual Lattix::Object {
public:
   // The module's initialisation: builds the manager and stores it
   // process-wide, registers its listeners; true.
   static bool Init();

   virtual void GetHosts(HostList& hosts) = 0;
   // Out stays null for an unknown host.
   virtual void GetHost(const std::string& hostKey, Lattix::Ref<Host>& host) = 0;
   // Lock held: the live record, or null.
   virtual void LookupHost(const std::string& hostKey, Lattix::Ref<Host>& host) = 0;
   virtual void GetFaultDomainHostsForVm(const std::string& vmId, HostIdSet& hosts) = 0;
   virtual std::string GetLocalHostKey() = 0;
   // Takes the lock only when the caller does not hold it.
   virtual bool IsFtMarked(const std::string& vmId) = 0;
   virtual void GetVmsOfHost(const std::string& hostKey, VmList& vms) = 0;
   virtual bool GetVm(const std::string& vmId, Lattix::Ref<Vm>& vm) = 0;
   // Only a VM with a MoId.
   virtual bool GetRegisteredVm(const std::string& vmId, Lattix::Ref<Vm>& vm) = 0;
   virtual void GetVms(const std::vector<std::string>& vmIds, std::unordered_map<std::string, Lattix::Ref<Vm>>& vms) = 0;
   virtual bool IsLodexDatastore(const std::string& path) = 0;
   virtual bool IsLocalLodexDatastore(const std::string& path) = 0;
   virtual bool IsRemoteLodexDatastore(const std::string& path) = 0;
   // Each FT VM with its pair VM (null when unknown).
   virtual void GetFtVmPairs(std::map<std::string, std::pair<Lattix::Ref<Vm>, Lattix::Ref<Vm>>>& pairs) = 0;
   virtual bool IsObolDatastore(const std::string& path) = 0;
   // Adds the VMs that live on local Lodex datastores.
   virtual void SelectLocalLodexVms(const VmIdSet& vmIds, VmIdSet& selected) = 0;
   virtual void FilterFtVms(const VmIdSet& vmIds, VmIdSet& ftVmIds) = 0;
   virtual void ClassifyLodexPaths(const VmIdSet& vmIds, VmIdSet& local, VmIdSet& remote, VmIdSet& ft) = 0;
   virtual bool GetLocalPowerState(const std::string& vmId, std::optional<int32_t>& powerState) = 0;
   virtual bool GetAgentVmInfo(const std::string& vmId, std::string& info) = 0;
   virtual void SetAgentVms(const Lattix::Ref<Ivex::ConfigInfoEx>& config) = 0;
   virtual uint32_t GetRequiredAgentVmCount() = 0;
   virtual bool IsJemtVm(const std::string& vmId) = 0;
   virtual void GetJemtVmHosts(std::set<std::string>& hosts) = 0;
   // Copies of the hosts, of their VMs by host key, and the agent VMs.
   virtual void GetHostsAndVms(std::unordered_map<std::string, Lattix::Ref<Host>>& hosts,
                               std::unordered_map<std::string, VmList>& vmsByHost,
                               std::unordered_map<std::string, std::string>& agentVms) = 0;
   virtual bool GetVmCopy(const std::string& vmId, Lattix::Ref<Vm>& vm) = 0;
   // Only an FT primary or secondary.
   virtual bool GetFtVm(const std::string& vmId, Lattix::Ref<Vm>& vm) = 0;
   // The one host a powered-on VM runs on, or the empty string.
   virtual std::string GetPoweredOnHostOfVm(const std::string& vmId) = 0;
   virtual void GetLocalDatastores(DatastoreList& datastores) = 0;
   virtual int32_t GetLocalDatastoreCount() = 0;
   virtual void GetDatastoresOfHost(const std::string& hostKey, DatastoreList& datastores) = 0;
   virtual bool GetDatastore(const std::string& datastoreId, Lattix::Ref<Datastore>& datastore) = 0;
   // The live record, not a copy.
   virtual bool GetDatastoreByMoId(const std::string& moId, Lattix::Ref<Datastore>& datastore) = 0;
   // Lodex types (LodexDsTypeValue).
   virtual int32_t GetLodexDsTypeForDatastore(const std::string& datastoreId, int32_t datastoreType) = 0;
   virtual int32_t DetermineLodexDsType(const Lattix::Ref<Zeb::Datastore::Info>& info, int32_t datastoreType) = 0;
   // Queues the change.
   virtual void SetLodexDsType(const std::string& datastoreId, int32_t lodexDsType) = 0;
   // An unknown host or datastore throws Zeb::Fault::InvalidKey.
   virtual std::string GetHostMoId(const std::string& hostKey) = 0;
   virtual std::string GetDatastoreMoId(const std::string& datastoreId) = 0;
   // Queues the protected-list notification, then the VM changes.
   virtual void AddProtectedVmsForDatastore(const std::string& datastoreId,
                                            const std::vector<Ivex::Cluster::InventoryVm>& entries) = 0;
   // Lock held.
   virtual bool IsVmAccessible(const std::string& hostKey, const std::string& vmId, bool ftPeerCheck) = 0;
   // Whether the host reaches every datastore of the VM; takes the inventory lock.
   virtual bool CanHostReachVmDatastores(const std::string& hostKey, const std::string& vmId) = 0;
   // The protection updates queue one batch of VM changes, also when empty.
   virtual void SetDesiredProtection(const std::set<std::string>& vmIds, bool desired) = 0;
   virtual void MarkVmsProtected(const std::set<std::string>& vmIds) = 0;
   virtual void MarkVmsUnprotected(const std::set<std::string>& vmIds) = 0;
   virtual void RequestUnprotect(const std::vector<std::string>& vmIds) = 0;
   virtual void AddToRetryCreatePowerOffSet(const std::string& vmId) = 0;
   // Takes the lock only when the caller does not hold it.
   virtual void RemoveFromRetryCreatePowerOffSet(const std::string& vmId) = 0;
   // Queued: a Ivex::ClusterInfo::ClusterState.
   virtual void QueueClusterChange(int32_t clusterState) = 0;
   // Queued: a slave's state (Ivex::SlaveInfo::SlaveState); none: removed.
   // The agent's own host id is fatal.
   virtual void QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& slaveState) = 0;
   virtual void QueuePartitionedHostChange(const Lattix::Ref<Ivex::Cluster::PartitionedHostStateChange>& change) = 0;
   virtual int32_t GetClusterState() = 0;
   // Datastore id to lock state 0..4; queues one batch of datastore changes.
   virtual void UpdateDatastoreLockStates(const std::map<std::string, int32_t>& lockStates) = 0;
   virtual void RemoveHosts(const std::map<std::string, Lattix::Ref<Host>>& hosts) = 0;
   // Queued.
   virtual void SetVmCompatMatrix(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                                  const Lattix::Ref<Ivex::Cluster::VmMetadataUtils::QuickDictionary>& dictionary) = 0;
   virtual void UpdateVmCompatMatrix(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                                     const Lattix::Ref<DictionaryEntries>& deletedVms,
                                     const Lattix::Ref<DictionaryEntries>& deletedHosts,
                                     const Lattix::Ref<Ivex::Cluster::VmMetadataUtils::QuickDictionary>& dictionary) = 0;
   virtual Lattix::Ref<InventoryOperationProvider> GetOperationProvider() = 0;
   virtual Lattix::Ref<StatsProvider> GetStatsProvider() = 0;
   virtual Lattix::Ref<OperationQueue> GetOperationQueue() = 0;
   virtual void GetRestartCompatSets(const VmIdSet& vmIds, CompatSets& sets) = 0;
   virtual void GetGlissenCompatSets(const VmIdSet& vmIds, CompatSets& sets) = 0;
   virtual bool IsVmInCompatDictionary(const std::string& vmKey) = 0;
   // Null when the host connection holds none.
   virtual void GetHostAgentAboutInfo(Lattix::Ref<Zeb::AboutInfo>& about) = 0;
   virtual void MarkFT(const std::string& vmId) = 0;
   virtual void UnmarkFT(const std::string& vmId) = 0;
   virtual bool ApplyNormalizedShares(const std::string& vmId, double sharesPerVcpu, double sharesPerMB,
                                      const Lattix::Ref<Zeb::Vm::ConfigSpec>& spec) = 0;
   virtual void ComputeNormalizedShareFactors(double& sharesPerVcpu, double& sharesPerMB) = 0;
   virtual void PushFtThumbprints(const std::unordered_set<std::string>& add,
                                  const std::unordered_set<std::string>& remove) = 0;
   // Blocks until the datastore is released; a time-out throws
   // Zeb::Fault::QuiesceDatastoreIOForHAFailed.
   virtual void SetDatastoreDisabled(const std::string& datastoreId) = 0;
   virtual void UnmarkDatastoreDisabled(const std::string& datastoreId) = 0;
   virtual void NotifyDatastoreReleased(const std::string& datastoreId) = 0;
   virtual void MarkSGlissen(const std::string& vmId) = 0;
   virtual void UnmarkSGlissen(const std::string& vmId) = 0;
   virtual void FilterProtectedVms(const std::map<std::string, int32_t>& vms,
                                   std::map<std::string, int32_t>& protectedVms) = 0;
   // Queued.
   virtual void ReportOvoPowerOff(const std::string& vmId) = 0;
   virtual bool HasPartitionedHost() = 0;
   virtual bool HasStmPreferredHost(const std::string& vmId) = 0;
   virtual bool IsVrekEnabled() = 0;
   virtual bool IsPmemFailoverEnabled(const std::string& vmId) = 0;
   virtual bool IsMonitoredVm(const std::string& vmId) = 0;
   virtual bool IsPreemptibleVm(const std::string& vmId) = 0;
   // The empty string when the VM has no pre-emptible partner.
   virtual std::string GetPreemptibleVm(const std::string& monitoredVmId) = 0;
   virtual void GetPreemptibleVms(VmIdSet& vmIds) = 0;
   virtual bool TakeCachedResourcePool(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& pool) = 0;
   virtual void CacheResourcePool(const std::string& vmId, const Lattix::Ref<Plexo::MoRef>& pool) = 0;
   virtual void ForgetCachedResourcePool(const std::string& vmId) = 0;
   // Starts the work queue and the host-agent connection; always true.
   virtual bool Start() = 0;
   // Queued, for placement and the policies: one batch of VM changes.
   virtual void QueueVmChanges(const VmChangeList& changes) = 0;
   // Queued: the request goes to the master and is published here.
   virtual void QueueVmReservationRequest(const Lattix::Ref<Notifications::VmReservationRequest>& request) = 0;

protected:
   virtual ~InventoryManager() = default;
};

// The VM operations through the host agent. The asynchronous ones return at
// once and report exactly once, through one of their two callbacks.
class InventoryOperationProvider : public virtual Lattix::Object {
public:
   using SuccessCallback = std::function<void()>;
   // The screenshot's path; null when the task reported none.
   using ScreenshotCallback = std::function<void(Plexo::Primitive<std::string>* path)>;
   using FailureCallback = std::function<void(Lattix::Exception* failure)>;

   virtual void PowerOnVm(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void ShutdownGuestAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                                   const FailureCallback& onFailure) = 0;
   virtual void CreateScreenshot(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void ReconfigureVm(const std::string& vmId, const Lattix::Ref<Zeb::Vm::ConfigSpec>& spec,
                              Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void RegisterVm(const std::string& configPath, const std::optional<std::string>& name,
                           Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void PowerOnAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                             const FailureCallback& onFailure) = 0;
   virtual void PowerOffAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                              const FailureCallback& onFailure) = 0;
   virtual void TerminateAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                               const FailureCallback& onFailure) = 0;
   virtual void ResetAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                           const FailureCallback& onFailure) = 0;
   virtual void CreateScreenshotAsync(const std::string& vmId, const ScreenshotCallback& onSuccess,
                                      const FailureCallback& onFailure) = 0;
   virtual void ReconfigureAsync(const std::string& vmId, const Lattix::Ref<Zeb::Vm::ConfigSpec>& spec,
                                 const SuccessCallback& onSuccess, const FailureCallback& onFailure) = 0;
   virtual void RegisterVmAsync(const std::string& configPath, const std::optional<std::string>& name,
                                const SuccessCallback& onSuccess, const FailureCallback& onFailure) = 0;
   virtual void AnswerVmQuestionOnHost(const std::string& vmId, const std::string& questionId,
                                       const std::string& choiceKey) = 0;
   // Opens or closes the agent's firewall rules of the two ports on the host.
   virtual bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) = 0;
   // True when a run was scheduled or a rerun marked.
   virtual bool RequestStateBackup() = 0;
   virtual void StartSecondaryVm(const Lattix::Ref<Vm>& primary, const std::string& secondaryConfigPath,
                                 const std::string& address, int32_t port, const std::optional<std::string>& extra,
                                 Lattix::Ref<Plexo::MoRef>& task) = 0;
   virtual void StartSecondaryOnRemoteHost(const Lattix::Ref<Vm>& primary, const std::string& secondaryConfigPath,
                                           const std::string& address, int32_t port,
                                           const std::optional<std::string>& extra, const SuccessCallback& onSuccess,
                                           const FailureCallback& onFailure) = 0;
   virtual void UpdateSslThumbprintInfo(const Lattix::Ref<Zeb::Host::SslThumbprintInfo>& info,
                                        const std::string& action) = 0;
   virtual void ReportFailoverCompleted(const std::string& vmId) = 0;
   virtual void LoadHostAgentCaFile(const std::string& path) = 0;
   virtual bool IsVmCleanlyStopped(const std::string& vmId) = 0;
   virtual void ReloadVm(const std::string& vmId) = 0;
   virtual void LoadDvPort(const std::string& switchUuid, const std::string& portKey, const std::string& dataPath) = 0;
   // Null when the host returned none.
   virtual void GetVmConfig(const std::string& vmId, Lattix::Ref<Zeb::Vm::ConfigInfo>& config) = 0;
   virtual void GetVmResourcePool(const std::string& vmId, Lattix::Ref<Plexo::MoRef>& pool) = 0;
   virtual void UnregisterVm(const std::string& vmId) = 0;

protected:
   virtual ~InventoryOperationProvider() = default;
};

// The process-wide manager; null before Init. Init stores its manager here;
// tests install their own.
Lattix::Ref<InventoryManager> GetInventoryManager();
void SetInventoryManager(const Lattix::Ref<InventoryManager>& manager);

// Whether the host connection reports Connected.
bool IsHostAgentConnected();
// The login of the agent's own API through the host connection.
bool AuthenticateWithHostAgent(const std::string& userName, const std::string& secondArgument, int32_t value,
                               uint8_t& out);
bool ConnectHostAgent();
// The port the host connection reaches the host agent on: 443 until a
// credential check moves it.
int32_t GetHostAgentPort();

} // namespace Inventory
} // namespace Ivex
