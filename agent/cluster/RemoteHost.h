#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterMasterHost.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Cluster {

class SlaveRegistry;

// The slave states of the agent's API (Ivex::SlaveInfo::SlaveState).
enum SlaveStateValue : int32_t {
   SLAVE_LIVE = 0,
   SLAVE_OVO_UNREACHABLE = 1,
   SLAVE_DEAD = 2,
   SLAVE_PARTITIONED = 3,
   SLAVE_ISOLATED = 4,
};

// The state's enumeration name ("Live", "OVOUnreachable", ...).
std::string SlaveStateToString(int32_t state);

// The record of a remote agent: a slave on the master, the master on a slave.
class RemoteHost : public Lattix::ObjectImpl {
public:
   virtual void Send(const Lattix::Ref<MsgLib::Msg>& message) = 0;
   virtual std::string GetHostId() = 0;

protected:
   ~RemoteHost() override = default;
};

// The master's record of one slave: decides poll by poll whether the host is
// Live, OVOUnreachable, Dead or Partitioned from its heartbeat replies, ICMP
// answers and datastore heartbeats, and queues every change to the registry.
class ClusterSlave : public RemoteHost {
public:
   ClusterSlave(SlaveRegistry& registry, int64_t sequence, MsgConnection* connection, ClusterHostInfo* hostInfo,
                int64_t electionId, int64_t connectTime, const std::optional<SlaveUuid>& uuid);

   // One liveness step; main-loop thread.
   void Poll();
   // The network stage failed; main-loop thread with clusterLock held.
   void MarkDead();
   // Without a connection: NotInitializedException. Any failure is logged,
   // marks the connection dead and is rethrown.
   void Send(const Lattix::Ref<MsgLib::Msg>& message) override;
   std::string GetHostId() override;

   // From the transport, under clusterLock.
   void NoteHeartbeatReply();
   void MarkConnectionDead();
   // From the ping-reply handler.
   void NotePingReply();
   // From the datastore heartbeat reader: a changed heartbeat, a first reading.
   void NoteDiskHeartbeat();
   void RestartDiskHeartbeatWait();
   // Main-loop thread.
   void DatastoreCheckStopped(const std::string& datastore);
   void StartDatastoreHeartbeatChecking();
   void StopDatastoreHeartbeatChecking();
   void SetHostInfo(ClusterHostInfo* hostInfo);

   void DumpState(Lattix::Writer* writer, const std::string& indent);
   // For the tests: the state without a poll or a report.
   void SetStateForTest(int32_t newState) { state.store(newState); }

   int32_t GetState() const { return state.load(); }
   int64_t GetSequence() const { return sequence; }
   int64_t GetElectionId() const { return electionId; }
   int64_t GetConnectTime() const { return connectTime; }
   int64_t GetHeartbeatCount() const { return heartbeatCount.load(); }
   bool IsHeartbeatPending() const { return heartbeatPending.load(); }
   bool IsPinging() const { return pinging; }
   bool IsCheckingDatastores() const { return checkingDatastores; }
   const std::set<std::string>& GetWatchedDatastores() const { return watchedDatastores; }
   const std::optional<SlaveUuid>& GetUuid() const { return uuid; }
   // Null for a host that never connected.
   MsgConnection* GetConnection() const { return connection.Get(); }
   const Lattix::Ref<ClusterHostInfo>& GetHostInfo() const { return hostInfo; }
   HostPinger* GetPinger() const { return pinger.Get(); }
   // Owned by the registry's StopProxyingForSlave, clusterLock held.
   bool proxiesStopped = false;

protected:
   ~ClusterSlave() override;

private:
   void CheckNetworkHeartbeat();
   void CheckPartition();
   void CheckDeadSlavePing();
   void CheckDatastoreHeartbeat();
   void EnterDead();
   void SetState(int32_t newState);
   // Takes clusterLock around MarkDead.
   void MarkDeadLocked();
   void SendOnConnection(const Lattix::Ref<MsgLib::Msg>& message);
   void LogSendError(const std::string& error);
   // Asks for checking on each listed datastore not yet watched.
   void AddMissingDatastores();
   size_t ListedDatastoreCount() const;
   int64_t Now() const;

   SlaveRegistry& registry;
   const int64_t sequence;
   Lattix::Ref<HostPinger> pinger;
   const Lattix::Ref<MsgConnection> connection;
   const std::string hostId;
   std::atomic<int64_t> lastReplyTime;
   std::atomic<bool> heartbeatPending{false};
   std::atomic<int64_t> heartbeatCount{0};
   std::set<std::string> watchedDatastores;
   std::atomic<int32_t> state{SLAVE_LIVE};
   const int64_t electionId;
   Lattix::Ref<ClusterHostInfo> hostInfo;
   std::atomic<int64_t> lastPingReplyTime{0};
   std::atomic<bool> pingReplied{false};
   bool checkingDatastores = false;
   std::atomic<bool> diskHeartbeatSeen{false};
   std::atomic<int64_t> diskWaitStart{0};
   int64_t lastTimestampSent = 0;
   std::atomic<bool> connectionDead{false};
   int64_t deadSince = 0;
   const int64_t connectTime;
   bool pinging = false;
   const std::optional<SlaveUuid> uuid;
};

} // namespace Cluster
} // namespace Ivex
