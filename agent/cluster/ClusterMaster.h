#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterMasterHost.h"
#include "agent/cluster/MasterRole.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// One queued slave-state change; no state: the slave left the registry.
class SlaveStateChange : public Lattix::ObjectImpl {
public:
   SlaveStateChange(ClusterSlave* slave, const std::optional<int32_t>& newState) : slave(slave), newState(newState) {}

   const Lattix::Ref<ClusterSlave> slave;
   const std::optional<int32_t> newState;
};

using SlaveStateChangeList = std::list<Lattix::Ref<SlaveStateChange>>;
using SlaveMap = std::unordered_map<std::string, Lattix::Ref<ClusterSlave>>;

// The master's registry of its slaves: the records of admitted slaves,
// records for hosts that never connected, removal of deleted hosts, the queue
// of state changes and their report, and the scan of every main-loop pass.
// Part of the cluster manager, which it reaches through ClusterMasterHost and
// which drives it as its MasterRole.
class SlaveRegistry final : public MasterRole {
public:
   explicit SlaveRegistry(ClusterMasterHost& host);
   ~SlaveRegistry();
   SlaveRegistry(const SlaveRegistry&) = delete;
   SlaveRegistry& operator=(const SlaveRegistry&) = delete;

   ClusterMasterHost& GetHost() { return host; }

   // Main-loop steps.
   void ProcessNewSlaves(const std::string& ownHostId, const ClusterHostList& hostList);
   void AddNotPresentSlaves(const std::string& ownHostId, const ClusterHostList& hostList);
   void RemoveDeletedHosts(const ClusterHostList& newList, const ClusterHostList& oldList);
   void ReportSlaveStateChanges() override;
   // Over the cluster manager's current host list.
   void ScanSlaves(int32_t& reachableCount);
   // When this host becomes master and whenever the host list changes: the
   // hosts that never connected are looked for again "ovo.hostTimeout" later.
   void RestartNotPresentCheck(int64_t masterSince);

   // MasterRole.
   void QueueNewSlaveLocked(MsgConnection* connection, const Lattix::Ref<ClusterHostInfo>& hostInfo,
                            int64_t electionId, int64_t connectTime, bool hasUuid, const Uuid& uuid) override;
   bool HasNewSlavesLocked() override;
   void TakeAllSlavesLocked(std::vector<Lattix::Ref<MsgConnection>>& toClose) override;
   int32_t GetSlaveStatesLocked(const ClusterHostList& hostList, std::map<std::string, int32_t>& states) override;
   void DumpSlavesLocked(Lattix::Writer* writer, const std::string& indent) override;
   void OnBecameMaster(int64_t now) override;
   // Removes the deleted hosts, hands every record its new entry and restarts
   // the not-present check.
   void OnHostListChanged(const Lattix::Ref<ClusterHostList>& newList, const Lattix::Ref<ClusterHostList>& oldList,
                          int64_t now) override;
   int32_t ScanSlaves(const ClusterHostList& hostList) override;
   void ProcessNewSlaves(const std::string& ownHostId, const Lattix::Ref<ClusterHostList>& hostList) override;
   void LogSlaves() override;

   // clusterLock held.
   void AddSlave(ClusterSlave* slave, SlaveStateChangeList& changeList);
   // Takes clusterLock.
   void RemoveSlave(const std::string& hostId, Lattix::Ref<ClusterSlave>& out);
   // clusterLock held.
   void RemoveSlaveFromMap(ClusterSlave* slave);
   void StopProxyingForSlave(ClusterSlave* slave);
   // Any thread.
   void QueueSlaveStateChange(ClusterSlave* slave, int32_t newState);

   // Type 2 (OVO_SM_HEARTBEAT_REPLY_MSG).
   void HandleHeartbeatReply(MsgConnection* connection) override;
   // The dead-connection callback of every accepted connection.
   void DeadSlaveCnx(MsgConnection* connection) override;
   bool NotePingReplyLocked(const std::string& hostId) override;
   void GetSlavesLocked(std::vector<Lattix::Ref<ClusterSlave>>& out) override;
   void GetNewSlavesLocked(std::vector<Lattix::Ref<ClusterSlave>>& out) override;

   // Master only; take clusterLock.
   bool FindSlave(const std::string& hostId, Lattix::Ref<ClusterSlave>& out);
   void GetSlaves(std::map<std::string, Lattix::Ref<ClusterSlave>>& out);
   // clusterLock held: the registered record, in any role.
   bool FindSlaveLocked(const std::string& hostId, Lattix::Ref<ClusterSlave>& out) override;

   bool AreAllHostsConnected() override { return allHostsConnected.load(); }
   bool HasUnhealthySlaves() override { return hasUnhealthySlaves.load(); }
   // Records queued by QueueNewSlaveLocked and not yet processed.
   size_t NewSlaveCount();

private:
   void AssertMainLoopThread();
   void AssertClusterLockHeld();
   // clusterLock held.
   Lattix::Ref<ClusterSlave> CreateSlave(MsgConnection* connection, ClusterHostInfo* hostInfo, int64_t electionId,
                                         int64_t connectTime, const std::optional<SlaveUuid>& uuid);
   static std::string PeerAddress(MsgConnection* connection);

   ClusterMasterHost& host;
   SlaveMap slaveMap;
   std::list<Lattix::Ref<ClusterSlave>> newSlaves;
   SlaveStateChangeList slaveStateChanges;
   int64_t slaveSequence = 0;
   std::atomic<bool> allHostsConnected{false};
   std::atomic<bool> hasUnhealthySlaves{false};
   int64_t masterSince = 0;
   // The main loop's; the dump reads it from other threads.
   std::atomic<bool> notPresentChecked{false};
};

} // namespace Cluster
} // namespace Ivex
