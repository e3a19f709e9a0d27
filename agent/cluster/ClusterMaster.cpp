#include "agent/cluster/ClusterMaster.h"

#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/election/ElectionMsg.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/common/OvoConfigStore.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {
namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int32_t kConfirmSlaveMsg = 1;

int64_t Now()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

std::string StateName(const std::optional<int32_t>& state)
{
   return state ? SlaveStateToString(*state) : std::string("removed");
}

// The host ids of the list, in its order.
std::vector<std::string> HostIdsOf(const ClusterHostList& list)
{
   std::vector<std::string> ids;
   Plexo::DataArray<Ivex::HostInfo>* hosts = list.GetHostList()->GetHosts();
   for (int32_t i = 0; i < hosts->GetLength(); ++i) {
      ids.push_back(hosts->GetAt(i)->GetHostId());
   }
   return ids;
}

bool ListsHost(const ClusterHostList& list, const std::string& hostId)
{
   for (const std::string& listed : HostIdsOf(list)) {
      if (listed == hostId) {
         return true;
      }
   }
   return false;
}

} // namespace

SlaveLivenessSettings SlaveLivenessSettings::Read()
{
   SlaveLivenessSettings settings;
   settings.hostTimeout = OvoConfigStore::GetInstance()->GetLong(10, "ovo.hostTimeout") * kMicrosPerSecond;
   settings.datastoreHBCheckingStartTime = YoxConfig::GetLong(3, "ovo.datastoreHBCheckingStartTime") * kMicrosPerSecond;
   settings.datastoreHeartbeatCheckCompletionTime =
      (YoxConfig::GetLong(10, "ovo.datastoreHeartbeatCheckInterval") +
       YoxConfig::GetLong(5, "ovo.datastoreHeartbeatCheckCompletionTime")) *
      kMicrosPerSecond;
   settings.afterDeathHeartbeatTimeout = YoxConfig::GetLong(3600, "ovo.afterDeathHeartbeatTimeout") * kMicrosPerSecond;
   settings.icmpPingInterval = YoxConfig::GetLong(1, "ovo.icmpPingInterval") * kMicrosPerSecond;
   settings.stateLogIntervalUS = YoxConfig::GetLong(600, "ovo.stateLogIntervalUS") * kMicrosPerSecond;
   settings.Refresh();
   return settings;
}

void SlaveLivenessSettings::Refresh()
{
   Ivex::UpdateFromConfig("ovo.icmpPingTimeout", 5, kMicrosPerSecond, icmpPingTimeout);
   Ivex::UpdateFromConfig("ovo.deadIcmpPingInterval", 10, kMicrosPerSecond, deadIcmpPingInterval);
   Ivex::UpdateFromConfig("ovo.stateLogInterval", 600, kMicrosPerSecond, stateLogInterval);
}

SlaveRegistry::SlaveRegistry(ClusterMasterHost& host) : host(host) {}

SlaveRegistry::~SlaveRegistry() = default;

void SlaveRegistry::AssertMainLoopThread()
{
   LATTIX_ASSERT(host.IsMainLoopThread());
}

void SlaveRegistry::AssertClusterLockHeld()
{
   LATTIX_ASSERT(host.GetClusterLock()->IsLockedByCurrentThread());
}

Ref<ClusterSlave> SlaveRegistry::CreateSlave(MsgConnection* connection, ClusterHostInfo* hostInfo, int64_t electionId,
                                             int64_t connectTime, const std::optional<SlaveUuid>& uuid)
{
   AssertClusterLockHeld();
   ++slaveSequence;
   return Ref<ClusterSlave>(
      new ClusterSlave(*this, slaveSequence, connection, hostInfo, electionId, connectTime, uuid));
}

std::string SlaveRegistry::PeerAddress(MsgConnection* connection)
{
   std::string address;
   int port = 0;
   if (connection != nullptr) {
      connection->GetPeerAddress(address, port);
   }
   return address;
}

