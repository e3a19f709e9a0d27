#include <cstdint>
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/common/OvoUtil.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Panic.h"

// The master's listener of the state changes its slaves send (peer messages 7 to 11).

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Notifications::InvtLog;

namespace {

std::string PeerAddress(MsgConnection* connection)
{
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   return address;
}

// The master takes the datastore root of these paths as it applies the change.
bool HasValidPaths(const Notifications::VmStateChange& change)
{
   if (!IsBelowDatastoreRoot(change.id)) {
      return false;
   }
   return !change.ftPaircfg || !*change.ftPaircfg || IsBelowDatastoreRoot(**change.ftPaircfg);
}

// Only a registered slave's own connection may carry a slave's state; before
// the cluster manager exists nothing else can have connected.
bool IsFromSlave(MsgConnection* connection, int32_t type)
{
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   return !manager || manager->IsFromConnectedSlave(connection, type);
}

} // namespace

void InventoryManagerImpl::OnStateUpdateMsg(MsgConnection* connection, MsgLib::Msg* message)
{
   const std::string address = PeerAddress(connection);
   if (clusterState.load() != Notifications::CLUSTER_MASTER) {
      InvtLog(LOG_ERROR, "Dropping state message from %1 since I am not a master", address);
      return;
   }
   const int32_t type = message->GetType();
   InvtLog(LOG_TRIVIA, "Got message of type %1 from slave", type);
   const Notifications::StateChangeMsgText read = Notifications::ReadStateChangeMsgText(message);
   if (read.result == Notifications::StateChangeMsgText::Short) {
      InvtLog(LOG_ERROR, "Short OVOStateUpdateMsg from %1", address);
      return;
   }
   if (read.result == Notifications::StateChangeMsgText::LengthMismatch) {
      InvtLog(LOG_ERROR, "Expected %1 got %2 from %3", read.payloadLength, read.declaredLength, address);
      return;
   }
   const std::string hostId = connection->GetPeerName();
   if (hostId.empty()) {
      InvtLog(LOG_ERROR, "Dropping state message from %1 since the connection has no host id", address);
      return;
   }
   if (!IsFromSlave(connection, type)) {
      return;
   }
   switch (type) {
   case 7: {
      Ref<Notifications::VmStateChange> change;
      // A VM id or pair path off a datastore would end the master where it takes its datastore root.
      if (!Notifications::VmStateChange::Create(read.text, change) || !HasValidPaths(*change)) {
         InvtLog(LOG_ERROR, "Invalid vm state change data");
         return;
      }
      change->host = hostId;
      QueueVmChanges(VmChangeList{change});
      return;
   }
   case 8: {
      Ref<Notifications::VmHeartbeatStateChange> change;
      if (!Notifications::VmHeartbeatStateChange::Create(read.text, change)) {
         InvtLog(LOG_ERROR, "Invalid Vm heartbeat state change data");
         return;
      }
      QueueVmHeartbeatChanges(VmHeartbeatChangeList{change});
      return;
   }
   case 9: {
      Ref<Notifications::VmAppStateChange> change;
      if (!Notifications::VmAppStateChange::Create(read.text, change)) {
         InvtLog(LOG_ERROR, "Invalid Vm App state change data");
         return;
      }
      QueueVmAppStateChanges(VmAppStateChangeList{change});
      return;
   }
   case 10: {
      Ref<Notifications::DsStateChange> change;
      if (!Notifications::DsStateChange::Create(read.text, change)) {
         InvtLog(LOG_ERROR, "Invalid datastore state change data");
         return;
      }
      change->mountHost = hostId;
      QueueDsChanges(DsChangeList{change});
      return;
   }
   case 11: {
      Ref<Notifications::HostStateChange> change;
      if (!Notifications::HostStateChange::Create(read.text, change)) {
         InvtLog(LOG_ERROR, "Invalid host state change data");
         return;
      }
      change->hostId = hostId;
      QueueHostChange(change);
      return;
   }
   default:
      // Registered for the five types only.
      LATTIX_NOT_REACHED();
   }
}

} // namespace Inventory
} // namespace Ivex
