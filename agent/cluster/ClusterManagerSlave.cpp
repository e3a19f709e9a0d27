#include <cstring>
#include <future>
#include <memory>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/PeerMessageTypes.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "common/YoxClock.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLVerifyException.h"

// The slave's side: the connection to the elected master.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// Type 0: election id, has-UUID flag, UUID, padding, host-id length, host id.
Ref<MsgLib::Msg> BuildSlaveMsg(int64_t electionId, const std::string& hostId)
{
   Ref<MsgLib::Msg> message(
      new MsgLib::Msg(static_cast<uint32_t>(kSlaveMsgFixedLength + hostId.size()), OVO_SM_SLAVE_MSG));
   char* data = message->GetData();
   std::memset(data, 0, kSlaveMsgFixedLength);
   std::memcpy(data, &electionId, sizeof electionId);
   UlmoUtils::HostUuid uuid;
   if (UlmoUtils::GetHostUuid(uuid) == 0) {
      data[8] = 1;
      std::memcpy(data + 9, uuid, sizeof uuid);
   }
   int32_t length = static_cast<int32_t>(hostId.size());
   std::memcpy(data + 28, &length, sizeof length);
   std::memcpy(data + kSlaveMsgFixedLength, hostId.data(), hostId.size());
   return message;
}

} // namespace

int32_t ClusterManagerImpl::GetPeerPort() { return parts_.peerPort ? parts_.peerPort() : settings_.tcpPort; }

bool ClusterManagerImpl::ConnectToMaster(const std::string& address, int32_t tcpPort, int64_t electionId,
                                         const std::string& masterHostId, ElectionMsgRecord& masterRecord)
{
   // The transport's sockets need a pool thread, and the election's loop has a
   // thread of its own: the connect runs as a long task while this waits.
   auto result = std::make_shared<std::promise<bool>>();
   auto record = std::make_shared<ElectionMsgRecord>();
   std::future<bool> done = result->get_future();
   Ref<ClusterManagerImpl> self(this);
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post(
      [self, result, record, address, tcpPort, electionId, masterHostId]() {
         result->set_value(self->ConnectToMasterOnPool(address, tcpPort, electionId, masterHostId, *record));
      });
   bool connected = done.get();
   masterRecord = *record;
   return connected;
}

bool ClusterManagerImpl::ConnectToMasterOnPool(const std::string& address, int32_t tcpPort, int64_t electionId,
                                               const std::string& masterHostId, ElectionMsgRecord& masterRecord)
{
   ClusterLog(LOG_INFO, "Connecting to master %1 @ %2:%3", masterHostId, address, tcpPort);
   std::string thumbprint;
   {
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      Ref<ClusterHostInfo> entry;
      if (!hostList_ || !hostList_->FindHost(masterHostId, entry)) {
         ClusterLog(LOG_WARNING, "Master %1 has been removed from the host list - aborting connect", masterHostId);
         return false;
      }
      thumbprint = entry->GetHostInfo()->GetSslThumbprint();
   }
   Ref<ClusterManagerImpl> self(this);
   Ref<MsgConnection> connection;
   try {
      MsgLib::Connect(masterHostId, thumbprint, address, static_cast<uint32_t>(tcpPort),
                      static_cast<uint32_t>(settings_.masterConnectTimeoutMs),
                      [self](MsgConnection*) { self->DeadMasterCnx(); }, connection);
   } catch (const Lattix::Ssl::SSLVerifyException& failure) {
      ClusterLog(LOG_ERROR, "Couldn't connect to master: %1. Blacklisting IP %2", failure.what(), address);
      // What answers at another port says nothing of the member's agent.
      if (tcpPort == GetPeerPort()) {
         MarkIPInvalidCredentials(address);
      }
      return false;
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_ERROR, "Couldn't connect to master %1", failure.what());
      return false;
   }
   ClearIPInvalidCredentials(address);
   confirmedByMaster_.store(false);

   std::string ownHostId;
   GetHostId(ownHostId);
   try {
      connection->Send(BuildSlaveMsg(electionId, ownHostId));
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_ERROR, "Error %1 sending to master ", failure.what());
      connection->CloseAndWait();
      return false;
   }
   // Recorded before the first read: the master's confirm may come before the
   // main loop hears of the change to Slave.
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      masterConnection_ = connection;
   }
   try {
      connection->AsyncRead();
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_ERROR, "Error from AsyncRead on master connection: %1", failure.what());
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         if (masterConnection_.Get() == connection.Get()) {
            masterConnection_ = nullptr;
         }
      }
      connection->CloseAndWait();
      return false;
   }
   ClusterLog(LOG_INFO, "Connected to master @ %1", masterHostId);
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      connectedMaster_ = new MasterConnection(connection.Get(), masterHostId);
   }
   masterRecord.address = address;
   masterRecord.hostId = masterHostId;
   masterRecord.message.electionId = electionId;
   masterRecord.message.tcpPort = tcpPort;
   if (settings_.testPingsToSend != 0) {
      SendTestPing(connection.Get(), GetYoxClock()->GetMonotonicTimeMicros(), 0);
   }
   return true;
}