size_t SlaveRegistry::NewSlaveCount()
{
   YoxMutex::ScopedLock lock(host.GetClusterLock());
   return newSlaves.size();
}

void SlaveRegistry::ProcessNewSlaves(const std::string& ownHostId, const ClusterHostList& hostList)
{
   AssertMainLoopThread();
   {
      YoxMutex::ScopedLock lock(host.GetClusterLock());
      int64_t electionId = host.GetElectionId();
      for (const Ref<ClusterSlave>& slave : newSlaves) {
         // The inventory takes no slave state for this host itself.
         if (slave->GetHostId() == ownHostId) {
            ClusterLog(LOG_WARNING, "New slave %1 is this host - dropped", slave->GetHostId());
            continue;
         }
         if (!hostList.Contains(slave->GetHostId())) {
            ClusterLog(LOG_TRIVIA, "New slave %1 not in host list", slave->GetHostId());
            continue;
         }
         if (slave->GetElectionId() != electionId) {
            ClusterLog(LOG_TRIVIA, "ElectionId mismatch %1 != %2", electionId, slave->GetElectionId());
            continue;
         }
         AddSlave(slave.Get(), slaveStateChanges);
         MsgLib::NoteRegistered(slave->GetConnection());
         QueueSlaveStateChange(slave.Get(), SLAVE_LIVE);
      }
      newSlaves.clear();
   }
   AddNotPresentSlaves(ownHostId, hostList);
}

void SlaveRegistry::AddSlave(ClusterSlave* slave, SlaveStateChangeList& changeList)
{
   AssertClusterLockHeld();
   std::string hostId = slave->GetHostId();
   auto found = slaveMap.find(hostId);
   if (found != slaveMap.end()) {
      Ref<ClusterSlave> old = found->second;
      ClusterLog(LOG_ERROR, "Slave %1 is already registered", hostId);
      if (old->GetState() == SLAVE_LIVE) {
         old->MarkDead();
         YoxMutex::ScopedLock changes(host.GetChangeListLock());
         changeList.push_back(Ref<SlaveStateChange>(new SlaveStateChange(old.Get(), SLAVE_OVO_UNREACHABLE)));
      }
      RemoveSlaveFromMap(old.Get());
   }
   ClusterLog(LOG_VERBOSE, "ClusterManagerImpl::AddSlave: Adding slave @ %1", hostId);
   slaveMap[hostId] = slave;
}

void SlaveRegistry::AddNotPresentSlaves(const std::string& ownHostId, const ClusterHostList& hostList)
{
   AssertMainLoopThread();
   if (notPresentChecked || Now() - masterSince < host.GetLivenessSettings().hostTimeout) {
      return;
   }
   ClusterLog(LOG_VERBOSE, "Checking for not-present slave hosts");
   for (const std::string& hostId : HostIdsOf(hostList)) {
      Ref<ClusterHostInfo> entry;
      if (hostId == ownHostId || slaveMap.count(hostId) != 0 || !hostList.FindHost(hostId, entry)) {
         continue;
      }
      YoxMutex::ScopedLock lock(host.GetClusterLock());
      ClusterLog(LOG_VERBOSE, "Adding not-present slave host %1", hostId);
      Ref<ClusterSlave> slave = CreateSlave(nullptr, entry.Get(), 0, 0, std::nullopt);
      slave->MarkDead();
      slaveMap[hostId] = slave;
   }
   notPresentChecked = true;
}

void SlaveRegistry::RestartNotPresentCheck(int64_t since)
{
   AssertMainLoopThread();
   masterSince = since;
   notPresentChecked = false;
}

void SlaveRegistry::RemoveDeletedHosts(const ClusterHostList& newList, const ClusterHostList& oldList)
{
   AssertMainLoopThread();
   for (const std::string& hostId : HostIdsOf(oldList)) {
      if (ListsHost(newList, hostId)) {
         continue;
      }
      ClusterLog(LOG_VERBOSE, "Host %1 deleted", hostId);
      Ref<ClusterSlave> removed;
      RemoveSlave(hostId, removed);
      if (!removed.IsNull() && removed->GetConnection() != nullptr) {
         removed->GetConnection()->CloseAndWait();
      }
   }
}

