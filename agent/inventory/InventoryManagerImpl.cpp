#include "agent/inventory/InventoryManagerImpl.h"

#include "agent/interfaces/MsgConnection.h"
#include "agent/common/OvoUtil.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/inventory/hal/Simulator.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InitialProtectedList.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmSnapshotRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/inventory/operations/ZebOperationQueue.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/cluster/ClusterInventory.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Inventory {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

constexpr int32_t kMaxOperationsInFlight = 32;
constexpr int32_t kMaxOperationsQueued = 131072;
constexpr int64_t kDefaultBackupStateDelaySecs = 30;
// The peer messages of the slaves' state changes, and of their VM
// reservation requests.
constexpr uint32_t kFirstStateUpdateMsgType = 7;
constexpr uint32_t kLastStateUpdateMsgType = 11;
constexpr uint32_t kVmReservationRequestMsgType = 28;

template <class T>
void AssertAllSet(const std::vector<Lattix::Ref<T>>& changes)
{
   for (const Lattix::Ref<T>& change : changes) {
      LATTIX_ASSERT(change);
   }
}

// Applies each change of a batch, keeps those that had an effect and, on a
// slave, sends each kept one to the master at once.
template <class T>
std::vector<Lattix::Ref<T>> ApplyBatch(const std::vector<Lattix::Ref<T>>& changes, bool isSlave)
{
   std::vector<Lattix::Ref<T>> applied;
   for (const Lattix::Ref<T>& change : changes) {
      if (!change->Apply()) {
         continue;
      }
      applied.push_back(change);
      if (isSlave) {
         change->SendToMaster();
      }
   }
   return applied;
}

} // namespace

Lattix::Ref<InventoryManagerImpl> GetInventoryManagerImpl()
{
   return Lattix::RefCast<InventoryManagerImpl>(GetInventoryManager());
}

InventoryManagerImpl::InventoryManagerImpl()
{
   inventoryLock = new YoxMutex("InventoryLock", 7);
   disabledDsLock = new YoxMutex("DisabledDsLock", 2);
   updateQueue = new Ivex::WorkQueue("InventoryManagerUpdate", 1);
   statsProvider = new StatsProviderImpl();
   operationQueue = new OperationQueue(kMaxOperationsInFlight, kMaxOperationsQueued);
   // The own host is unreachable until the host agent connects.
   Lattix::Ref<Host> localHost(new Host(kLocalHostKey));
   localHost->state = SLAVE_OVO_UNREACHABLE;
   hosts[kLocalHostKey] = localHost;
}

InventoryManagerImpl::~InventoryManagerImpl() = default;

bool InventoryManager::Init()
{
   Lattix::Ref<InventoryManagerImpl> manager(new InventoryManagerImpl());
   SetInventoryManager(manager);
   Notifications::GetInvtLogger();
   Notifications::Notification<Notifications::DumpStateChange>::AddListener(manager.Get());
   Notifications::Notification<Notifications::ClusterConfigChange>::AddListener(manager.Get());
   Simulator::Init();
   DuplicateVmRemediator::Init();
   for (uint32_t type = kFirstStateUpdateMsgType; type <= kLastStateUpdateMsgType; ++type) {
      RegisterMsgTypeListener(type, [](MsgConnection* connection, MsgLib::Msg* message) {
         Lattix::Ref<InventoryManagerImpl> current = GetInventoryManagerImpl();
         if (current) {
            current->OnStateUpdateMsg(connection, message);
         }
      });
   }
   RegisterMsgTypeListener(kVmReservationRequestMsgType, [](MsgConnection* connection, MsgLib::Msg* message) {
      Lattix::Ref<InventoryManagerImpl> current = GetInventoryManagerImpl();
      if (current) {
         current->OnVmReservationRequestMsg(connection, message);
      }
   });
   OvoInvtHost::CreateConnectLock();
   return true;
}

