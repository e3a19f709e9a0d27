#include <set>
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"

// Peer verification of the accepted connections and of a rival master, and the
// host agent's copy of the trusted thumbprints.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

bool ClusterManagerImpl::VerifyMaster(const ElectionMsgRecord& master)
{
   Ref<ClusterElection> election;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      election = election_;
   }
   return election && election->VerifyMaster(master);
}

bool ClusterManagerImpl::VerifyCandidacy(const ElectionMsgRecord& candidacy)
{
   Ref<ClusterElection> election;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      election = election_;
   }
   return election && election->VerifyCandidacy(candidacy);
}

bool ClusterManagerImpl::IsVerificationUnsettled(const ElectionMsgRecord& claim)
{
   Ref<ClusterElection> election;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      election = election_;
   }
   return election && election->IsVerificationUnsettled(claim.hostId, claim.message.electionId);
}

bool ClusterManagerImpl::VerifyPeer(MsgConnection* connection)
{
   if (!settings_.useSsl) {
      return true;
   }
   const std::string peerName = connection->GetPeerName();
   std::string address;
   int port = 0;
   connection->GetPeerAddress(address, port);
   Ref<Lattix::Ssl::SSLBindingInfoImpl> binding;
   connection->GetSslBindingInfo(binding);
   LATTIX_ASSERT(binding);
   const std::string thumbprint = binding->GetThumbprint();
   FUZZ_REACHED("ClusterManagerImpl::VerifyPeer");
   bool trusted = false;
   {
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      LATTIX_ASSERT(hostList_);
      trusted = hostList_->GetThumbprints().count(thumbprint) != 0;
   }
   if (trusted) {
      ClusterLog(LOG_TRIVIA, "Trusted thumbprint %1 found for host %2", thumbprint, peerName);
      ClearIPInvalidCredentials(address);
      return true;
   }
   // A stranger's certificate passes the handshake as often as it connects: its lines are throttled.
   std::string prefix;
   if (MsgLib::ShouldLogPeerError(address, "untrusted", prefix)) {
      ClusterLog(LOG_INFO, "%1Untrusted thumbprint (%2) for host %3 (%4)- failing verify", prefix, thumbprint, peerName,
                 address);
   }
   MarkIPInvalidCredentials(address);
   return false;
}

void ClusterManagerImpl::OnAcceptConnection(MsgLib::Acceptor*, MsgConnection* connection,
                                            DeadCnxCallback& deadCnxCallback)
{
   // Once stopped, a connection is dropped unread.
   RunGated([&]() { AcceptConnection(connection, deadCnxCallback); });
}

void ClusterManagerImpl::AcceptConnection(MsgConnection* connection, DeadCnxCallback& deadCnxCallback)
{
   if (connection == nullptr) {
      ClusterLog(LOG_ERROR, "Listening socket died - going to uninitialized");
      {
         YoxMutex::ScopedLock hold(listenLock_.Get());
         if (acceptor_) {
            acceptor_->Close();
            acceptor_ = nullptr;
         }
      }
      election_->RaiseFlag(TcpSocketsNotSetup);
      return;
   }
   if (!VerifyPeer(connection)) {
      std::string address;
      int port = 0;
      connection->GetPeerAddress(address, port);
      std::string prefix;
      if (MsgLib::ShouldLogPeerError(address, "failed verify", prefix)) {
         ClusterLog(LOG_WARNING, "%1Failed to verify host %2 (%3) - closing connection", prefix,
                    connection->GetPeerName(), address);
      }
      connection->Close();
      Ref<Plexo::Fault::SecurityError> fault(Plexo::Fault::SecurityError::Create());
      throw Plexo::Fault::SecurityError::Exception(fault.Get());
   }
   MsgLib::NoteVerified(connection);
   Ref<ClusterManagerImpl> self(this);
   deadCnxCallback = [self](MsgConnection* dead) { self->DeadSlaveCnx(dead); };
}

void ClusterManagerImpl::UpdateSslThumbprints(const Plexo::DataArray<Ivex::HostInfo>* newHosts,
                                              const ClusterHostList* oldList)
{
   std::set<std::string> oldSet;
   const Plexo::DataArray<Ivex::HostInfo>* oldHosts = oldList != nullptr ? oldList->GetHostList()->GetHosts() : nullptr;
   for (int32_t index = 0; oldHosts != nullptr && index < oldHosts->GetLength(); ++index) {
      const Ivex::HostInfo* host = oldHosts->GetAt(index);
      ClusterLog(LOG_TRIVIA, "Host old ssl thumbprint : %1, host = %2", host->GetSslThumbprint(), host->GetHostId());
      oldSet.insert(host->GetSslThumbprint());
   }
   std::set<std::string> newSet;
   for (int32_t index = 0; newHosts != nullptr && index < newHosts->GetLength(); ++index) {
      const Ivex::HostInfo* host = newHosts->GetAt(index);
      ClusterLog(LOG_TRIVIA, "Host new ssl thubmprint : %1, host = %2", host->GetSslThumbprint(), host->GetHostId());
      newSet.insert(host->GetSslThumbprint());
   }
   std::set<std::string> removed;
   for (const std::string& thumbprint : oldSet) {
      if (newSet.count(thumbprint) == 0) {
         removed.insert(thumbprint);
      }
   }
   ClusterLog(LOG_VERBOSE,
              "%1 thumbprints are to be added, %2 thumbprints are to be removed, number thumbprints changes from %3 "
              "to %4",
              static_cast<int32_t>(newSet.size()), static_cast<int32_t>(removed.size()),
              static_cast<int32_t>(oldSet.size()), static_cast<int32_t>(newSet.size()));
   try {
      inventory_->PushSslThumbprints(newSet, removed);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_ERROR,
                 "Failed to push SSL thumbprints to kelpd,(%1), we will retry when connected to kelpd again",
                 failure.what());
   }
}

void ClusterManagerImpl::OnHostListChanged(const Ref<ClusterHostList>& oldList, const Ref<ClusterHostList>& newList)
{
   LATTIX_ASSERT(newList);
   if (oldList) {
      ClusterLog(LOG_INFO, "Updating SSL Thumbprints");
      UpdateSslThumbprints(newList->GetHostList()->GetHosts(), oldList.Get());
   }
   std::vector<std::string> addresses;
   for (const auto& entry : newList->GetHosts()) {
      for (const Ref<HostAddrInfo>& address : entry.second->GetAddresses()) {
         addresses.push_back(address->address);
      }
   }
   MsgLib::SetMemberAddresses(addresses);
   PublishMembershipChange(Ref<Plexo::DataArray<Ivex::HostInfo>>(newList->GetHostList()->GetHosts()));
}

} // namespace Cluster
} // namespace Ivex