void SlaveRegistry::RemoveSlave(const std::string& hostId, Ref<ClusterSlave>& out)
{
   YoxMutex::ScopedLock lock(host.GetClusterLock());
   auto found = slaveMap.find(hostId);
   if (found == slaveMap.end()) {
      return;
   }
   out = found->second;
   ClusterLog(LOG_VERBOSE, "Removing slave %1 with state %2", hostId, SlaveStateToString(out->GetState()));
   {
      YoxMutex::ScopedLock changes(host.GetChangeListLock());
      slaveStateChanges.push_back(Ref<SlaveStateChange>(new SlaveStateChange(out.Get(), std::nullopt)));
   }
   RemoveSlaveFromMap(out.Get());
}

void SlaveRegistry::RemoveSlaveFromMap(ClusterSlave* slave)
{
   AssertClusterLockHeld();
   Ref<ClusterSlave> keep(slave);
   slave->StopDatastoreHeartbeatChecking();
   StopProxyingForSlave(slave);
   slaveMap.erase(slave->GetHostId());
}

void SlaveRegistry::StopProxyingForSlave(ClusterSlave* slave)
{
   AssertClusterLockHeld();
   if (slave->proxiesStopped) {
      return;
   }
   host.StopProxyingThrough(slave);
   slave->proxiesStopped = true;
}

void SlaveRegistry::QueueSlaveStateChange(ClusterSlave* slave, int32_t newState)
{
   YoxMutex::ScopedLock changes(host.GetChangeListLock());
   slaveStateChanges.push_back(Ref<SlaveStateChange>(new SlaveStateChange(slave, newState)));
}

void SlaveRegistry::ReportSlaveStateChanges()
{
   AssertMainLoopThread();
   SlaveStateChangeList changes;
   {
      YoxMutex::ScopedLock lock(host.GetChangeListLock());
      changes.swap(slaveStateChanges);
   }
   for (const Ref<SlaveStateChange>& change : changes) {
      ClusterSlave* slave = change->slave.Get();
      std::string hostId = slave->GetHostId();
      ClusterLog(LOG_TRIVIA, "Reporting Slave %1 as %2", hostId, StateName(change->newState));
      bool live = change->newState && *change->newState == SLAVE_LIVE;
      if (!live && slave->GetConnection() != nullptr) {
         slave->GetConnection()->CloseAndWait();
      }
      host.ReportSlaveState(hostId, change->newState);
      if (live) {
         try {
            slave->Send(Ref<MsgLib::Msg>(new MsgLib::Msg(0, kConfirmSlaveMsg)));
         } catch (const Lattix::Exception& error) {
            ClusterLog(LOG_VERBOSE, "ReportSlaveStateChanges: Can't send confirm message to new slave: %1",
                       error.GetMessage());
         }
      }
      host.QueuePublishCompleteClusterState();
   }
}

void SlaveRegistry::ScanSlaves(int32_t& reachableCount)
{
   Ref<ClusterHostList> hostList;
   host.GetHostList(hostList);
   LATTIX_ASSERT(!hostList.IsNull());
   reachableCount = ScanSlaves(*hostList);
}

int32_t SlaveRegistry::ScanSlaves(const ClusterHostList& hostList)
{
   AssertMainLoopThread();
   int32_t reachableCount = 0;
   int32_t liveCount = 0;
   bool unhealthy = false;
   for (auto& entry : slaveMap) {
      ClusterSlave* slave = entry.second.Get();
      slave->Poll();
      int32_t state = slave->GetState();
      if (state == SLAVE_LIVE || state == SLAVE_OVO_UNREACHABLE) {
         ++reachableCount;
      }
      if (state == SLAVE_LIVE) {
         ++liveCount;
      }
      if (state == SLAVE_PARTITIONED || state == SLAVE_ISOLATED) {
         unhealthy = true;
      }
   }
   hasUnhealthySlaves.store(unhealthy);
   int64_t hostCount = hostList.GetHostList()->GetHosts()->GetLength();
   allHostsConnected.store(hostCount - 1 == liveCount);
   return reachableCount;
}

