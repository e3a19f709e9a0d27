/*
 * Declares the adapter that lets the slave registry and slave records use the cluster manager
 * through ClusterMasterHost alone. Being nested in ClusterManagerImpl, it can reach the manager's
 * private locks, settings and tables without the manager making them public.
 */
#pragma once

#include <optional>
#include <string>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/ClusterMasterHost.h"

namespace Ivex {
namespace Cluster {

// The cluster manager as its slave registry and the slave records reach it.
class ClusterManagerImpl::MasterHost final : public ClusterMasterHost {
public:
   explicit MasterHost(ClusterManagerImpl& manager) : manager_(manager) {}
   ~MasterHost() = default;

   YoxMutex* GetClusterLock() override;
   YoxMutex* GetChangeListLock() override;
   bool IsMainLoopThread() override;
   int64_t GetElectionId() override;
   int32_t GetElectionState() override;
   void GetHostList(Lattix::Ref<ClusterHostList>& out) override;
   SlaveLivenessSettings GetLivenessSettings() override;
   void CreateSlavePinger(const ClusterHostInfo& host, Lattix::Ref<HostPinger>& out) override;
   bool StartHBDatastoreChecking(ClusterSlave* slave, const std::string& datastore) override;
   void StopHBDatastoreChecking(ClusterSlave* slave, const std::string& datastore) override;
   void StopProxyingThrough(ClusterSlave* slave) override;
   void ReportSlaveState(const std::string& hostId, const std::optional<int32_t>& state) override;
   void QueuePublishCompleteClusterState() override;

private:
   // A plain reference that neither owns the manager nor extends its life, so the manager must
   // outlive this object.
   ClusterManagerImpl& manager_;
};

} // namespace Cluster
} // namespace Ivex
