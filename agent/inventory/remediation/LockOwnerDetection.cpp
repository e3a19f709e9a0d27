// Lock-owner detection through a secondary host: the master asks a slave that
// reaches a duplicate VM's datastore for the owner of the VM's file lock
// (type 35); the slave answers in batches (type 36).

#include <sstream>
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/ExecutionMessageTypes.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "common/WorkItem.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/zeb.fault.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// Counted from the first response of a batch: responses queued 0, 4 and 9 seconds after it all
// leave in the one message sent at about 10 seconds.
constexpr int64_t kResponseBatchMicros = 10 * kMicrosPerSecond;

// Creates a fault only to read its dotted type name for the log; the literal stands in when the
// type is not available.
std::string HostConnectFaultName()
{
   Ref<Zeb::Fault::HostConnectFault> fault(Zeb::Fault::HostConnectFault::Create());
   return fault->GetType() != nullptr ? fault->GetType()->GetName() : std::string("zeb.fault.HostConnectFault");
}

} // namespace

// Runs on the master. A slave that has left the cluster and a send that throws both end in
// OnDetectionFailed, so the VM is not left waiting for an answer to a request that never went out.
void DuplicateVmRemediator::DetectLockOwnerViaSecondary(const std::string& vmId, const std::string& hostId)
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   Ref<Cluster::RemoteHost> slave;
   if (!cluster || !cluster->FindSlave(hostId, slave) || !slave) {
      DupVmLog(LOG_WARNING, "Secondary host is no longer present; host: %1, fault: %2", hostId,
               HostConnectFaultName());
      OnDetectionFailed(vmId);
      return;
   }
   // Has to come before the send, because ProcessLockOwnerResponse accepts an answer only while
   // the record is in STATE_DETECTING_VIA_SECONDARY. When it answers false, nothing is sent.
   if (!OnDetectionDelegated(vmId)) {
      return;
   }
   std::ostringstream text;
   WriteString(vmId, text);
   DupVmLog(LOG_VERBOSE, "Detect lock owner for a duplicate VM via proxy; cmd: %1", text.str());
   DupVmLog(LOG_VERBOSE, "Sending command to secondary host; host: %1", hostId);
   try {
      slave->Send(Notifications::MakeStateChangeMsg(Execution::OVO_DETECT_VM_LOCK_OWNER_MSG, text.str()));
   } catch (const Lattix::Exception&) {
      OnDetectionFailed(vmId);
   }
}

// Three outcomes are possible: a message is dropped with the connection kept (election, unexpected
// peer), handled, or refused with the connection closed. Type 35 arriving while Master, for
// example, is not admitted, skips the peer check, is refused by its handler's own state check, and
// the connection closes.
void DuplicateVmRemediator::OnPeerMessage(MsgConnection* connection, MsgLib::Msg* message)
{
   const int32_t state = GetClusterState();
   if (state != Notifications::CLUSTER_SLAVE && state != Notifications::CLUSTER_MASTER) {
      DupVmLog(LOG_INFO, "Message is ignored because cluster is in election");
      return;
   }
   DupVmLog(LOG_TRIVIA, "Received message from %1", connection->GetPeerName());
   const int32_t type = message->GetType();
   // A message the state admits must also come from the expected peer; one
   // from anybody else is dropped without closing its connection.
   const bool admitted = (type == Execution::OVO_DETECT_VM_LOCK_OWNER_MSG && state == Notifications::CLUSTER_SLAVE) ||
                         (type == Execution::OVO_DETECT_VM_LOCK_OWNER_UPDATE_MSG &&
                          state == Notifications::CLUSTER_MASTER);
   if (admitted && !IsFromExpectedPeer(connection, type)) {
      return;
   }
   // Stays false for a type that neither branch knows, so such a message also closes the
   // connection.
   bool accepted = false;
   if (type == Execution::OVO_DETECT_VM_LOCK_OWNER_MSG) {
      accepted = HandleDetectLockOwnerMsg(message);
   } else if (type == Execution::OVO_DETECT_VM_LOCK_OWNER_UPDATE_MSG) {
      accepted = HandleDetectLockOwnerUpdateMsg(connection->GetPeerName(), message);
   }
   if (!accepted) {
      connection->Close();
   }
}