void SlaveRegistry::HandleHeartbeatReply(MsgConnection* connection)
{
   YoxMutex::ScopedLock lock(host.GetClusterLock());
   auto found = slaveMap.find(connection->GetPeerName());
   // A replaced record's connection carries the same name: only the
   // registered record's own connection speaks for it.
   if (found == slaveMap.end() || found->second->GetConnection() != connection) {
      ClusterLog(LOG_VERBOSE, "Heartbeat message from non-slave");
      return;
   }
   found->second->NoteHeartbeatReply();
}

void SlaveRegistry::DeadSlaveCnx(MsgConnection* connection)
{
   YoxMutex::ScopedLock lock(host.GetClusterLock());
   ClusterLog(LOG_INFO, "DeadSlaveCnx: Dead connection");
   auto found = slaveMap.find(connection->GetPeerName());
   if (found != slaveMap.end() && found->second->GetConnection() == connection) {
      found->second->MarkConnectionDead();
   }
}

bool SlaveRegistry::NotePingReplyLocked(const std::string& hostId)
{
   AssertClusterLockHeld();
   auto found = slaveMap.find(hostId);
   if (found == slaveMap.end()) {
      return false;
   }
   found->second->NotePingReply();
   return true;
}

bool SlaveRegistry::FindSlave(const std::string& hostId, Ref<ClusterSlave>& out)
{
   YoxMutex::ScopedLock lock(host.GetClusterLock());
   if (host.GetElectionState() != ELECTION_MASTER) {
      ClusterLog(LOG_VERBOSE, "FindSlave: I am not master");
      return false;
   }
   return FindSlaveLocked(hostId, out);
}

bool SlaveRegistry::FindSlaveLocked(const std::string& hostId, Ref<ClusterSlave>& out)
{
   AssertClusterLockHeld();
   auto found = slaveMap.find(hostId);
   if (found == slaveMap.end()) {
      return false;
   }
   out = found->second;
   return true;
}

void SlaveRegistry::GetSlaves(std::map<std::string, Ref<ClusterSlave>>& out)
{
   YoxMutex::ScopedLock lock(host.GetClusterLock());
   if (host.GetElectionState() != ELECTION_MASTER) {
      ClusterLog(LOG_VERBOSE, "GetSlaves: I am not master");
      return;
   }
   for (auto& entry : slaveMap) {
      out[entry.first] = entry.second;
   }
}

void SlaveRegistry::GetSlavesLocked(std::vector<Ref<ClusterSlave>>& out)
{
   AssertClusterLockHeld();
   for (auto& entry : slaveMap) {
      out.push_back(entry.second);
   }
}

void SlaveRegistry::GetNewSlavesLocked(std::vector<Ref<ClusterSlave>>& out)
{
   AssertClusterLockHeld();
   out.insert(out.end(), newSlaves.begin(), newSlaves.end());
}

void SlaveRegistry::LogSlaves()
{
   int64_t now = Now();
   for (auto& entry : slaveMap) {
      ClusterSlave* slave = entry.second.Get();
      int64_t connected = slave->GetConnectTime() == 0 ? 0 : (now - slave->GetConnectTime()) / kMicrosPerSecond;
      ClusterLog(LOG_VERBOSE, "Slave: id=%1 state=%2 ip=%3 seconds-connected=%4", entry.first,
                 SlaveStateToString(slave->GetState()), PeerAddress(slave->GetConnection()), connected);
   }
}

