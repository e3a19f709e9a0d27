// The host-agent connection's state in the inventory, the calls that only
// forward to the host layer, and the VM reservation requests of message 28.
#include <cstdint>
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/notifications/VmReservationRequest.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

constexpr int32_t kVmReservationRequestMsgType = 28;

// Only a registered slave's own connection may carry a slave's request;
// before the cluster manager exists nothing else can have connected.
bool IsFromSlave(MsgConnection* connection, int32_t type)
{
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   return !manager || manager->IsFromConnectedSlave(connection, type);
}

} // namespace

void InventoryManagerImpl::ProcessHostAgentCnxChange(int32_t connectState)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   if (connectState == hostAgentCnxState) {
      InvtLog(LOG_TRIVIA, "Skipping connection state change. Already in state %1",
              OvoInvtHost::ConnectStateToString(connectState));
      return;
   }
   Ref<Notifications::HostAgentCnxChange> connectionChange;
   Ref<Notifications::HostStateChange> hostChange;
   switch (connectState) {
   case OvoInvtHost::NotConnected:
      InvtLog(LOG_VERBOSE, "Disconnected from kelpd");
      connectionChange = new Notifications::HostAgentCnxChange(Notifications::HostAgentCnxChange::DISCONNECTED);
      statsProvider->OnDisconnect();
      break;
   case OvoInvtHost::Connected: {
      InvtLog(LOG_VERBOSE, "Connected to kelpd");
      ResetToLocalHost();
      Ref<Host> ownHost;
      LookupHost(kLocalHostKey, ownHost);
      LATTIX_ASSERT(ownHost);
      const int32_t httpPort = HalCnx::GetInstance().GetHttpPort();
      ownHost->state = SLAVE_LIVE;
      ownHost->kelpdHttpPort = httpPort;
      statsProvider->OnConnect();
      if (backupAfterReconnect) {
         RequestStateBackup();
      }
      connectionChange = new Notifications::HostAgentCnxChange(Notifications::HostAgentCnxChange::CONNECTED);
      hostChange = new Notifications::HostStateChange(kLocalHostKey);
      hostChange->kelpdHttpPort = httpPort;
      break;
   }
   default:
      LATTIX_NOT_REACHED();
   }
   hostAgentCnxState = connectState;
   hold.Release();

   if (connectState == OvoInvtHost::Connected) {
      ConfigureResources();
      Hal::IsVrekSupportedHost();
   }
   Publish(std::vector<Ref<Notifications::HostAgentCnxChange>>{connectionChange});
   if (hostChange) {
      Publish(HostChangeList{hostChange});
   }
}

void InventoryManagerImpl::ResetToLocalHost()
{
   AssertLockHeld();
   Ref<Host> ownHost;
   LookupHost(kLocalHostKey, ownHost);
   LATTIX_ASSERT(ownHost);
   hosts.clear();
   hosts[kLocalHostKey] = ownHost;
   vms.clear();
   ftVms.clear();
   datastores.clear();
   datastoresByMoId.clear();
   vmsByHost.clear();
   datastoresByHost.clear();
   // The host layer has made its monitors forget the old session's objects
   // before the new session's first update: cleared here, on the queue, they
   // could lose what that update brought.
}

bool InventoryManagerImpl::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort)
{
   return Hal::ConfigureFirewall(open, static_cast<int32_t>(tcpPort), static_cast<int32_t>(udpPort));
}

void InventoryManagerImpl::LoadHostAgentCaFile(const std::string& path)
{
   // The file's certificates become trusted authorities, and its path a lookup directory.
   HalCnx::GetInstance().LoadVerifyLocations(path, path);
}

void InventoryManagerImpl::StartSecondaryVm(const Ref<Vm>& primary, const std::string& secondaryConfigPath,
                                            const std::string& address, int32_t port,
                                            const std::optional<std::string>& extra, Ref<Plexo::MoRef>& task)
{
   LATTIX_ASSERT(primary);
   HalHost::GetInstance().StartSecondaryOnRemoteHost(primary->moId, secondaryConfigPath, address, port, extra, task);
}

void InventoryManagerImpl::LoadDvPort(const std::string& switchUuid, const std::string& portKey,
                                      const std::string& dataPath)
{
   HalHost::GetInstance().LoadDvPort(switchUuid, portKey, dataPath);
}

void InventoryManagerImpl::OnVmReservationRequestMsg(MsgConnection* connection, MsgLib::Msg* message)
{
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   if (clusterState.load() != Notifications::CLUSTER_MASTER) {
      InvtLog(LOG_ERROR, "Dropping VM reservation request message from %1 since I am not a master", address);
      return;
   }
   LATTIX_ASSERT(message->GetType() == kVmReservationRequestMsgType);
   InvtLog(LOG_TRIVIA, "Got OVO_VM_RESERVATION_REQUEST_MSG");
   const Notifications::StateChangeMsgText read = Notifications::ReadStateChangeMsgText(message);
   if (read.result == Notifications::StateChangeMsgText::Short) {
      InvtLog(LOG_ERROR, "Short OVOVmReservationRequestMsg from %1. Ignore", address);
      return;
   }
   if (read.result == Notifications::StateChangeMsgText::LengthMismatch) {
      InvtLog(LOG_ERROR, "Expected %1 got %2 from %3. Ignore", read.payloadLength, read.declaredLength, address);
      return;
   }
   if (!IsFromSlave(connection, kVmReservationRequestMsgType)) {
      return;
   }
   Ref<Notifications::VmReservationRequest> request;
   if (!Notifications::VmReservationRequest::Create(read.text, request)) {
      InvtLog(LOG_ERROR, "Invalid VM reservation request data. Ignore");
      return;
   }
   // The answer goes to the host the request names: a slave asks only for
   // itself, as the slave its connection was admitted for.
   if (request->hostId != connection->GetPeerName()) {
      InvtLog(LOG_WARNING, "VM reservation request from %1 (%2) names host %3. Ignore", connection->GetPeerName(),
              address, Cluster::EscapePeerText(request->hostId));
      return;
   }
   QueueVmReservationRequest(request);
}

void InventoryManagerImpl::ProcessVmReservationRequest(const Ref<Notifications::VmReservationRequest>& request)
{
   InvtLog(LOG_TRIVIA, "Receiving VM reservation request from host %1", request->hostId);
   request->SendToMaster();
   Publish(std::vector<Ref<Notifications::VmReservationRequest>>{request});
}

bool AuthenticateWithHostAgent(const std::string& userName, const std::string& secondArgument, int32_t value,
                               uint8_t& out)
{
   return HalCnx::GetInstance().ConnectToHost(userName, secondArgument, value, out);
}

bool ConnectHostAgent()
{
   return OvoInvtHost::Connect();
}

int32_t GetHostAgentPort()
{
   return HalCnx::GetPort();
}

} // namespace Inventory
} // namespace Ivex
