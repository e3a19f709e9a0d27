/*
 * Adapts the cluster manager to the interface its slave registry and slave records call, and
 * starts and stops datastore heartbeat checks for them. The adapter keeps no state beyond its
 * reference to the manager. The election getters and the removal of a proxying slave expect the
 * caller to hold clusterLock_ already, while the heartbeat checks must run on the main loop
 * thread. Publishing the cluster state is queued, so the caller does not do that work itself.
 */
#include "agent/cluster/ClusterManagerMasterHost.h"

#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "lattix/main/Panic.h"

// The master's side of the cluster manager as its slave registry and the
// slave records reach it.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_VERBOSE;

YoxMutex* ClusterManagerImpl::MasterHost::GetClusterLock() { return manager_.clusterLock_.Get(); }

YoxMutex* ClusterManagerImpl::MasterHost::GetChangeListLock() { return manager_.changeListLock_.Get(); }

bool ClusterManagerImpl::MasterHost::IsMainLoopThread() { return manager_.IsMainLoopThread(); }

int64_t ClusterManagerImpl::MasterHost::GetElectionId()
{
   // The lock is asserted, not taken, so a caller can read the election id and state under one
   // hold and get a pair that belongs together.
   LATTIX_ASSERT(manager_.clusterLock_->IsLockedByCurrentThread());
   return manager_.electionId_;
}

int32_t ClusterManagerImpl::MasterHost::GetElectionState()
{
   LATTIX_ASSERT(manager_.clusterLock_->IsLockedByCurrentThread());
   return manager_.electionState_;
}

void ClusterManagerImpl::MasterHost::GetHostList(Ref<ClusterHostList>& out) { manager_.GetHostList(out); }

SlaveLivenessSettings ClusterManagerImpl::MasterHost::GetLivenessSettings() { return manager_.settings_.liveness; }

void ClusterManagerImpl::MasterHost::CreateSlavePinger(const ClusterHostInfo& host, Ref<HostPinger>& out)
{
   LATTIX_ASSERT(manager_.clusterPing_);
   // The pinger keeps the manager while it may still hand over a reply.
   Ref<ClusterManagerImpl> manager(&manager_);
   manager_.clusterPing_->CreatePinger(
      host.GetAddresses(), host.GetHostInfo()->GetHostId(),
      [manager](HostPinger* pinger, const std::string& name, const std::string&, int64_t) {
         manager->PingReply(pinger, name);
      },
      out);
}

bool ClusterManagerImpl::MasterHost::StartHBDatastoreChecking(ClusterSlave* slave, const std::string& datastore)
{
   return manager_.StartHBDatastoreChecking(datastore, slave);
}

void ClusterManagerImpl::MasterHost::StopHBDatastoreChecking(ClusterSlave* slave, const std::string& datastore)
{
   manager_.StopHBDatastoreChecking(datastore, slave);
}

bool ClusterManagerImpl::StartHBDatastoreChecking(const std::string& path, ClusterSlave* slave)
{
   LATTIX_ASSERT(IsMainLoopThread());
   ClusterDatastore* datastore = FindDatastore(path);
   if (datastore == nullptr) {
      ClusterLog(LOG_VERBOSE, "StartHBDatastoreChecking: Couldn't find datastore %1", path);
      return false;
   }
   // A result of 1 enters the datastore in hbCheckDatastores_. With another result the map stays
   // as it is and the call still succeeds: only an unknown path returns false.
   if (datastore->StartSlaveHeartbeatCheck(Ref<ClusterSlave>(slave)) == 1) {
      hbCheckDatastores_[path] = datastore;
   }
   return true;
}

void ClusterManagerImpl::StopHBDatastoreChecking(const std::string& path, ClusterSlave* slave)
{
   LATTIX_ASSERT(IsMainLoopThread());
   ClusterLog(LOG_VERBOSE, "StopHBDatastoreChecking datastore %1 slave %2", path, slave->GetHostId());
   ClusterDatastore* datastore = FindDatastore(path);
   if (datastore == nullptr) {
      // Its checks stopped when it left the table.
      ClusterLog(LOG_VERBOSE, "StopHBDatastoreChecking: datastore %1 is no longer known", path);
      return;
   }
   // A false result takes the path out of hbCheckDatastores_, undoing the entry
   // StartHBDatastoreChecking made.
   if (!datastore->StopSlaveHeartbeatCheck(Ref<ClusterSlave>(slave))) {
      hbCheckDatastores_.erase(path);
   }
}

void ClusterManagerImpl::MasterHost::StopProxyingThrough(ClusterSlave* slave)
{
   LATTIX_ASSERT(manager_.clusterLock_->IsLockedByCurrentThread());
   // The entries are copied first, so the calls below do not run while datastores_ is being
   // iterated, and each Ref keeps its datastore alive until the loop is done with it.
   std::vector<Ref<ClusterDatastore>> datastores;
   for (const auto& entry : manager_.datastores_) {
      datastores.push_back(entry.second);
   }
   for (const Ref<ClusterDatastore>& datastore : datastores) {
      if (datastore->RemoveMountHost(Ref<ClusterSlave>(slave))) {
         manager_.RemoveDatastoreIfUnused(datastore.Get());
      }
   }
}

void ClusterManagerImpl::MasterHost::ReportSlaveState(const std::string& hostId, const std::optional<int32_t>& state)
{
   manager_.inventory_->QueueSlaveStateChange(hostId, state);
}

void ClusterManagerImpl::MasterHost::QueuePublishCompleteClusterState()
{
   // The lambda captures the manager and not this, so the queued work does not need the MasterHost
   // to exist when it runs.
   ClusterManagerImpl& manager = manager_;
   manager.membershipChangeQueue_->Enqueue(manager.Gated([&manager]() { manager.PublishCompleteClusterState(); }));
}

} // namespace Cluster
} // namespace Ivex