void SlaveRegistry::QueueNewSlaveLocked(MsgConnection* connection, const Ref<ClusterHostInfo>& hostInfo,
                                        int64_t electionId, int64_t connectTime, bool hasUuid, const Uuid& uuid)
{
   AssertClusterLockHeld();
   newSlaves.push_back(CreateSlave(connection, hostInfo.Get(), electionId, connectTime,
                                   hasUuid ? std::optional<SlaveUuid>(uuid) : std::nullopt));
}

bool SlaveRegistry::HasNewSlavesLocked()
{
   AssertClusterLockHeld();
   return !newSlaves.empty();
}

void SlaveRegistry::TakeAllSlavesLocked(std::vector<Ref<MsgConnection>>& toClose)
{
   AssertClusterLockHeld();
   bool onMainLoop = host.IsMainLoopThread();
   for (auto& entry : slaveMap) {
      if (onMainLoop) {
         entry.second->StopDatastoreHeartbeatChecking();
      }
      if (entry.second->GetConnection() != nullptr) {
         toClose.push_back(entry.second->GetConnection());
      }
   }
   for (const Ref<ClusterSlave>& slave : newSlaves) {
      if (slave->GetConnection() != nullptr) {
         toClose.push_back(slave->GetConnection());
      }
   }
   // The records go with the last reference, their pingers with them.
   SlaveStateChangeList dropped;
   {
      YoxMutex::ScopedLock changes(host.GetChangeListLock());
      dropped.swap(slaveStateChanges);
   }
   slaveMap.clear();
   newSlaves.clear();
}

int32_t SlaveRegistry::GetSlaveStatesLocked(const ClusterHostList& hostList, std::map<std::string, int32_t>& states)
{
   AssertClusterLockHeld();
   int32_t liveCount = 0;
   for (const std::string& hostId : HostIdsOf(hostList)) {
      auto found = slaveMap.find(hostId);
      if (found == slaveMap.end()) {
         continue;
      }
      int32_t state = found->second->GetState();
      states[hostId] = state;
      if (state == SLAVE_LIVE) {
         ++liveCount;
      }
   }
   return liveCount;
}

void SlaveRegistry::DumpSlavesLocked(Lattix::Writer* writer, const std::string& indent)
{
   AssertClusterLockHeld();
   const std::string recordIndent = indent + "   ";
   Lattix::FormatToWriter(writer, "%1addedAllHosts=%2\n", indent, notPresentChecked.load());
   Lattix::FormatToWriter(writer, "%1Slaves (%2):\n", indent, static_cast<uint64_t>(slaveMap.size()));
   for (auto& entry : slaveMap) {
      entry.second->DumpState(writer, recordIndent);
   }
   if (newSlaves.empty()) {
      return;
   }
   Lattix::FormatToWriter(writer, "%1New slaves:\n", indent);
   for (const Ref<ClusterSlave>& slave : newSlaves) {
      slave->DumpState(writer, recordIndent);
   }
}

void SlaveRegistry::OnBecameMaster(int64_t now)
{
   RestartNotPresentCheck(now);
}

void SlaveRegistry::OnHostListChanged(const Ref<ClusterHostList>& newList, const Ref<ClusterHostList>& oldList,
                                      int64_t now)
{
   AssertMainLoopThread();
   LATTIX_ASSERT(!newList.IsNull());
   if (!oldList.IsNull()) {
      RemoveDeletedHosts(*newList, *oldList);
   }
   for (auto& entry : slaveMap) {
      Ref<ClusterHostInfo> hostInfo;
      if (newList->FindHost(entry.first, hostInfo)) {
         entry.second->SetHostInfo(hostInfo.Get());
      }
   }
   RestartNotPresentCheck(now);
}

void SlaveRegistry::ProcessNewSlaves(const std::string& ownHostId, const Ref<ClusterHostList>& hostList)
{
   LATTIX_ASSERT(!hostList.IsNull());
   ProcessNewSlaves(ownHostId, *hostList);
}

} // namespace Cluster
} // namespace Ivex
