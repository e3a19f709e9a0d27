/*
 * Receives the four execution messages, checks them and passes their contents on. A listener hands
 * each message to DispatchMessage, which ignores it during an election, drops it if the sender
 * does not fit this host's role, and otherwise calls the handler for its type. The handlers share
 * one pattern: ReadText checks the framing, a Read function parses the text, and the result is
 * executed or processed. Commands travel from master to slave and are executed here; updates
 * travel from slave to master and go to the Process methods. A handler that returns false makes
 * DispatchMessage close the connection.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/StateChangeMessage.h"
#include "lattix/main/Panic.h"

// The listener of the execution messages (12, 13, 33, 34) and their readers.

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;

namespace {

// DispatchMessage needs a case for each type listed here, and IsFromExpectedPeer must know which
// side sends it.
const uint32_t kMessageTypes[] = {OVO_EXECUTION_MSG, OVO_EXECUTION_UPDATE_MSG, OVO_TERMINATE_VM_MSG,
                                  OVO_TERMINATE_VM_UPDATE_MSG};

std::string PeerAddress(MsgConnection* connection)
{
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   return address;
}

// The lines of one message type's framing checks.
struct Framing {
   const char* shortLine;
   // Takes two numbers: %1 is the payload size received, %2 the size that the length field
   // announces, including the field itself.
   const char* mismatchLine;
};

// The text of a message whose framing holds; false, logged, otherwise.
bool ReadText(MsgLib::Msg* message, const Framing& framing, std::string& text)
{
   Notifications::StateChangeMsgText read = Notifications::ReadStateChangeMsgText(message);
   if (read.result == Notifications::StateChangeMsgText::Short) {
      ExecLog(LOG_ERROR, framing.shortLine);
      return false;
   }
   if (read.result == Notifications::StateChangeMsgText::LengthMismatch) {
      // The length is unsigned on the wire.
      uint32_t textLength = 0;
      // The length is the first four bytes of the data. A payload too short to hold it has already
      // been turned away by the Short branch; memcpy avoids relying on the buffer's alignment.
      std::memcpy(&textLength, message->GetData(), sizeof textLength);
      // Added in 64 bits so that a huge length cannot wrap: 4294967295 plus 4 is logged as
      // 4294967299, where 32 bits would give 3. A payload of 10 bytes announcing 20 bytes of text
      // logs 10 and 24.
      ExecLog(LOG_ERROR, framing.mismatchLine, read.payloadLength,
              static_cast<int64_t>(textLength) + static_cast<int64_t>(sizeof textLength));
      return false;
   }
   text.swap(read.text);
   return true;
}

// Compares connection objects, not names or addresses, so a second connection from the master's
// host does not pass. Without a cluster manager or a known master the answer is false.
bool IsMasterConnection(MsgConnection* connection)
{
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   if (!manager) {
      return false;
   }
   Ref<Cluster::MasterConnection> master;
   manager->GetMaster(master);
   return master && master->GetConnection() == connection;
}

bool IsSlaveConnection(MsgConnection* connection, int32_t type)
{
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   return manager && manager->IsFromSlave(connection, type);
}

} // namespace

void ExecutionManagerImpl::RegisterMsgHandlers()
{
   // Through the process-wide reference: a replaced manager gets the messages.
   for (uint32_t type : kMessageTypes) {
      // The lambda captures nothing and looks the manager up per message; a message that arrives
      // while there is none is dropped silently.
      RegisterMsgTypeListener(type, [](MsgConnection* connection, MsgLib::Msg* message) {
         Ref<ExecutionManagerImpl> current = GetExecutionManagerImpl();
         if (current) {
            current->DispatchMessage(connection, message);
         }
      });
   }
}

void ExecutionManagerImpl::DispatchMessage(MsgConnection* connection, MsgLib::Msg* message)
{
   const int32_t state = clusterState.load();
   // During an election neither role holds, so the sender could not be judged. The message is
   // ignored and the connection stays open.
   if (state != Notifications::CLUSTER_SLAVE && state != Notifications::CLUSTER_MASTER) {
      ExecLog(LOG_INFO, "Message is ignored because cluster is in election");
      return;
   }
   const std::string address = PeerAddress(connection);
   ExecLog(LOG_TRIVIA, "Received a message from %1", address);
   const int32_t type = message->GetType();
   // A message from the wrong side is dropped without closing the connection; closing is kept for
   // messages that cannot be read.
   if (!IsFromExpectedPeer(connection, type)) {
      return;
   }
   // The handlers take the reporting host from the connection, not from the message text.
   const std::string peerHostId = connection->GetPeerName();
   bool accepted = false;
   switch (type) {
   case OVO_EXECUTION_MSG:
      accepted = OnExecutionMsg(peerHostId, message);
      break;
   case OVO_EXECUTION_UPDATE_MSG:
      accepted = OnExecutionUpdateMsg(peerHostId, message);
      break;
   case OVO_TERMINATE_VM_MSG:
      accepted = OnTerminateVmMsg(peerHostId, message);
      break;
   case OVO_TERMINATE_VM_UPDATE_MSG:
      accepted = OnTerminateVmUpdateMsg(peerHostId, message);
      break;
   // Only the registered types should arrive, so landing here means that kMessageTypes and this
   // switch have drifted apart.
   default:
      ExecLog(LOG_ERROR, "Received an unknown message of type %1 from %2", type, address);
      LATTIX_NOT_REACHED();
   }
   // False means bad framing or unreadable text. A command that was read but fails later still
   // counts as accepted and keeps the connection.
   if (!accepted) {
      connection->Close();
   }
}

// Slave side. The sender's name is not needed, since IsFromExpectedPeer has already tied the
// connection to the current master.
bool ExecutionManagerImpl::OnExecutionMsg(const std::string&, MsgLib::Msg* message)
{
   std::string text;
   if (!ReadText(message, Framing{"Short OVOExecutionMsg", "Expected %1 got %2"}, text)) {
      return false;
   }
   Ref<ExecutionCommand> command = ExecutionCommand::Read(text);
   if (!command) {
      return false;
   }
   // Runs within the message handler, so true says only that the command was read and Execute
   // returned, not that its VMs were started.
   command->Execute();
   return true;
}

// Master side: the counterpart of a command sent by SendCommandToSlave, with the peer's name as
// the host whose VMs failed.
bool ExecutionManagerImpl::OnExecutionUpdateMsg(const std::string& peerHostId, MsgLib::Msg* message)
{
   std::string text;
   if (!ReadText(message, Framing{"Short OVOExecutionUpdateMsg", "Expected %1 got %2"}, text)) {
      return false;
   }
   Ref<ExecutionCommandUpdate> update = ExecutionCommandUpdate::Read(text);
   if (!update) {
      return false;
   }
   ProcessExecutionUpdate(peerHostId, update);
   return true;
}

bool ExecutionManagerImpl::OnTerminateVmMsg(const std::string&, MsgLib::Msg* message)
{
   std::string text;
   if (!ReadText(message,
                 Framing{"Short OVOTerminateVmMsg", "OVOTerminateVmMsg; Expected length: %1, Actual length: %2"},
                 text)) {
      return false;
   }
   Ref<RemediationCommand> command = RemediationCommand::Read(text);
   if (!command) {
      return false;
   }
   // Only queues the termination. Its outcome goes to the master later, in a batched update from
   // SendRemediationUpdate.
   command->Execute();
   return true;
}

// Master side of the batched terminations: one message may carry the results of several commands.
bool ExecutionManagerImpl::OnTerminateVmUpdateMsg(const std::string& peerHostId, MsgLib::Msg* message)
{
   std::string text;
   if (!ReadText(message,
                 Framing{"Short OVOTerminateVmUpdateMsg",
                         "OVOTerminateVmUpdateMsg size mismatch; expected: %1, actual: %2"},
                 text)) {
      return false;
   }
   Ref<RemediationCommandUpdate> update = RemediationCommandUpdate::Read(text);
   if (!update) {
      return false;
   }
   ProcessTerminateVmUpdate(peerHostId, update);
   return true;
}

// Ties each type to one direction. A slave accepts the two command types from its current master
// only, and a master accepts the two update types from its slaves only; a command that reaches a
// master is dropped whoever sent it. The state is read afresh, so the decision rests on the role
// held now, not on the one DispatchMessage saw.
bool ExecutionManagerImpl::IsFromExpectedPeer(MsgConnection* connection, int32_t type)
{
   const int32_t state = clusterState.load();
   // Types not named here are taken for slave reports, so a new command type must be added to this
   // line.
   const bool fromMaster = type == OVO_EXECUTION_MSG || type == OVO_TERMINATE_VM_MSG;
   if (fromMaster) {
      if (state == Notifications::CLUSTER_SLAVE && IsMasterConnection(connection)) {
         return true;
      }
      ExecLog(LOG_ERROR, "Dropping message of type %1 from %2 (%3): not from the current master", type,
              connection->GetPeerName(), PeerAddress(connection));
      return false;
   }
   if (state == Notifications::CLUSTER_MASTER && IsSlaveConnection(connection, type)) {
      return true;
   }
   ExecLog(LOG_ERROR, "Dropping message of type %1 from %2 (%3): not from a current slave", type,
           connection->GetPeerName(), PeerAddress(connection));
   return false;
}

} // namespace Execution
} // namespace Ivex
