#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionDatagram.h"
#include "agent/cluster/election/ElectionMsg.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// One resolved address of a host of the host list.
struct ElectionHostAddress {
   sockaddr_storage addr = {};
   socklen_t addrLen = 0;
   std::string address;
};

// A host of the host list that has at least one usable address.
struct ElectionHost {
   std::string hostId;
   std::vector<ElectionHostAddress> addresses;
   std::vector<std::string> zukNics;
};

// What the sockets are set up from: the host list's hosts (in the list's map
// order), this host's id, the list's fault-domain id and the value of
// "ovo.bindToZuknic".
struct ElectionNetwork {
   std::vector<ElectionHost> hosts;
   std::string hostId;
   std::string faultDomainId;
   std::string bindToZuknic;
};

class ClusterHostList;

// The network of a host list as the election sees it.
ElectionNetwork MakeElectionNetwork(const ClusterHostList& hostList, const std::string& hostId,
                                    const std::string& bindToZuknic);

// One destination of the election's messages.
class SendToInfo : public Lattix::ObjectImpl {
public:
   // The family must be IPv4 or IPv6; the port becomes udpPort.
   SendToInfo(const sockaddr* addr, socklen_t addrLen, const std::string& address, uint16_t udpPort);

   const sockaddr* GetAddr() const { return reinterpret_cast<const sockaddr*>(addr_.get()); }
   int32_t GetAddrLen() const { return addrLen_; }
   int GetFamily() const { return addr_->ss_family; }
   const std::string& GetAddress() const { return address_; }
   // The source the messages to this destination carry; null: the system's choice.
   const sockaddr_storage* GetSource() const { return source_.get(); }
   void SetSource(const sockaddr_storage& source) { source_.reset(new sockaddr_storage(source)); }
   void ClearSource() { source_.reset(); }

private:
   std::unique_ptr<sockaddr_storage> addr_;
   int32_t addrLen_;
   std::string address_;
   std::unique_ptr<sockaddr_storage> source_;
};

// The election's sockets, the sending of its messages and the reader with its
// checks and the version exchange. Used only by the election thread.
class ElectionMessenger {
public:
   // What the messenger asks of the election that owns it.
   class Owner {
   public:
      virtual int32_t GetState() = 0;
      // The versions this host works with, by persistence type.
      virtual int64_t GetVersion(int32_t type) = 0;
      // Under the election's lock: false when no version change is pending,
      // else the pending version of the type.
      virtual bool GetPendingVersion(int32_t type, int64_t& pending) = 0;
      // A peer has a newer version: true when it is fetched (the version
      // callback, when one is set and the member's share lets it).
      virtual bool OnNewerVersion(int32_t type, int64_t version, const std::string& hostId,
                                  const ElectionMsgRecord& record, int32_t tcpPort) = 0;
      // The cluster manager's bad-IP map.
      virtual bool IsIPBad(const std::string& address, int32_t& reason) = 0;
      // The per-address throttle of the error lines; prefix is what the line
      // that is let through starts with.
      virtual bool ShouldLogError(const std::string& address, std::string& prefix) = 0;
      // Everything of an outgoing message but its build number, which is the
      // messenger's.
      virtual ElectionMsgSource GetMessageSource() = 0;

   protected:
      ~Owner() = default;
   };

   struct Parameters {
      uint16_t udpPort = 8182;
      uint32_t debugLevel = 0;
      // This agent's build number, sent and required.
      int64_t build = 0;
      // At most one version answer to an address in this time (microseconds),
      // and as often to all unlisted ones together; as often the source
      // addresses are chosen again when the local ones changed.
      int64_t answerPeriod = 1000000;
   };

   ElectionMessenger(Owner* owner, std::unique_ptr<ElectionDatagram> datagram, const Parameters& parameters);
   ~ElectionMessenger();
   ElectionMessenger(const ElectionMessenger&) = delete;
   ElectionMessenger& operator=(const ElectionMessenger&) = delete;

   // Rebuilds the send list and the sockets; false when no socket opened.
   bool SetupSockets(const ElectionNetwork& network);
   void CloseElectionSockets();