// Reads the cluster state again instead of taking the caller's, so a role change in between leads
// to a drop. Without a cluster manager both types are refused.
bool DuplicateVmRemediator::IsFromExpectedPeer(MsgConnection* connection, int32_t type)
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   const int32_t state = GetClusterState();
   if (type == Execution::OVO_DETECT_VM_LOCK_OWNER_MSG) {
      Ref<Cluster::MasterConnection> master;
      if (cluster && state == Notifications::CLUSTER_SLAVE) {
         cluster->GetMaster(master);
      }
      // Compares the connection object itself, not the peer name, so another connection from the
      // master's host does not pass.
      if (master && master->GetConnection() == connection) {
         return true;
      }
      DupVmLog(LOG_ERROR, "Dropping OVODetectVmLockOwnerMsg from %1: not the connection to the current master",
               connection->GetPeerName());
      return false;
   }
   if (type == Execution::OVO_DETECT_VM_LOCK_OWNER_UPDATE_MSG && state == Notifications::CLUSTER_MASTER && cluster &&
       cluster->IsFromSlave(connection, type)) {
      return true;
   }
   DupVmLog(LOG_ERROR, "Dropping message of type %1 from %2: not from a current slave", type,
            connection->GetPeerName());
   return false;
}

// Runs on the slave. Only a wrong role or a malformed request gives false; a failed or empty lock
// lookup is still a valid request and is answered with code 0 or 1. The answer is queued for the
// next batch, not sent from here.
bool DuplicateVmRemediator::HandleDetectLockOwnerMsg(MsgLib::Msg* message)
{
   if (GetClusterState() != Notifications::CLUSTER_SLAVE) {
      DupVmLog(LOG_VERBOSE, "Secondary host is not in expected state. Hence, ignoring lock detection on this host");
      return false;
   }
   const Notifications::StateChangeMsgText read = Notifications::ReadStateChangeMsgText(message);
   if (read.result == Notifications::StateChangeMsgText::Short) {
      DupVmLog(LOG_ERROR, "Short OVODetectVmLockOwnerMsg");
      return false;
   }
   if (read.result == Notifications::StateChangeMsgText::LengthMismatch) {
      DupVmLog(LOG_ERROR, "OVODetectVmLockOwnerMsg size mismatch; expected: %1, actual: %2", read.payloadLength,
               read.declaredLength);
      return false;
   }
   std::istringstream in(read.text);
   std::string vmId;
   // The lock lookup takes the datastore from the path: a path off every
   // datastore would end the process there.
   if (!ReadString(in, vmId) || !IsBelowDatastoreRoot(vmId)) {
      DupVmLog(LOG_ERROR, "Bad vmId in OVODetectVmLockOwnerMsg; data: %1", read.text);
      return false;
   }
   std::string owner;
   int32_t code = LOCK_OWNER_FOUND;
   if (!ReadLockOwner(vmId, owner)) {
      DupVmLog(LOG_ERROR, "Duplicate VM lock owner detection failed at secondary host; vm: %1", vmId);
      code = LOCK_OWNER_LOOKUP_FAILED;
      // The master takes any non-empty owner as found, whatever the code says, so text left by a
      // failed read must not travel with code 0.
      owner.clear();
   } else if (owner.empty()) {
      DupVmLog(LOG_VERBOSE, "Duplicate VM lockowner is unknown at secondary host; vm: %1", vmId);
      code = LOCK_OWNER_UNKNOWN;
   } else {
      DupVmLog(LOG_VERBOSE, "Lock owner found for duplicate vm at secondary host; vm: %1, lock owner: %2", vmId,
               owner);
   }
   BatchDetectLockOwnerResponse(vmId, code, owner);
   return true;
}

