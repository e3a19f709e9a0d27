#include "agent/cluster/ClusterManagerMasterHost.h"

#include "agent/cluster/ClusterLog.h"
#include "lattix/main/Panic.h"

// The master's side of the cluster manager as its slave registry and the
// slave records reach it.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;

YoxMutex* ClusterManagerImpl::MasterHost::GetClusterLock() { return manager_.clusterLock_.Get(); }

YoxMutex* ClusterManagerImpl::MasterHost::GetChangeListLock() { return manager_.changeListLock_.Get(); }

bool ClusterManagerImpl::MasterHost::IsMainLoopThread() { return manager_.IsMainLoopThread(); }

int64_t ClusterManagerImpl::MasterHost::GetElectionId()
{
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

// No heartbeat datastores and no cluster datastores are kept yet: a slave is
// never checked on a datastore and proxies for none.
bool ClusterManagerImpl::MasterHost::StartHBDatastoreChecking(ClusterSlave*, const std::string&) { return false; }

void ClusterManagerImpl::MasterHost::StopHBDatastoreChecking(ClusterSlave*, const std::string&) {}

void ClusterManagerImpl::MasterHost::StopProxyingThrough(ClusterSlave*) {}

void ClusterManagerImpl::MasterHost::ReportSlaveState(const std::string& hostId, const std::optional<int32_t>& state)
{
   manager_.inventory_->QueueSlaveStateChange(hostId, state);
}

void ClusterManagerImpl::MasterHost::QueuePublishCompleteClusterState()
{
   ClusterManagerImpl& manager = manager_;
   manager.membershipChangeQueue_->Enqueue(manager.Gated([&manager]() { manager.PublishCompleteClusterState(); }));
}

} // namespace Cluster
} // namespace Ivex