bool InventoryManagerImpl::Start()
{
   // Changes queued since the initialisation are applied, in order, from here on.
   updateQueue->Start(true);
   OvoInvtHost::Init();
   Lattix::Ref<Simulator> simulator = Simulator::GetInstance();
   if (simulator) {
      simulator->Start();
   }
   backupStateDelaySecs = GetSettingInRange("ovo.backupStateDelay", kDefaultBackupStateDelaySecs, kPositiveSetting);
   logVmStateChange = YoxConfig::GetBool(false, "ovo.LogVmStateChange");
   parentRPMemoryLimit = YoxConfig::GetLong(100, "ovo.parentRPMemoryLimit");
   // The process-wide manager, not this one: the callback keeps no reference to it.
   backupCallback = new YoxScheduledSingleCallback([]() { GetInventoryManagerImpl()->BackupState(); });
   dupVmDetectionEnabled = YoxConfig::GetBool(true, "ovo.enableDupVmDetection");
   // Setting the callback makes the first connection attempt.
   HalCnx::GetInstance().SetConnectStateCallback(
      [](OvoInvtHost::ConnectState state) { GetInventoryManagerImpl()->QueueHostAgentCnxChange(state); });
   return true;
}

void InventoryManagerImpl::EnqueueUpdate(const YoxWorkQueue::Function& item)
{
   LATTIX_ASSERT(updateQueue);
   updateQueue->Enqueue(item);
}

void InventoryManagerImpl::QueueVmChanges(const VmChangeList& changes)
{
   AssertAllSet(changes);
   EnqueueUpdate([changes]() { GetInventoryManagerImpl()->ProcessVmChanges(changes); });
}

void InventoryManagerImpl::QueueDsChanges(const DsChangeList& changes)
{
   AssertAllSet(changes);
   EnqueueUpdate([changes]() { GetInventoryManagerImpl()->ProcessDsChanges(changes); });
}

void InventoryManagerImpl::QueueHostChange(const Lattix::Ref<Notifications::HostStateChange>& change)
{
   LATTIX_ASSERT(change);
   EnqueueUpdate([change]() { GetInventoryManagerImpl()->OnSlaveStateChange(change); });
}

void InventoryManagerImpl::QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& slaveState)
{
   Lattix::Ref<Cluster::ClusterManager> clusterManager = Cluster::GetClusterManager();
   if (clusterManager) {
      std::string ownHostId;
      clusterManager->GetHostId(ownHostId);
      LATTIX_ASSERT(hostId != ownHostId);
   }
   Lattix::Ref<Notifications::HostStateChange> change(new Notifications::HostStateChange(hostId));
   if (slaveState) {
      change->state = slaveState;
   } else {
      change->removed = true;
   }
   QueueHostChange(change);
}

void InventoryManagerImpl::QueueClusterChange(int32_t newState)
{
   EnqueueUpdate([newState]() { GetInventoryManagerImpl()->OnClusterStateChange(newState); });
}

void InventoryManagerImpl::QueuePartitionedHostChange(
   const Lattix::Ref<Ivex::Cluster::PartitionedHostStateChange>& change)
{
   LATTIX_ASSERT(change);
   EnqueueUpdate([change]() { GetInventoryManagerImpl()->ProcessPartitionedHostChange(change); });
}

void InventoryManagerImpl::QueueHostAgentCnxChange(int32_t connectState)
{
   EnqueueUpdate([connectState]() { GetInventoryManagerImpl()->ProcessHostAgentCnxChange(connectState); });
}

void InventoryManagerImpl::QueueVmReservationRequest(const Lattix::Ref<Notifications::VmReservationRequest>& request)
{
   LATTIX_ASSERT(request);
   EnqueueUpdate([request]() { GetInventoryManagerImpl()->ProcessVmReservationRequest(request); });
}

void InventoryManagerImpl::QueueVmSnapshotRequest(const Lattix::Ref<Notifications::VmSnapshotRequest>& request)
{
   LATTIX_ASSERT(request);
   EnqueueUpdate([request]() { GetInventoryManagerImpl()->ProcessVmSnapshotRequest(request); });
}

void InventoryManagerImpl::QueueInitialProtectedList(
   const Lattix::Ref<Notifications::Notification<Notifications::InitialProtectedList>>& notification)
{
   LATTIX_ASSERT(notification);
   EnqueueUpdate([notification]() { notification->Dispatch(); });
}

void InventoryManagerImpl::QueueExecutionInterrupt(
   const Lattix::Ref<Notifications::Notification<Notifications::ExecutionInterrupt>>& notification)
{
   LATTIX_ASSERT(notification);
   EnqueueUpdate([notification]() { notification->Dispatch(); });
}

void InventoryManagerImpl::ReportOvoPowerOff(const std::string& vmId)
{
   EnqueueUpdate([vmId]() { GetInventoryManagerImpl()->ProcessOvoPowerOff(vmId); });
}