// Queues one answer as a string nested in a string: the inner one holds the VM id, the code and
// the owner, and the outer one lets the master take the whole answer out in one read although it
// contains spaces.
void DuplicateVmRemediator::BatchDetectLockOwnerResponse(const std::string& vmId, int32_t code,
                                                         const std::string& owner)
{
   std::ostringstream response;
   WriteString(vmId, response);
   // With no owner the text ends after the code and a space, which the master reads back as an
   // empty owner.
   response << code << ' ' << owner;
   std::ostringstream entry;
   WriteString(response.str(), entry);
   entry << ' ';
   bool first = false;
   {
      YoxMutex::ScopedLock hold(responsesLock.Get());
      // Must be read before the append and under the same lock: only the response that finds the
      // batch empty starts a timer, so each batch gets exactly one.
      first = lockOwnerResponses.empty();
      lockOwnerResponses += entry.str();
      ++numOfResponse;
   }
   if (first) {
      // The reference held by the work item keeps the remediator alive until the timer has run.
      Ref<DuplicateVmRemediator> self(this);
      Ref<Lattix::System::ScheduledItem> timer;
      ScheduleTimedWorkItem([self]() { self->SendLockOwnerResponses(); }, kResponseBatchMicros, timer, false);
   }
}

// The batch is taken before a master is looked up, so with no master or a failed send its
// responses are lost, not queued again.
void DuplicateVmRemediator::SendLockOwnerResponses()
{
   std::string batch;
   int32_t count = 0;
   {
      YoxMutex::ScopedLock hold(responsesLock.Get());
      // Text and count are taken under one lock so that they match. Emptying the text also makes
      // the next response start a new timer, and the send then runs without blocking responses
      // that arrive meanwhile.
      batch.swap(lockOwnerResponses);
      count = numOfResponse;
      numOfResponse = 0;
   }
   if (batch.empty()) {
      return;
   }
   DupVmLog(LOG_VERBOSE, "Preparing lock owner detection response(s) message for batch update; numOfResponse: %1",
            count);
   // Drops the space that follows the last entry. Two entries A and B are stored as "A B " and
   // sent as "2 A B".
   batch.pop_back();
   const std::string text = std::to_string(count) + " " + batch;
   Ref<Cluster::MasterConnection> master;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      // Looked up at sending time, so after an election the answers go to the new master, not to
      // the one that asked.
      cluster->GetMaster(master);
   }
   if (!master) {
      DupVmLog(LOG_ERROR, "No primary host to send duplicate VMs lock owner info");
      return;
   }
   DupVmLog(LOG_VERBOSE, "Sending OVO_SM_DETECTLOCKOWNER_UPDATE_MSG to primary host; host %1", master->GetHostId());
   try {
      master->Send(Notifications::MakeStateChangeMsg(Execution::OVO_DETECT_VM_LOCK_OWNER_UPDATE_MSG, text));
   } catch (const Lattix::Exception& failure) {
      // The master retries the detection after its proxy interval.
      DupVmLog(LOG_ERROR, "Failed to send lock owner responses to primary host; host %1, error: %2",
               master->GetHostId(), failure.what());
   }
}