bool ClusterManagerImpl::IsFromMaster(MsgConnection* connection, int32_t type)
{
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      if (masterConnection_ && masterConnection_.Get() == connection) {
         return true;
      }
   }
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   ClusterLog(LOG_WARNING, "Message of type %1 from %2 (%3) not on the master connection - dropped", type,
              EscapePeerText(connection->GetPeerName()), address);
   return false;
}

void ClusterManagerImpl::GetMaster(Ref<MasterConnection>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   if (electionState_ == ELECTION_SLAVE) {
      out = master_;
   }
}

void ClusterManagerImpl::GetSlaves(std::map<std::string, Ref<RemoteHost>>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   if (electionState_ != ELECTION_MASTER) {
      return;
   }
   std::vector<Ref<ClusterSlave>> slaves;
   masterRole_->GetSlavesLocked(slaves);
   for (const Ref<ClusterSlave>& slave : slaves) {
      out[slave->GetHostId()] = slave;
   }
}

bool ClusterManagerImpl::FindSlave(const std::string& hostId, Ref<RemoteHost>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   if (electionState_ != ELECTION_MASTER) {
      return false;
   }
   Ref<ClusterSlave> slave;
   if (!masterRole_->FindSlaveLocked(hostId, slave)) {
      return false;
   }
   out = slave;
   return true;
}

void ClusterManagerImpl::GetLocalZukNics(std::vector<std::string>& zuknics)
{
   YoxMutex::ScopedLock hold(hostlistLock_.Get());
   GetLocalZukNicsLocked(zuknics);
}

void ClusterManagerImpl::GetLocalZukNicsLocked(std::vector<std::string>& zuknics)
{
   LATTIX_ASSERT(hostlistLock_->IsLockedByCurrentThread());
   if (!hostList_) {
      ClusterLog(LOG_WARNING, "Host list is empty");
      return;
   }
   const Plexo::DataArray<Ivex::HostInfo>* hosts = hostList_->GetHostList()->GetHosts();
   const Ivex::HostInfo* own = nullptr;
   for (int32_t index = 0; hosts != nullptr && index < hosts->GetLength(); ++index) {
      if (hosts->GetAt(index)->GetHostId() == hostId_) {
         own = hosts->GetAt(index);
         break;
      }
   }
   if (own == nullptr) {
      ClusterLog(LOG_WARNING, "No zuknic found for localhost");
      return;
   }
   if (!own->IsSetZukNics()) {
      return;
   }
   for (const std::string& name : own->GetZukNics()->GetElements()) {
      ClusterLog(LOG_VERBOSE, "Including zuknic %1 for localhost %2", name, hostId_);
      zuknics.push_back(name);
   }
}

} // namespace Cluster
} // namespace Ivex