void InventoryManagerImpl::QueueVmCompatMatrixChange(const Lattix::Ref<Ivex::VmCompatMatrix>& matrix,
                                                     const Lattix::Ref<DictionaryEntries>& deletedVms,
                                                     const Lattix::Ref<DictionaryEntries>& deletedHosts,
                                                     const Lattix::Ref<QuickDictionary>& dictionary, bool replace)
{
   LATTIX_ASSERT(matrix);
   LATTIX_ASSERT(dictionary);
   EnqueueUpdate([matrix, deletedVms, deletedHosts, dictionary, replace]() {
      GetInventoryManagerImpl()->ProcessVmCompatMatrixChange(matrix, deletedVms, deletedHosts, dictionary, replace);
   });
}

void InventoryManagerImpl::QueueVmHeartbeatChanges(const VmHeartbeatChangeList& changes)
{
   AssertAllSet(changes);
   EnqueueUpdate([changes]() { GetInventoryManagerImpl()->ProcessVmHeartbeatChanges(changes); });
}

void InventoryManagerImpl::QueueVmAppStateChanges(const VmAppStateChangeList& changes)
{
   AssertAllSet(changes);
   EnqueueUpdate([changes]() { GetInventoryManagerImpl()->ProcessVmAppStateChanges(changes); });
}

void InventoryManagerImpl::ProcessVmHeartbeatChanges(const VmHeartbeatChangeList& changes)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   VmHeartbeatChangeList applied = ApplyBatch(changes, clusterState == Notifications::CLUSTER_SLAVE);
   hold.Release();
   if (!applied.empty()) {
      Publish(applied);
   }
}

void InventoryManagerImpl::ProcessVmAppStateChanges(const VmAppStateChangeList& changes)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   VmAppStateChangeList applied = ApplyBatch(changes, clusterState == Notifications::CLUSTER_SLAVE);
   hold.Release();
   if (!applied.empty()) {
      Publish(applied);
   }
}

void InventoryManagerImpl::ProcessOvoPowerOff(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   bool isSlave = clusterState == Notifications::CLUSTER_SLAVE;
   InvtLog(LOG_TRIVIA, "%1 was powered off by a ovo. This ovo %2 a slave", vmId, isSlave ? "is" : "isn't");
   if (!isSlave) {
      return;
   }
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   if (!vm) {
      InvtLog(LOG_WARNING, "VM %1 not in inventory so no info to send to master", vmId);
      return;
   }
   // A record the host agent reports disconnected is not valid.
   if (vm->connectionState && *vm->connectionState != 0) {
      InvtLog(LOG_WARNING, "VM %1 is invalid so no valid info to send to master", vmId);
      return;
   }
   // The configuration-derived values are there once numCpu is.
   if (!vm->numCpu) {
      InvtLog(LOG_ERROR,
              "VM config of %1 should be present. Master won't get the current values until VM is powered on, "
              "which may prevent HA from restarting the VM",
              vmId);
      return;
   }
   Lattix::Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(*vm));
   InvtLog(LOG_TRIVIA, "VM change %1", change->ToString());
   change->SendToMaster();
}

std::string InventoryManagerImpl::GetLocalHostKey()
{
   return kLocalHostKey;
}

int32_t InventoryManagerImpl::GetClusterState()
{
   return clusterState;
}

uint32_t InventoryManagerImpl::GetRequiredAgentVmCount()
{
   return requiredAgentVms;
}

Lattix::Ref<StatsProvider> InventoryManagerImpl::GetStatsProvider()
{
   return statsProvider;
}

Lattix::Ref<OperationQueue> InventoryManagerImpl::GetOperationQueue()
{
   return operationQueue;
}

Lattix::Ref<InventoryOperationProvider> InventoryManagerImpl::GetOperationProvider()
{
   return Lattix::Ref<InventoryOperationProvider>(this);
}

bool InventoryManagerImpl::GetVmCopy(const std::string& vmId, Lattix::Ref<Vm>& vm)
{
   return GetVm(vmId, vm);
}

void InventoryManagerImpl::GetLocalDatastores(DatastoreList& localDatastores)
{
   GetDatastoresOfHost(kLocalHostKey, localDatastores);
}

void InventoryManagerImpl::Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification)
{
   DumpState(notification);
}

void InventoryManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification)
{
   ProcessClusterConfigChange(notification);
}

void InventoryManagerImpl::AssertLockHeld() const
{
   LATTIX_ASSERT(inventoryLock->IsLockedByCurrentThread());
}

} // namespace Inventory
} // namespace Ivex