   void BuildMessage(ElectionMsg& message, int32_t type, int64_t electionId);
   void SendToAll(ElectionMsgRecord& record);
   // True with an accepted message in the record; false at the deadline
   // (monotonic microseconds) or when the wait fails.
   bool ReadMsg(ElectionMsgRecord& record, int64_t deadline);

   const std::vector<int>& GetIpv4Sockets() const { return ipv4Sockets_; }
   const std::vector<int>& GetIpv6Sockets() const { return ipv6Sockets_; }
   const std::list<Lattix::Ref<SendToInfo>>& GetSendToList() const { return sendToList_; }
   // Whether the address (as the reader prints a sender's) is a listed one of any host.
   bool IsListedAddress(const std::string& address) const { return listedAddressTexts_.count(address) != 0; }

private:
   int OpenSocket(int family, const std::string& interfaceName);
   int OpenInterfaceSocket(int family, const std::string& interfaceName, sockaddr_storage& address,
                           socklen_t& addressLength);
   bool ConfigureElectionSocket(int descriptor, const sockaddr* address, socklen_t addressLength, bool receiving);
   void ConfigureSendBuffer(int descriptor);
   void OpenFamilySockets(int family, const std::vector<std::string>& interfaces);
   std::vector<std::string> ChooseInterfaces(const ElectionNetwork& network);

   bool ReceiveOne(int64_t deadline, bool& timedOut, uint8_t (&buffer)[kElectionMsgSize], size_t& received,
                   sockaddr_storage& from, socklen_t& fromLength);
   bool ResolveSenderAddress(sockaddr_storage& from, socklen_t fromLength, std::string& address);
   bool PassesChecks(size_t received, const ElectionMsg& message, const std::string& address);
   void CheckAllVersions(const ElectionMsgRecord& record, const sockaddr_storage& from, socklen_t fromLength);
   bool CheckVersion(int32_t type, const ElectionMsgRecord& record);
   // Whether the address is one of the listed host's own.
   bool IsAddressOf(const std::string& hostId, const sockaddr_storage& from) const;
   // Whether the sender may be answered now: one answer a period to a listed
   // address, and one a period to all other sources together.
   bool MayAnswer(const ElectionMsgRecord& record);
   void CheckVersions(const sockaddr_storage& from, socklen_t fromLength, const std::string& address);
   // Peers take this host's messages only from its listed addresses: where
   // the system would send from another, the destination gets a listed one
   // that is configured on the route's interface, else the system's choice.
   void ChooseSources();
   // avoid: a listed address a send from just failed.
   void ChooseSource(SendToInfo& entry, const sockaddr_storage* avoid = nullptr);
   static bool IsSourceError(int error);
   // The local addresses read again at most once a period; true when they changed.
   bool LocalAddressesChanged();
   int Send(int descriptor, const uint8_t* bytes, size_t length, const sockaddr* to, socklen_t toLength,
            const sockaddr_storage* source);
   const sockaddr_storage* SourceFor(const sockaddr_storage& to) const;
   const std::vector<int>& SocketsOf(int family) const;

   Owner* owner_;
   std::unique_ptr<ElectionDatagram> datagram_;
   const Parameters parameters_;
   std::list<Lattix::Ref<SendToInfo>> sendToList_;
   std::vector<int> ipv4Sockets_;
   std::vector<int> ipv6Sockets_;
   int64_t sendSequence_ = 0;
   std::string faultDomainId_;
   std::string hostId_;
   // The listed hosts with their resolved addresses.
   std::map<std::string, std::vector<sockaddr_storage>> listedHosts_;
   std::set<std::string> listedAddressTexts_;
   // This host's listed addresses, in the list's order, and the local ones
   // as last read.
   std::vector<ElectionHostAddress> ownAddresses_;
   std::vector<ElectionLocalAddress> localAddresses_;
   bool localAddressesKnown_ = false;
   int64_t localAddressesRead_ = 0;
   // When each listed address was last answered, and all others together.
   std::map<std::string, int64_t> lastAnswers_;
   int64_t lastSharedAnswer_ = 0;
   bool sharedAnswered_ = false;
};

} // namespace Cluster
} // namespace Ivex
