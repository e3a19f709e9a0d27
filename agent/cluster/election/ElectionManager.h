#pragma once

#include <cstdint>
#include <string>

#include "agent/cluster/election/ElectionMsg.h"
#include "agent/cluster/election/ElectionReadiness.h"

class MsgConnection;

namespace Ivex {
namespace Cluster {

// What the election asks of the cluster manager. Never called with the
// election's lock held.
class ElectionManager {
public:
   // Every state change: the election id, the new state and, when entering
   // Slave, the master's record (else null).
   virtual void ElectionChange(int64_t electionId, int32_t state, const ElectionMsgRecord* master) = 0;
   virtual bool IsIsolated() = 0;
   // A valid election message arrived in Startup.
   virtual void ClearIsolation() = 0;
   // Connects to the master over the peer transport; on success master holds
   // the record of the connected master.
   virtual bool ConnectToMaster(const std::string& address, int32_t tcpPort, int64_t electionId,
                                const std::string& hostId, ElectionMsgRecord& master) = 0;
   // The port every member listens on, where members are connected to; 0:
   // the election's own.
   virtual int32_t GetPeerPort() { return 0; }
   // The bad-IP map.
   virtual bool IsIPBad(const std::string& address, int32_t& reason) = 0;
   virtual void ClearIPUnreachable(const std::string& address) = 0;
   virtual void MarkIPUnreachable(const std::string& address) = 0;
   // Asks a rival master over the peer transport whether it is genuine.
   virtual bool VerifyMaster(const ElectionMsgRecord& master) = 0;
   // Asks a candidate the same way whether it runs the election its
   // StartElectionMsg names; a manager without the question takes only a
   // master of it.
   virtual bool VerifyCandidacy(const ElectionMsgRecord& candidacy) { return VerifyMaster(candidacy); }
   // Whether the claim's verification has yet to come to an answer (running,
   // or ended unanswered and to be tried again); a manager that answers at
   // once has none such.
   virtual bool IsVerificationUnsettled(const ElectionMsgRecord&) { return false; }
   // Whether the peer's certificate is one the host list trusts; a manager
   // without the check trusts none.
   virtual bool VerifyPeer(MsgConnection*) { return false; }
   // The count of locally accessible datastores.
   virtual int32_t GetLocalAccessibleDatastoreCount() = 0;

protected:
   ~ElectionManager() = default;
};

// What the election asks of the host layer and the event manager, both
// reached through the inventory manager.
class ElectionHostServices {
public:
   // Opens or closes the firewall ruleset of the two ports; false on failure.
   virtual bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) = 0;
   // Posts a readiness event to the event manager.
   virtual void PostEvent(const ElectionReadiness::Event& event) = 0;
   // The inventory's count of datastores accessible from this host.
   virtual int32_t GetInventoryAccessibleDatastoreCount() = 0;
   // "ovo.nodeGoodness" (default 0) through the host configuration store.
   virtual int64_t GetConfiguredNodeGoodness() = 0;

protected:
   ~ElectionHostServices() = default;
};

} // namespace Cluster
} // namespace Ivex
