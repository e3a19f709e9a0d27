#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/interfaces/MsgConnection.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Cluster {

class ClusterSlave;

// What the cluster manager asks of the master side (the slave registry and
// the slave records). Operations named ...Locked run with clusterLock held
// and take no lock of rank 6 or above; the others take what they need.
class MasterRole {
public:
   using Uuid = std::array<uint8_t, 16>;

   // An admitted slave message: build the slave's record (its sequence, the
   // connection, the host's entry, the election id, the connect time and the
   // UUID when hasUuid) and queue it for the main loop.
   virtual void QueueNewSlaveLocked(MsgConnection* connection, const Lattix::Ref<ClusterHostInfo>& host,
                                    int64_t electionId, int64_t connectTime, bool hasUuid, const Uuid& uuid) = 0;
   // Whether slaves wait for admission (the main loop does not sleep then).
   virtual bool HasNewSlavesLocked() = 0;
   // Leaving Master or Candidate: stops every record, registered and new, empties
   // the registry and hands back the connections the main loop closes.
   virtual void TakeAllSlavesLocked(std::vector<Lattix::Ref<MsgConnection>>& toClose) = 0;
   // The slave states of the registered hosts of the list, for the complete
   // cluster state; returns the count of Live ones.
   virtual int32_t GetSlaveStatesLocked(const ClusterHostList& hostList, std::map<std::string, int32_t>& states) = 0;
   // The master's part of the dump: whether the hosts that never connected
   // were added, then the registered and the new slaves' records.
   virtual void DumpSlavesLocked(Lattix::Writer* writer, const std::string& indent) = 0;

   // The master pass of the main loop, on its thread, in this order.
   virtual void OnBecameMaster(int64_t now) = 0;
   virtual void OnHostListChanged(const Lattix::Ref<ClusterHostList>& newList,
                                  const Lattix::Ref<ClusterHostList>& oldList, int64_t now) = 0;
   // Polls every record; returns the count of Live and OVOUnreachable slaves.
   virtual int32_t ScanSlaves(const ClusterHostList& hostList) = 0;
   virtual void ProcessNewSlaves(const std::string& ownHostId, const Lattix::Ref<ClusterHostList>& hostList) = 0;
   virtual void ReportSlaveStateChanges() = 0;
   // The periodic state log's slave lines (Master only).
   virtual void LogSlaves() = 0;

   // From the message reader (type 2) and the accepted connections' death callback.
   virtual void HandleHeartbeatReply(MsgConnection* connection) = 0;
   virtual void DeadSlaveCnx(MsgConnection* connection) = 0;
   // An ICMP reply for a slave's pinger; false when no record has that host id.
   virtual bool NotePingReplyLocked(const std::string& hostId) = 0;
   // The registered slaves' records (the key-value store's proposals and
   // their replies); none by default.
   virtual void GetSlavesLocked(std::vector<Lattix::Ref<ClusterSlave>>& out) { (void)out; }
   // The records of connected slaves not yet admitted by the main loop.
   virtual void GetNewSlavesLocked(std::vector<Lattix::Ref<ClusterSlave>>& out) { (void)out; }
   // The registered record of the host; none by default.
   virtual bool FindSlaveLocked(const std::string& hostId, Lattix::Ref<ClusterSlave>& out)
   {
      (void)hostId;
      (void)out;
      return false;
   }

   // As of the last scan.
   virtual bool AreAllHostsConnected() = 0;
   virtual bool HasUnhealthySlaves() = 0;

protected:
   ~MasterRole() = default;
};

} // namespace Cluster
} // namespace Ivex