// Runs on the master. Wrong role and bad framing give false, but once the framing is right the
// result is true even when the content does not read, so the connection stays open. Entries
// handled before a bad one keep their effect.
bool DuplicateVmRemediator::HandleDetectLockOwnerUpdateMsg(const std::string& senderHostId, MsgLib::Msg* message)
{
   if (GetClusterState() != Notifications::CLUSTER_MASTER) {
      DupVmLog(LOG_VERBOSE, "Lock detection update message ignored as not primary host.");
      return false;
   }
   const Notifications::StateChangeMsgText read = Notifications::ReadStateChangeMsgText(message);
   if (read.result == Notifications::StateChangeMsgText::Short) {
      DupVmLog(LOG_ERROR, "Short OVODetectVmLockOwnerUpdateMsg");
      return false;
   }
   if (read.result == Notifications::StateChangeMsgText::LengthMismatch) {
      DupVmLog(LOG_ERROR, "OVODetectVmLockOwnerUpdateMsg size mismatch; expected: %1, actual: %2",
               read.payloadLength, read.declaredLength);
      return false;
   }
   std::istringstream in(read.text);
   int64_t count = 0;
   if (!(in >> count)) {
      DupVmLog(LOG_ERROR, "Bad lock update message from secondary host");
      return true;
   }
   DupVmLog(LOG_VERBOSE, "Received lock owner responses from secondary host; count: %1, host: %2", count,
            senderHostId);
   // The count is only an upper limit: a text announcing 5 entries but holding 2 ends the loop
   // after the second, and a count of zero or less handles none.
   for (int64_t index = 0; index < count; ++index) {
      in >> std::ws;
      if (in.eof()) {
         break;
      }
      std::string response;
      if (!ReadString(in, response)) {
         DupVmLog(LOG_ERROR, "Bad lock update message from secondary host");
         // After an entry that does not read, the start of the next one is not known, so the rest
         // of the message is given up.
         break;
      }
      DupVmLog(LOG_VERBOSE, "Lock detection response from secondary host; response: %1", response);
      std::string vmId;
      std::string owner;
      bool unknown = false;
      // A failed lookup (code 0) matches neither branch: nothing is done here and the record stays
      // as it is for a later retry.
      if (ProcessLockOwnerResponse(response, vmId, owner, unknown)) {
         InitiateRemediation(vmId, owner);
      } else if (unknown) {
         DupVmLog(LOG_VERBOSE, "Duplicate VM lockowner via secondary host is unknown; vm: %1", vmId);
         OvoPostEvent(vmId, "com.quandrel.dw.HA.LockOwnerUnKnownForDupVms", "info",
                      Ref<Plexo::DataArray<Plexo::KeyAnyValue>>(), Ref<Plexo::MethodFault>());
         RemoveDupVm(vmId);
      }
   }
   return true;
}

// Parses one answer and checks it against the master's own record. vmId is filled in even when the
// result is false, which the caller needs for the unknown case; unknown is set only for a VM that
// is still waiting for a secondary's answer.
bool DuplicateVmRemediator::ProcessLockOwnerResponse(const std::string& response, std::string& vmId,
                                                     std::string& owner, bool& unknown)
{
   unknown = false;
   owner.clear();
   std::istringstream in(response);
   if (!ReadString(in, vmId)) {
      DupVmLog(LOG_ERROR, "Bad vmId in detection update message; data: %1", response);
      return false;
   }
   std::string code;
   in >> code >> owner;
   // Held only for the lookup and the copy of the state, and released before logging and before
   // the caller goes on to InitiateRemediation or RemoveDupVm.
   YoxMutex::ScopedLock hold(dupVmsLock.Get());
   auto found = dupVms.find(vmId);
   if (found == dupVms.end()) {
      hold.Release();
      DupVmLog(LOG_ERROR, "vmId sent by secondary host not found: %1", vmId);
      return false;
   }
   const int32_t state = found->second->state;
   hold.Release();
   // A late or repeated answer that finds the record detecting locally (0) or already remediating
   // (1) changes nothing.
   if (state != DupVmInfo::STATE_DETECTING_VIA_SECONDARY) {
      DupVmLog(LOG_ERROR, "Ignore lock response; vm: %1, state: %2", vmId, state);
      return false;
   }
   unknown = code == "1";
   // "2 hostA" after the VM id gives true with owner hostA; "1 " gives false with unknown set; "0
   // " gives false with unknown clear.
   return !owner.empty();
}

} // namespace Inventory
} // namespace Ivex
