#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

class ClusterSlave;
class HostPinger;

using SlaveUuid = std::array<uint8_t, 16>;

// The liveness times of the slave records and the registry, in microseconds.
struct SlaveLivenessSettings {
   int64_t hostTimeout = 10000000;
   int64_t datastoreHBCheckingStartTime = 3000000;
   // "ovo.datastoreHeartbeatCheckInterval" plus "ovo.datastoreHeartbeatCheckCompletionTime".
   int64_t datastoreHeartbeatCheckCompletionTime = 15000000;
   int64_t afterDeathHeartbeatTimeout = 3600000000;
   int64_t icmpPingTimeout = 5000000;
   int64_t icmpPingInterval = 1000000;
   int64_t deadIcmpPingInterval = 10000000;
   int64_t stateLogIntervalUS = 600000000;
   int64_t stateLogInterval = 600000000;

   // Every value from the configuration as the cluster manager's initialisation
   // reads it ("ovo.hostTimeout" through the host configuration store).
   static SlaveLivenessSettings Read();
   // The three values the settings refresh re-reads on every configuration:
   // "ovo.icmpPingTimeout", "ovo.deadIcmpPingInterval", "ovo.stateLogInterval".
   void Refresh();
};

// What the slave records and the slave registry need of the cluster manager.
class ClusterMasterHost {
public:
   // "clusterLock" (rank 6); its condition wakes the main loop.
   virtual YoxMutex* GetClusterLock() = 0;
   // "changeListLock" (rank 1), guarding the pending-change lists.
   virtual YoxMutex* GetChangeListLock() = 0;
   virtual bool IsMainLoopThread() = 0;
   // With clusterLock held.
   virtual int64_t GetElectionId() = 0;
   virtual int32_t GetElectionState() = 0;

   // Takes hostlistLock: the current host list, never null once initialised.
   virtual void GetHostList(Lattix::Ref<ClusterHostList>& out) = 0;
   // The values in force now (the refresh may have changed three of them).
   virtual SlaveLivenessSettings GetLivenessSettings() = 0;

   // The ICMP service's pinger over the host's addresses, named by the host
   // id, whose replies reach the cluster manager's ping-reply handler.
   virtual void CreateSlavePinger(const ClusterHostInfo& host, Lattix::Ref<HostPinger>& out) = 0;
   // Datastore heartbeat checking of one slave on one heartbeat datastore;
   // false when refused. A changed heartbeat reaches the record through
   // NoteDiskHeartbeat.
   virtual bool StartHBDatastoreChecking(ClusterSlave* slave, const std::string& datastore) = 0;
   virtual void StopHBDatastoreChecking(ClusterSlave* slave, const std::string& datastore) = 0;
   // With clusterLock held: every cluster datastore drops the slave as a mount
   // host; those it was one of and that this host does not mount are removed
   // when no longer used.
   virtual void StopProxyingThrough(ClusterSlave* slave) = 0;

   // The inventory manager's record of a slave's state; none: removed.
   virtual void ReportSlaveState(const std::string& hostId, const std::optional<int32_t>& state) = 0;
   // Queues the publication of the complete cluster state on
   // "MembershipChangeNotificationQueue".
   virtual void QueuePublishCompleteClusterState() = 0;

protected:
   ~ClusterMasterHost() = default;
};

} // namespace Cluster
} // namespace Ivex
