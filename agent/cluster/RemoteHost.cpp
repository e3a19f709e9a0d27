/*
 * Follows each slave from Live through OVOUnreachable to Dead or Partitioned. The transport, ping
 * and datastore callbacks store reply times and flags in atomics; Poll, on the main-loop thread,
 * reads them and makes the moves. A failed network stage sets pinging, ping silence hands the
 * decision to the datastore heartbeats, and their silence leads to Dead. A ping answer brings a
 * Dead slave back to OVOUnreachable, but Poll has no step back to Live. Changes made through
 * SetState are stored and queued to the registry. The plain, non-atomic fields rely on the
 * main-loop thread being their one writer.
 */
#include "agent/cluster/RemoteHost.h"

#include <cstring>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterMaster.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "common/YoxClock.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/system/DateTime.h"

namespace Ivex {
namespace Cluster {
namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int32_t kHeartbeatMsg = 3;
constexpr int32_t kTimestampMsg = 4;
constexpr const char* kIndentStep = "   ";

// The result refers into the host's own list, so the caller must keep the host entry while using
// it.
const std::vector<std::string>& MacsOf(const ClusterHostInfo& host)
{
   return host.GetHostInfo()->GetMac()->GetElements();
}

const std::vector<std::string>& HeartbeatDatastoresOf(const ClusterHostInfo& host)
{
   return host.GetHostInfo()->GetHeartbeatDatastore()->GetElements();
}

bool Lists(const std::vector<std::string>& values, const std::string& value)
{
   for (const std::string& listed : values) {
      if (listed == value) {
         return true;
      }
   }
   return false;
}

} // namespace

std::string SlaveStateToString(int32_t state)
{
   static const char* const names[] = {"Live", "OVOUnreachable", "Dead", "Partitioned", "Isolated"};
   // The bound matches the five names: 3 gives "Partitioned", while 5 or -1 is out of range and
   // comes back as the number's own text.
   if (state < 0 || state > SLAVE_ISOLATED) {
      return Lattix::FormatToString("%1", state);
   }
   return names[state];
}

ClusterSlave::ClusterSlave(SlaveRegistry& registry, int64_t sequence, MsgConnection* connection,
                           ClusterHostInfo* hostInfo, int64_t electionId, int64_t connectTime,
                           const std::optional<SlaveUuid>& uuid)
   : registry(registry),
     sequence(sequence),
     connection(connection),
     hostId(hostInfo->GetHostInfo()->GetHostId()),
     lastReplyTime(GetYoxClock()->GetMonotonicTimeMicros()),
     electionId(electionId),
     hostInfo(hostInfo),
     connectTime(connectTime),
     uuid(uuid)
{
   // hostInfo is dereferenced here and in the initializers, so it must not be null. lastReplyTime
   // starts at the creation time, which gives a slave that has not yet replied the full
   // hostTimeout before it is given up.
   registry.GetHost().CreateSlavePinger(*hostInfo, pinger);
}

ClusterSlave::~ClusterSlave()
{
   if (!pinger.IsNull()) {
      pinger->Remove();
   }
}

int64_t ClusterSlave::Now() const
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

std::string ClusterSlave::GetHostId()
{
   // The copy made at creation: any thread may ask while the main loop renews the entry.
   return hostId;
}

void ClusterSlave::Poll()
{
   // The order matters, because a later step sees what an earlier one changed in the same pass.
   // MarkDead may set pinging, and CheckPartition then starts the pings at once; when
   // CheckPartition clears pinging, the datastore step can decide in that same pass.
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   if (state.load() == SLAVE_LIVE) {
      CheckNetworkHeartbeat();
   }
   if (pinging) {
      CheckPartition();
   }
   if (state.load() == SLAVE_DEAD) {
      CheckDeadSlavePing();
   }
   if (checkingDatastores && !pinging) {
      CheckDatastoreHeartbeat();
   }
}

void ClusterSlave::MarkDeadLocked()
{
   // MarkDead asserts that clusterLock is held, and the network checks run without it.
   YoxMutex::ScopedLock lock(registry.GetHost().GetClusterLock());
   MarkDead();
}

void ClusterSlave::CheckNetworkHeartbeat()
{
   // Set by the transport or by a failed Send on another thread; the state change itself waits for
   // this poll.
   if (connectionDead.load()) {
      ClusterLog(LOG_ERROR, "Dead connection for slave @ %1", hostId);
      MarkDeadLocked();
      return;
   }
   SlaveLivenessSettings settings = registry.GetHost().GetLivenessSettings();
   int64_t now = Now();
   int64_t silence = now - lastReplyTime.load();
   if (silence > settings.hostTimeout) {
      ClusterLog(LOG_ERROR, "Timeout for slave @ %1", hostId);
      MarkDeadLocked();
      return;
   }
   // One heartbeat is outstanding at a time. While it is unanswered, a long enough silence starts
   // the datastore checks before the timeout. With a start time of 3 s and a hostTimeout of 10 s,
   // a silence of 5 s starts them and one of 11 s marks the slave dead.
   if (heartbeatPending.load()) {
      ClusterLog(LOG_VERBOSE, "Heartbeat still pending for slave @ %1", hostId);
      if (silence > settings.datastoreHBCheckingStartTime) {
         StartDatastoreHeartbeatChecking();
      }
      return;
   }
   // The last heartbeat was answered, so checks begun early during a silence are no longer needed.
   StopDatastoreHeartbeatChecking();
   // Set before the send: the reply may arrive on another thread before the send returns, and
   // setting the flag afterwards would overwrite the cleared value and leave the heartbeat
   // pending.
   heartbeatPending.store(true);
   try {
      SendOnConnection(Ref<MsgLib::Msg>(new MsgLib::Msg(0, kHeartbeatMsg)));
   } catch (const Lattix::Exception& error) {
      LogSendError(error.GetMessage());
      heartbeatPending.store(false);
      MarkDeadLocked();
      return;
   }
   if (now - lastTimestampSent <= settings.stateLogIntervalUS) {
      return;
   }
   // Noted before the send, so a failed timestamp waits for the next interval instead of being
   // tried at each poll.
   lastTimestampSent = now;
   Ref<MsgLib::Msg> timestamp(new MsgLib::Msg(sizeof(int64_t), kTimestampMsg));
   // The payload is the UTC time in microseconds, copied as eight bytes in this host's byte order.
   int64_t wallClock = Lattix::System::DateTime(GetYoxClock()->GetUtcTimeMicros(), true).ToMicros();
   std::memcpy(timestamp->GetData(), &wallClock, sizeof(wallClock));
   try {
      SendOnConnection(timestamp);
   } catch (const Lattix::Exception& error) {
      LogSendError(error.GetMessage());
   }
}

void ClusterSlave::MarkDead()
{
   LATTIX_ASSERT(registry.GetHost().GetClusterLock()->IsLockedByCurrentThread());
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   // A slave that has already left Live is not moved again, so a repeated report changes nothing.
   if (state.load() != SLAVE_LIVE) {
      return;
   }
   // With a ping timeout set, the host gets a chance to answer pings before it is declared Dead. A
   // timeout of zero skips both that stage and the datastore checks.
   if (registry.GetHost().GetLivenessSettings().icmpPingTimeout != 0) {
      ClusterLog(LOG_VERBOSE, "Marking slave %1 as unreachable", hostId);
      SetState(SLAVE_OVO_UNREACHABLE);
      pinging = true;
   } else {
      ClusterLog(LOG_VERBOSE, "Marking slave %1 as dead", hostId);
      StopDatastoreHeartbeatChecking();
      EnterDead();
   }
   registry.StopProxyingForSlave(this);
}

void ClusterSlave::EnterDead()
{
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   int64_t interval = registry.GetHost().GetLivenessSettings().deadIcmpPingInterval;
   // Pings go on for a Dead host so that CheckDeadSlavePing can notice its return. An interval of
   // zero or less starts none. The cast keeps 32 bits, so the interval must stay below 4294967296.
   if (interval > 0) {
      pinger->Start(static_cast<uint32_t>(interval));
      pingReplied.store(false);
   }
   SetState(SLAVE_DEAD);
}

void ClusterSlave::SetState(int32_t newState)
{
   // Stored before it is queued, so whoever handles the queued change already reads the new state.
   state.store(newState);
   registry.QueueSlaveStateChange(this, newState);
}

void ClusterSlave::CheckPartition()
{
   // Runs at each poll of the ping stage, which also retries datastores that could not be watched
   // earlier.
   StartDatastoreHeartbeatChecking();
   SlaveLivenessSettings settings = registry.GetHost().GetLivenessSettings();
   // The first pass starts the pinger and counts the timeout from now. With a timeout of 5 s and
   // the last answer at 100 s, a poll at 104 s still waits and one at 106 s goes on below.
   if (!pinger->IsRunning() && settings.icmpPingTimeout > 0) {
      ClusterLog(LOG_VERBOSE, "Beginning ICMP pings every %1 microseconds to %2", settings.icmpPingInterval, hostId);
      pinger->Start(static_cast<uint32_t>(settings.icmpPingInterval));
      pingReplied.store(false);
      lastPingReplyTime.store(Now());
      return;
   }
   if (Now() - lastPingReplyTime.load() <= settings.icmpPingTimeout) {
      return;
   }
   ClusterLog(LOG_VERBOSE, "Waited %1 seconds for icmp ping reply for host %2",
              settings.icmpPingTimeout / kMicrosPerSecond, hostId);
   // Must come before EnterDead, which may start the same pinger again with the interval for dead
   // hosts.
   pinger->Remove();
   // Checking is off here when the host lists no heartbeat datastore, so nothing is left that
   // could show it alive. Otherwise clearing pinging lets CheckDatastoreHeartbeat decide.
   if (!checkingDatastores) {
      ClusterLog(LOG_VERBOSE, "No datastore heartbeat checking => Dead");
      EnterDead();
   } else {
      ClusterLog(LOG_VERBOSE, "Checking for Partition");
   }
   pinging = false;
}

void ClusterSlave::CheckDeadSlavePing()
{
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   if (!pingReplied.load()) {
      return;
   }
   ClusterLog(LOG_VERBOSE, "Dead slave %1 responded to icmp ping - going to OVOUnreachable", hostId);
   SetState(SLAVE_OVO_UNREACHABLE);
   // The next poll runs CheckPartition again. Removing the pinger matters because CheckPartition
   // sets the normal interval and a fresh reply time only when the pinger is not running.
   pinging = true;
   pinger->Remove();
}

void ClusterSlave::CheckDatastoreHeartbeat()
{
   SlaveLivenessSettings settings = registry.GetHost().GetLivenessSettings();
   int64_t now = Now();
   if (state.load() == SLAVE_DEAD) {
      // A heartbeat after death shows a host cut off from the network but still running. Stopping
      // and starting again asks for all its datastores anew and restarts the wait.
      if (diskHeartbeatSeen.load()) {
         ClusterLog(LOG_VERBOSE, "Slave %1 heartbeating again => Dead to Partitioned", hostId);
         SetState(SLAVE_PARTITIONED);
         StopDatastoreHeartbeatChecking();
         StartDatastoreHeartbeatChecking();
      } else if (now - deadSince > settings.afterDeathHeartbeatTimeout) {
         ClusterLog(LOG_VERBOSE, "No heartbeat for %1 for %2 seconds - stop checking for partition", hostId,
                    settings.afterDeathHeartbeatTimeout / kMicrosPerSecond);
         StopDatastoreHeartbeatChecking();
      }
   } else if (now - diskWaitStart.load() > settings.datastoreHeartbeatCheckCompletionTime) {
      ClusterLog(LOG_VERBOSE, "Waited %1 seconds for disk heartbeat for host %2 - declaring dead",
                 settings.datastoreHeartbeatCheckCompletionTime / kMicrosPerSecond, hostId);
      EnterDead();
      if (settings.afterDeathHeartbeatTimeout == 0) {
         StopDatastoreHeartbeatChecking();
      } else {
         // Clearing the flag means that a heartbeat noted from now on, not one from before the
         // death, can turn Dead into Partitioned.
         diskHeartbeatSeen.store(false);
         deadSince = now;
      }
   } else if (diskHeartbeatSeen.load() && state.load() != SLAVE_PARTITIONED) {
      SetState(SLAVE_PARTITIONED);
   }
   // Covers datastores whose start failed and those dropped through DatastoreCheckStopped.
   if (checkingDatastores && watchedDatastores.size() < ListedDatastoreCount()) {
      StartDatastoreHeartbeatChecking();
   }
}

size_t ClusterSlave::ListedDatastoreCount() const
{
   return HeartbeatDatastoresOf(*hostInfo).size();
}

void ClusterSlave::AddMissingDatastores()
{
   for (const std::string& datastore : HeartbeatDatastoresOf(*hostInfo)) {
      if (watchedDatastores.count(datastore) != 0) {
         continue;
      }
      ClusterLog(LOG_TRIVIA, "%1 %2", datastore, hostId);
      // A refused datastore stays out of the set, so a later call asks for it again.
      if (!registry.GetHost().StartHBDatastoreChecking(this, datastore)) {
         ClusterLog(LOG_TRIVIA, "Failed");
         continue;
      }
      watchedDatastores.insert(datastore);
      // Each newly watched datastore restarts the wait, so it too gets the full time to show a
      // heartbeat.
      diskWaitStart.store(Now());
   }
}

void ClusterSlave::StartDatastoreHeartbeatChecking()
{
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   if (ListedDatastoreCount() == 0) {
      return;
   }
   if (watchedDatastores.size() < ListedDatastoreCount()) {
      AddMissingDatastores();
   }
   // Checking counts as on even if each start failed. Such a host is declared Dead after the wait
   // instead of at once, which leaves time for the retries.
   if (!checkingDatastores) {
      ClusterLog(LOG_VERBOSE, "Starting datastore heartbeat checking for slave %1", hostId);
      checkingDatastores = true;
      diskWaitStart.store(Now());
   }
}

void ClusterSlave::StopDatastoreHeartbeatChecking()
{
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   if (!checkingDatastores) {
      return;
   }
   ClusterLog(LOG_VERBOSE, "Stopping datastore heartbeat checks for slave %1", hostId);
   // The set is being walked, so a DatastoreCheckStopped call from inside this loop would erase
   // under the iterator.
   for (const std::string& datastore : watchedDatastores) {
      ClusterLog(LOG_VERBOSE, "%1 %2", datastore, hostId);
      registry.GetHost().StopHBDatastoreChecking(this, datastore);
   }
   watchedDatastores.clear();
   checkingDatastores = false;
}

// Only the set shrinks; checking stays on, so CheckDatastoreHeartbeat sees the shortfall and asks
// for the datastore again.
void ClusterSlave::DatastoreCheckStopped(const std::string& datastore)
{
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   LATTIX_ASSERT(watchedDatastores.count(datastore) != 0);
   watchedDatastores.erase(datastore);
}

void ClusterSlave::SetHostInfo(ClusterHostInfo* newInfo)
{
   LATTIX_ASSERT(registry.GetHost().IsMainLoopThread());
   Ref<ClusterHostInfo> replacement(newInfo);
   if (!checkingDatastores) {
      hostInfo = replacement;
      return;
   }
   const std::vector<std::string>& oldMacs = MacsOf(*hostInfo);
   const std::vector<std::string>& newMacs = MacsOf(*replacement);
   // Order does not count: {a, b} and {b, a} are the same list, while {a, c} lacks b and differs.
   bool macsDiffer = oldMacs.size() != newMacs.size();
   for (const std::string& mac : oldMacs) {
      if (!Lists(newMacs, mac)) {
         ClusterLog(LOG_VERBOSE, "Mac %1 not present in new mac list", mac);
         macsDiffer = true;
      }
   }
   if (macsDiffer) {
      StopDatastoreHeartbeatChecking();
      // The entry is swapped between stop and start because the start reads its datastores from
      // hostInfo.
      hostInfo = replacement;
      StartDatastoreHeartbeatChecking();
      return;
   }
   const std::vector<std::string>& oldDatastores = HeartbeatDatastoresOf(*hostInfo);
   const std::vector<std::string>& newDatastores = HeartbeatDatastoresOf(*replacement);
   for (const std::string& datastore : newDatastores) {
      if (!Lists(oldDatastores, datastore) && registry.GetHost().StartHBDatastoreChecking(this, datastore)) {
         watchedDatastores.insert(datastore);
      }
   }
   for (const std::string& datastore : oldDatastores) {
      // Erasing first tells whether the datastore was watched at all, so no stop is asked for one
      // that never started.
      if (!Lists(newDatastores, datastore) && watchedDatastores.erase(datastore) != 0) {
         registry.GetHost().StopHBDatastoreChecking(this, datastore);
      }
   }
   // Comes last because the old lists are references into the entry being replaced.
   hostInfo = replacement;
}

void ClusterSlave::SendOnConnection(const Ref<MsgLib::Msg>& message)
{
   if (connection.IsNull()) {
      throw Lattix::NotInitializedException();
   }
   connection->Send(message);
}

void ClusterSlave::LogSendError(const std::string& error)
{
   ClusterLog(LOG_ERROR, "Error %1 sending message to slave @ %2", error, hostId);
}

void ClusterSlave::Send(const Ref<MsgLib::Msg>& message)
{
   try {
      SendOnConnection(message);
   } catch (const Lattix::Exception& error) {
      LogSendError(error.GetMessage());
      // Send may run off the main-loop thread, so it sets the flag and leaves the state to the
      // next poll. Heartbeats use SendOnConnection instead and mark the slave dead directly.
      connectionDead.store(true);
      throw;
   }
}

void ClusterSlave::NoteHeartbeatReply()
{
   // fetch_add returns the previous count, hence the added one; replies 10, 20 and so on are
   // logged.
   int64_t count = heartbeatCount.fetch_add(1) + 1;
   if (count % 10 == 0) {
      ClusterLog(LOG_TRIVIA, "Heartbeat %1 from Slave @ %2", count, hostId);
   }
   lastReplyTime.store(Now());
   heartbeatPending.store(false);
}

void ClusterSlave::MarkConnectionDead()
{
   connectionDead.store(true);
}

void ClusterSlave::NotePingReply()
{
   // The flag is what a Dead slave's check reads, the time what the ping timeout is measured from.
   pingReplied.store(true);
   lastPingReplyTime.store(Now());
}

void ClusterSlave::NoteDiskHeartbeat()
{
   diskHeartbeatSeen.store(true);
   diskWaitStart.store(Now());
}

void ClusterSlave::RestartDiskHeartbeatWait()
{
   // Moves the wait without setting diskHeartbeatSeen: a first reading has nothing to compare with
   // and proves no life yet.
   diskWaitStart.store(Now());
}

void ClusterSlave::DumpState(Lattix::Writer* writer, const std::string& indent)
{
   Lattix::FormatToWriter(writer, "%1Slave @ hostId=%2", indent, hostId);
   if (!connection.IsNull()) {
      // The address may be unavailable; it is then left out and the rest of the record is still
      // written.
      try {
         std::string address;
         int port = 0;
         connection->GetPeerAddress(address, port);
         Lattix::FormatToWriter(writer, " ipAddr=%1 port=%2", address, port);
      } catch (const Lattix::Exception&) {
      }
   }
   Lattix::FormatToWriter(writer, "\n");
   std::string inner = indent + kIndentStep;
   // Read once, so the printed state and the details chosen by it agree even if the state changes
   // meanwhile.
   int32_t current = state.load();
   Lattix::FormatToWriter(writer, "%1state=%2 electionId=%3\n", inner, SlaveStateToString(current), electionId);
   int64_t now = Now();
   if (current == SLAVE_LIVE) {
      Lattix::FormatToWriter(writer, "%1netHeartbeat: timeSinceLastReply=%2 pending=%3 count=%4\n", inner,
                             now - lastReplyTime.load(), heartbeatPending.load(), heartbeatCount.load());
      if (uuid) {
         UlmoUtils::HostUuid raw;
         std::memcpy(raw, uuid->data(), sizeof raw);
         UlmoUtils::DumpHostUuid(raw, writer, inner);
      }
   } else if (current == SLAVE_OVO_UNREACHABLE) {
      Lattix::FormatToWriter(writer, "%1icmpPing: timeSinceLastReply=%2\n", inner, now - lastPingReplyTime.load());
   }
}

} // namespace Cluster
} // namespace Ivex
