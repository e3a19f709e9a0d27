/*
 * Sends and receives the election's datagrams over UDP for one host and compares the version
 * numbers they carry. SetupSockets must come first: it rebuilds the destinations, the listed
 * addresses and the sockets from an ElectionNetwork, which MakeElectionNetwork copies out of the
 * host list. SendToAll then encodes a record for each destination, while ReadMsg reads until a
 * datagram has passed the checks or the deadline comes, and on the way reports newer versions to
 * the owner and answers hosts that are behind. System calls go through datagram_, and state,
 * versions and log throttling through owner_. No lock is taken here although sending and reading
 * share the destinations' sources, so the caller has to keep calls on one messenger from
 * overlapping.
 */
#include "agent/cluster/election/ElectionMessenger.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/election/ElectionLog.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Cluster {

namespace {

using Lattix::Service::Logger;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

// A bind that keeps failing blocks the caller for 18 pauses of 10 seconds, 180 seconds in all,
// since the 19th failure returns without a pause.
constexpr int kBindAttempts = 19;
constexpr int64_t kBindRetryMicros = 10 * 1000000LL;
constexpr int64_t kDefaultSendBufferSize = 65536;
// 200 messages.
constexpr int64_t kMinimumSendBufferSize = 62400;

std::string ErrorText(int error)
{
   // This relies on the GNU strerror_r, which returns the text's pointer and may leave the buffer
   // unused. The std::string copies the text before the buffer goes out of scope.
   char buffer[256];
   return strerror_r(error, buffer, sizeof(buffer));
}

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   // The level test saves the formatting, not the arguments: a call such as Join in the argument
   // list is evaluated by the caller whatever the level.
   Logger* logger = GetElectionLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

std::string Join(const std::vector<std::string>& pieces)
{
   std::string joined;
   for (const auto& piece : pieces) {
      joined += joined.empty() ? piece : "," + piece;
   }
   return joined;
}

std::vector<std::string> SplitAtCommas(const std::string& text)
{
   // Empty pieces are dropped and blanks are kept: "a,,b" gives "a" and "b", "a, b" gives "a" and
   // " b", and an empty text gives no piece.
   std::vector<std::string> pieces;
   size_t start = 0;
   // With <=, a trailing comma still gets its turn: for "a," start becomes 2, the text's size, the
   // piece is empty and the loop ends at the missing comma.
   while (start <= text.size()) {
      size_t comma = text.find(',', start);
      size_t end = comma == std::string::npos ? text.size() : comma;
      if (end > start) {
         pieces.push_back(text.substr(start, end - start));
      }
      if (comma == std::string::npos) {
         break;
      }
      start = comma + 1;
   }
   return pieces;
}

void FillWildcard(int family, uint16_t port, sockaddr_storage& address, socklen_t& length)
{
   // Clearing the whole storage first also zeroes the fields not set below, such as the IPv6 scope
   // and flow information.
   std::memset(&address, 0, sizeof(address));
   if (family == AF_INET6) {
      auto* inet6 = reinterpret_cast<sockaddr_in6*>(&address);
      inet6->sin6_family = AF_INET6;
      inet6->sin6_addr = in6addr_any;
      inet6->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
      return;
   }
   auto* inet = reinterpret_cast<sockaddr_in*>(&address);
   inet->sin_family = AF_INET;
   inet->sin_addr.s_addr = htonl(INADDR_ANY);
   inet->sin_port = htons(port);
   length = sizeof(sockaddr_in);
}

// An IPv4 address in IPv6 form ("::ffff:a.b.c.d") counts as the IPv4 one.
struct NetworkAddress {
   // AF_UNSPEC stands for an address of neither family. It compares unequal to everything, itself
   // included, so a failed or foreign address can't match a listed one.
   int family = AF_UNSPEC;
   // Zero-filled because operator== compares all 16 bytes: an IPv4 address sets the first 4 and
   // the other 12 must agree.
   uint8_t bytes[16] = {};

   // Takes the address bytes alone. Port and IPv6 scope are left out, so a sender matches its
   // listed address whatever port it sent from.
   explicit NetworkAddress(const sockaddr_storage& address)
   {
      if (address.ss_family == AF_INET) {
         family = AF_INET;
         std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
      } else if (address.ss_family == AF_INET6) {
         const in6_addr& inet6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
         if (IN6_IS_ADDR_V4MAPPED(&inet6)) {
            family = AF_INET;
            // The IPv4 address is the last 4 of the 16 bytes; the 12 before it are the ::ffff:
            // prefix.
            std::memcpy(bytes, inet6.s6_addr + 12, 4);
         } else {
            family = AF_INET6;
            std::memcpy(bytes, inet6.s6_addr, 16);
         }
      }
   }

   bool operator==(const NetworkAddress& other) const
   {
      return family != AF_UNSPEC && family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
   }
};

// The forms the reader prints an address in: its numeric text, and for an IPv4
// address also its IPv6-mapped one.
std::vector<std::string> AddressTexts(const sockaddr_storage& address)
{
   // An address that can't be turned into text yields an empty list, so it adds nothing to the set
   // of listed texts.
   std::vector<std::string> texts;
   char host[NI_MAXHOST];
   const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
   if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof(host), nullptr, 0,
                   NI_NUMERICHOST) == 0) {
      texts.push_back(host);
      if (address.ss_family == AF_INET) {
         texts.push_back(std::string("::ffff:") + host);
      }
   }
   return texts;
}

const char* BadIpReasonText(int32_t reason)
{
   switch (reason) {
   case 0:
      return "Invalid Credentials";
   case 1:
      return "Not Reachable";
   default:
      return "UNKNOWN";
   }
}

} // namespace

// Copies what the messenger needs into plain values, with the addresses in the host list's order.
// That order matters later: ChooseSource takes the first fitting address of this host.
ElectionNetwork MakeElectionNetwork(const ClusterHostList& hostList, const std::string& hostId,
                                    const std::string& bindToZuknic)
{
   ElectionNetwork network;
   network.hostId = hostId;
   network.faultDomainId = hostList.GetFaultDomainId();
   network.bindToZuknic = bindToZuknic;
   for (const auto& entry : hostList.GetHosts()) {
      ElectionHost host;
      host.hostId = entry.first;
      for (const auto& resolved : entry.second->GetAddresses()) {
         ElectionHostAddress address;
         std::memcpy(&address.addr, &resolved->addr, sizeof(address.addr));
         address.addrLen = static_cast<socklen_t>(resolved->addrLen);
         address.address = resolved->address;
         host.addresses.push_back(address);
      }
      Plexo::Array<std::string>* zukNics = entry.second->GetHostInfo()->GetZukNics();
      // A host without the array keeps an empty zukNics, which for this host makes
      // ChooseInterfaces fall back to bindToZuknic.
      if (zukNics != nullptr) {
         host.zukNics = zukNics->GetElements();
      }
      network.hosts.push_back(host);
   }
   return network;
}

SendToInfo::SendToInfo(const sockaddr* addr, socklen_t addrLen, const std::string& address, uint16_t udpPort)
   : addr_(new sockaddr_storage), addrLen_(static_cast<int32_t>(addrLen)), address_(address)
{
   // The family is asserted because the port is written below through one of just two layouts, and
   // the length because it bounds the copy into the storage.
   LATTIX_ASSERT(addr->sa_family == AF_INET || addr->sa_family == AF_INET6);
   LATTIX_ASSERT(addrLen <= sizeof(sockaddr_storage));
   std::memset(addr_.get(), 0, sizeof(sockaddr_storage));
   std::memcpy(addr_.get(), addr, addrLen);
   // The port is replaced with the election's own, so whatever port the resolved address carried
   // has no effect.
   if (addr->sa_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(addr_.get())->sin_port = htons(udpPort);
   } else {
      reinterpret_cast<sockaddr_in6*>(addr_.get())->sin6_port = htons(udpPort);
   }
}

ElectionMessenger::ElectionMessenger(Owner* owner, std::unique_ptr<ElectionDatagram> datagram,
                                     const Parameters& parameters)
   : owner_(owner), datagram_(std::move(datagram)), parameters_(parameters)
{
}

// The body runs before the members are destroyed, so datagram_ is still there to close the
// descriptors.
ElectionMessenger::~ElectionMessenger() { CloseElectionSockets(); }

// Can be called again for a new host list: everything derived from the old one is dropped first.
// The result is true once one family has a socket, so a host may run with IPv4 or IPv6 alone.
bool ElectionMessenger::SetupSockets(const ElectionNetwork& network)
{
   sendToList_.clear();
   listedHosts_.clear();
   listedAddressTexts_.clear();
   ownAddresses_.clear();
   lastAnswers_.clear();
   faultDomainId_ = network.faultDomainId;
   hostId_ = network.hostId;
   bool needIpv4 = false;
   bool needIpv6 = false;
   for (const auto& host : network.hosts) {
      // This host is entered as well, and an entry is made even for a host without addresses:
      // ReadMsg accepts a host id by its presence here, while IsAddressOf needs the addresses.
      std::vector<sockaddr_storage>& addresses = listedHosts_[host.hostId];
      for (const auto& address : host.addresses) {
         addresses.push_back(address.addr);
         for (const std::string& text : AddressTexts(address.addr)) {
            listedAddressTexts_.insert(text);
         }
         // Counted before this host is skipped, so its own addresses open a family too. A cluster
         // of this host alone has no destinations but still gets its receiving socket.
         needIpv4 = needIpv4 || address.addr.ss_family == AF_INET;
         needIpv6 = needIpv6 || address.addr.ss_family == AF_INET6;
         if (host.hostId == network.hostId) {
            Log(LOG_TRIVIA, "Skipping localhost %1 %2", address.address, host.hostId);
            continue;
         }
         sendToList_.push_back(Lattix::Ref<SendToInfo>(
            new SendToInfo(reinterpret_cast<const sockaddr*>(&address.addr), address.addrLen, address.address,
                           parameters_.udpPort)));
      }
   }
   for (const auto& host : network.hosts) {
      if (host.hostId == network.hostId) {
         ownAddresses_ = host.addresses;
      }
   }
   // Forces a fresh read of the interfaces even within answerPeriod. The result can be ignored as
   // ChooseSources runs next in any case; it needs sendToList_, ownAddresses_ and the local
   // addresses to be filled by then.
   localAddressesKnown_ = false;
   LocalAddressesChanged();
   ChooseSources();
   // Has to precede the opening: OpenFamilySockets appends to the lists, and ReceiveOne takes the
   // first descriptor of each as the receiving one.
   CloseElectionSockets();
   std::vector<std::string> interfaces = ChooseInterfaces(network);
   if (needIpv6) {
      OpenFamilySockets(AF_INET6, interfaces);
   }
   if (needIpv4) {
      OpenFamilySockets(AF_INET, interfaces);
   }
   return !ipv4Sockets_.empty() || !ipv6Sockets_.empty();
}

void ElectionMessenger::ChooseSources()
{
   for (const auto& entry : sendToList_) {
      ChooseSource(*entry);
   }
}

// Picks the source address for one destination. Receivers compare a datagram's source with the
// addresses listed for the host it names, so a listed address is preferred to an unlisted one on
// the same interface. If the system would send from A, unlisted, and the same interface also has
// B, listed, B is set. The address in avoid, one that has just failed, is passed over.
void ElectionMessenger::ChooseSource(SendToInfo& entry, const sockaddr_storage* avoid)
{
   // Cleared up front so that every early return below leaves no source set, which means the
   // system chooses.
   entry.ClearSource();
   sockaddr_storage chosen;
   if (datagram_->RouteSource(entry.GetAddr(), static_cast<socklen_t>(entry.GetAddrLen()), chosen) != 0) {
      return;
   }
   const NetworkAddress system(chosen);
   for (const auto& address : ownAddresses_) {
      // The system's own choice is listed already, so nothing needs to be forced.
      if (NetworkAddress(address.addr) == system) {
         return;
      }
   }
   // The route leaves through the interface of the address the system chose.
   const ElectionLocalAddress* route = nullptr;
   for (const auto& local : localAddresses_) {
      if (NetworkAddress(local.addr) == system) {
         route = &local;
         break;
      }
   }
   // The chosen address is on no known interface, for instance because reading the local addresses
   // failed and left the list empty.
   if (route == nullptr) {
      return;
   }
   for (const auto& address : ownAddresses_) {
      // The source must be of the destination's family, since its sockets are of that family.
      if (address.addr.ss_family != entry.GetFamily() ||
          (avoid != nullptr && NetworkAddress(address.addr) == NetworkAddress(*avoid))) {
         continue;
      }
      // Being listed isn't enough: the address must exist locally now, and on the interface the
      // route uses, or sending from it could fail or leave by another path.
      for (const auto& local : localAddresses_) {
         if (local.interfaceName == route->interfaceName && NetworkAddress(local.addr) == NetworkAddress(address.addr)) {
            sockaddr_storage source = address.addr;
            // Just the address is meant as the source; the port that came with the listed entry is
            // removed.
            if (source.ss_family == AF_INET) {
               reinterpret_cast<sockaddr_in*>(&source)->sin_port = 0;
            } else {
               reinterpret_cast<sockaddr_in6*>(&source)->sin6_port = 0;
            }
            entry.SetSource(source);
            Log(LOG_VERBOSE, "Sending to %1 from %2, the listed address on %3", entry.GetAddress(), address.address,
                route->interfaceName);
            return;
         }
      }
   }
   // No listed address on the route's interface: the system's choice, which
   // at least reaches the peer.
}

// What a send fails with when its source is not (or no longer) usable; a full
// buffer is not such.
bool ElectionMessenger::IsSourceError(int error)
{
   return error == EINVAL || error == EADDRNOTAVAIL || error == ENETUNREACH || error == EHOSTUNREACH ||
          error == ENETDOWN;
}

// Rereads the local addresses at most once per answerPeriod (microseconds) and tells whether they
// differ from the last read. Within the period it returns false without looking, unless
// localAddressesKnown_ was reset. A true result is given once per change, so the caller must act
// on it then.
bool ElectionMessenger::LocalAddressesChanged()
{
   const int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   if (localAddressesKnown_ && now - localAddressesRead_ < parameters_.answerPeriod) {
      return false;
   }
   std::vector<ElectionLocalAddress> read;
   if (datagram_->GetLocalAddresses(read) != 0) {
      // A failed read counts as having no addresses. Destinations chosen again after it get no
      // forced source until a later read succeeds.
      read.clear();
   }
   localAddressesRead_ = now;
   // The sizes are compared first because this form of std::equal reads as many elements from the
   // second list as the first one has. Order counts as well: the same addresses in another order
   // are a change, which costs no more than choosing the sources again.
   const bool changed =
      !localAddressesKnown_ || read.size() != localAddresses_.size() ||
      !std::equal(read.begin(), read.end(), localAddresses_.begin(),
                  [](const ElectionLocalAddress& a, const ElectionLocalAddress& b) {
                     return a.up == b.up && a.interfaceName == b.interfaceName &&
                            NetworkAddress(a.addr) == NetworkAddress(b.addr);
                  });
   localAddresses_.swap(read);
   localAddressesKnown_ = true;
   return changed;
}

// Returns 0 or the error number. A null source leaves the choice of address to the system.
int ElectionMessenger::Send(int descriptor, const uint8_t* bytes, size_t length, const sockaddr* to,
                            socklen_t toLength, const sockaddr_storage* source)
{
   return source != nullptr ? datagram_->SendFrom(descriptor, bytes, length, to, toLength, *source)
                            : datagram_->SendTo(descriptor, bytes, length, to, toLength);
}

// Gives an answer the same source as the election messages to that peer. The port is ignored in
// the lookup; an address that is no destination gives null, the system's choice.
const sockaddr_storage* ElectionMessenger::SourceFor(const sockaddr_storage& to) const
{
   const NetworkAddress destination(to);
   for (const auto& entry : sendToList_) {
      sockaddr_storage address;
      std::memset(&address, 0, sizeof(address));
      // Copied into a cleared storage because GetAddr gives a plain sockaddr pointer while
      // NetworkAddress reads a full sockaddr_storage.
      std::memcpy(&address, entry->GetAddr(), static_cast<size_t>(entry->GetAddrLen()));
      if (NetworkAddress(address) == destination) {
         return entry->GetSource();
      }
   }
   return nullptr;
}

// The interfaces listed for this host win over the configured ones. An empty result is valid: each
// family then sends through its receiving socket alone.
std::vector<std::string> ElectionMessenger::ChooseInterfaces(const ElectionNetwork& network)
{
   for (const auto& host : network.hosts) {
      if (host.hostId == network.hostId && !host.zukNics.empty()) {
         Log(LOG_VERBOSE, "Found zuknics for binding: %1", Join(host.zukNics));
         Log(LOG_VERBOSE, "Ignoring user provided advanced config zuknics for Lodex cluster. %1",
             network.bindToZuknic);
         return host.zukNics;
      }
   }
   Log(LOG_VERBOSE, "Using user provided advanced config zuknics for binding. %1", network.bindToZuknic);
   return SplitAtCommas(network.bindToZuknic);
}

// Opens one socket bound to the wildcard address, which must end up first in the list as
// ReceiveOne reads from the front, and then one sending socket per interface. SendToAll uses them
// all, so with two interfaces each destination is sent three copies under one sequence number.
void ElectionMessenger::OpenFamilySockets(int family, const std::vector<std::string>& interfaces)
{
   bool ipv6 = family == AF_INET6;
   std::vector<int>& sockets = ipv6 ? ipv6Sockets_ : ipv4Sockets_;
   Log(LOG_VERBOSE, ipv6 ? "Opening IPv6 sockets(UDP)." : "Opening IPv4 sockets(UDP).");
   int receiving = OpenSocket(family, "");
   // Without the receiving socket no sending ones are opened; otherwise a sending socket would
   // come first and be taken for the receiving one.
   if (receiving >= 0) {
      sockets.push_back(receiving);
      for (const auto& interfaceName : interfaces) {
         int sending = OpenSocket(family, interfaceName);
         Log(LOG_VERBOSE, ipv6 ? "Opening IPv6 socket(UDP) %1 for nic %2" : "Opening IPv4 socket(UDP) %1 for nic %2",
             static_cast<int32_t>(sending), interfaceName);
         if (sending >= 0) {
            sockets.push_back(sending);
         }
      }
   }
   if (sockets.empty()) {
      Log(LOG_WARNING, ipv6 ? "Can't open ipv6 sockets(UDP)." : "Can't open ipv4 sockets(UDP).");
   }
}

// An empty interfaceName asks for the receiving socket, a filled one for a sending socket. A
// negative result means that no descriptor is left open.
int ElectionMessenger::OpenSocket(int family, const std::string& interfaceName)
{
   sockaddr_storage address;
   socklen_t addressLength = 0;
   int descriptor = OpenInterfaceSocket(family, interfaceName, address, addressLength);
   if (descriptor < 0) {
      return descriptor;
   }
   if (!ConfigureElectionSocket(descriptor, reinterpret_cast<const sockaddr*>(&address), addressLength,
                                interfaceName.empty())) {
      datagram_->Close(descriptor);
      return -1;
   }
   return descriptor;
}

// Creates the socket and ties a sending socket to its interface; the wildcard
// address with udpPort goes to address. A negative result is the negated error.
int ElectionMessenger::OpenInterfaceSocket(int family, const std::string& interfaceName, sockaddr_storage& address,
                                           socklen_t& addressLength)
{
   bool ipv6 = family == AF_INET6;
   Log(LOG_TRIVIA, ipv6 ? "Creating ipv6 socket:(%1)." : "Creating ipv4 socket:(%1).",
       interfaceName.empty() ? std::string("no zuk") : interfaceName);
   int descriptor = -1;
   int error = datagram_->Create(family, descriptor);
   if (error != 0) {
      Log(LOG_WARNING, ipv6 ? "Failed to create IPv6 socket: %1" : "Failed to create IPv4 socket: %1",
          ErrorText(error));
      return -error;
   }
   FillWildcard(family, parameters_.udpPort, address, addressLength);
   if (interfaceName.empty()) {
      return descriptor;
   }
   // A name that does not fit the interface-name field names no interface;
   // cut short it could name another one.
   bool fits = interfaceName.size() < IFNAMSIZ;
   if (ipv6) {
      int index = 0;
      // ENODEV stands in for the skipped call, so an overlong name takes the same failure path as
      // an unknown interface.
      error = fits ? datagram_->GetInterfaceIndex(descriptor, interfaceName, index) : ENODEV;
      if (error != 0) {
         Log(LOG_WARNING, "Unknown Interface: %1", interfaceName);
      } else {
         error = datagram_->SetPacketInterface(descriptor, index);
         if (error != 0) {
            Log(LOG_WARNING, "IPV6_PKTINFO: %1", ErrorText(error));
         }
      }
   } else {
      error = fits ? datagram_->BindToInterface(descriptor, interfaceName) : ENODEV;
      if (error != 0) {
         Log(LOG_WARNING, "QZ_SOCKET_SO_BINDTOZUK: %1, %2", ErrorText(error), interfaceName);
      }
   }
   // The caller gets just a number back on failure, so the descriptor has to be closed here.
   if (error != 0) {
      datagram_->Close(descriptor);
      return -error;
   }
   return descriptor;
}

bool ElectionMessenger::ConfigureElectionSocket(int descriptor, const sockaddr* address, socklen_t addressLength,
                                                bool receiving)
{
   // Must be set before the bind to have effect on it. A failure is logged and tolerated, as the
   // bind may still succeed.
   int error = datagram_->SetReuseAddress(descriptor);
   if (error != 0) {
      Log(LOG_WARNING, "SO_REUSEADDR: %1", ErrorText(error));
   }
   // A sending socket isn't bound to udpPort, so interfaces that can't be opened don't hold up the
   // start with bind retries.
   if (receiving) {
      for (int attempt = 1;; ++attempt) {
         error = datagram_->Bind(descriptor, address, addressLength);
         if (error == 0) {
            break;
         }
         Log(LOG_WARNING, "Binding recv sock %1 to port %2", static_cast<int32_t>(descriptor),
             static_cast<uint32_t>(parameters_.udpPort));
         if (attempt == kBindAttempts) {
            Log(LOG_ERROR, "Bind failed: %1", ErrorText(error));
            return false;
         }
         datagram_->Pause(kBindRetryMicros);
      }
   }
   // A failure here is fatal. A socket reported readable can still have nothing to read, for
   // example after a datagram with a bad checksum was discarded, and a blocking receive would then
   // hold ReadMsg past its deadline.
   error = datagram_->SetNonBlocking(descriptor);
   if (error != 0) {
      Log(LOG_ERROR, "Fcntl(O_NONBLOCK) failed: %1", ErrorText(error));
      return false;
   }
   ConfigureSendBuffer(descriptor);
   return true;
}

// Nothing here makes the socket unusable: each failure is logged and the socket goes on with the
// size it has.
void ElectionMessenger::ConfigureSendBuffer(int descriptor)
{
   int size = 0;
   int error = datagram_->GetSendBufferSize(descriptor, size);
   if (error == 0) {
      Log(LOG_VERBOSE, "Default send buffer size is %1 msg size %2", static_cast<int32_t>(size),
          static_cast<int32_t>(kElectionMsgSize));
   } else {
      Log(LOG_ERROR, "Getsockopt(SO_SNDBUF) failed: %1", ErrorText(error));
   }
   int64_t wanted = YoxConfig::GetLong(kDefaultSendBufferSize, "ovo.electionSendBufferSize");
   // The upper bound keeps the cast to int below exact. 62400 is accepted, while 62399 or
   // 0x80000000 falls back to 65536.
   if (wanted < kMinimumSendBufferSize || wanted > 0x7fffffff) {
      Log(LOG_ERROR, "Invalid ovo.electionSendBufferSize %1 (at least %2 bytes) - using %3", wanted,
          kMinimumSendBufferSize, kDefaultSendBufferSize);
      wanted = kDefaultSendBufferSize;
   }
   error = datagram_->SetSendBufferSize(descriptor, static_cast<int>(wanted));
   if (error == 0) {
      Log(LOG_VERBOSE, "Set send buffer size to %1 bytes", wanted);
   } else {
      Log(LOG_ERROR, "Error setting send buffer size: %1", ErrorText(error));
   }
   // Read back because the system may grant another size than the one asked for.
   error = datagram_->GetSendBufferSize(descriptor, size);
   if (error == 0) {
      Log(LOG_VERBOSE, "New send buffer size is %1", static_cast<int32_t>(size));
   } else {
      Log(LOG_ERROR, "Getsockopt(SO_SNDBUF) failed: %1", ErrorText(error));
   }
}

void ElectionMessenger::CloseElectionSockets()
{
   for (int descriptor : ipv4Sockets_) {
      datagram_->Close(descriptor);
   }
   for (int descriptor : ipv6Sockets_) {
      datagram_->Close(descriptor);
   }
   // Emptied so that a second call, such as the destructor's after a new setup, doesn't close
   // numbers the system may have handed out again.
   ipv4Sockets_.clear();
   ipv6Sockets_.clear();
}

const std::vector<int>& ElectionMessenger::SocketsOf(int family) const
{
   // Any family other than AF_INET6 gets the IPv4 sockets.
   return family == AF_INET6 ? ipv6Sockets_ : ipv4Sockets_;
}

void ElectionMessenger::BuildMessage(ElectionMsg& message, int32_t type, int64_t electionId)
{
   ElectionMsgSource source = owner_->GetMessageSource();
   // The build comes from the messenger's parameters, the same value PassesChecks demands of
   // incoming messages, and replaces whatever the owner filled in.
   source.build = parameters_.build;
   BuildElectionMsg(message, type, electionId, source);
}

void ElectionMessenger::SendToAll(ElectionMsgRecord& record)
{
   // Interfaces may come and go between rounds, so sources are renewed before sending rather than
   // after the first failures.
   if (LocalAddressesChanged()) {
      ChooseSources();
   }
   uint8_t bytes[kElectionMsgSize];
   for (const auto& entry : sendToList_) {
      // Each destination uses up a number of its own: with three destinations and the counter at
      // 10 they get 10, 11 and 12. One peer therefore sees gaps that are no lost messages. The
      // number must be set before encoding.
      record.message.sequence = sendSequence_++;
      if (parameters_.debugLevel >= 2) {
         Log(LOG_INFO, "Sending type %1 #%2 to %3", record.message.type, record.message.sequence,
             entry->GetAddress());
      }
      EncodeElectionMsg(record.message, bytes);
      bool failedFromSource = false;
      for (int descriptor : SocketsOf(entry->GetFamily())) {
         int error = Send(descriptor, bytes, sizeof(bytes), entry->GetAddr(),
                          static_cast<socklen_t>(entry->GetAddrLen()), entry->GetSource());
         // Gathered over all the sockets, so the source is replaced once after the last send
         // instead of changing in the middle.
         failedFromSource = failedFromSource || (entry->GetSource() != nullptr && IsSourceError(error));
         std::string prefix;
         if (error != 0 && owner_->ShouldLogError(entry->GetAddress(), prefix)) {
            Log(LOG_ERROR, "%1 sendto %2 failed: %3", prefix, entry->GetAddress(), ErrorText(error));
         }
      }
      // The source may have gone: chosen again without it, until the local
      // addresses change.
      if (failedFromSource) {
         // Copied because GetSource points into the entry, whose source ChooseSource clears before
         // it looks at avoid. The pointer can't be null here, as failedFromSource is set only with
         // a source present.
         const sockaddr_storage failed = *entry->GetSource();
         localAddressesKnown_ = false;
         LocalAddressesChanged();
         ChooseSource(*entry, &failed);
      }
   }
}

// Returns true with a message of a listed host other than this one, and false when the deadline
// passes or the wait fails. Dropped datagrams go back to the loop under the same deadline, so a
// stream of bad ones can't prolong the call. After false the record may hold parts of a dropped
// message.
bool ElectionMessenger::ReadMsg(ElectionMsgRecord& record, int64_t deadline)
{
   for (;;) {
      uint8_t buffer[kElectionMsgSize];
      size_t received = 0;
      sockaddr_storage from;
      socklen_t fromLength = 0;
      bool timedOut = false;
      if (!ReceiveOne(deadline, timedOut, buffer, received, from, fromLength)) {
         if (timedOut) {
            return false;
         }
         continue;
      }
      std::string address;
      if (!ResolveSenderAddress(from, fromLength, address)) {
         continue;
      }
      record.address = address;
      ElectionMsg message = DecodeElectionMsg(buffer);
      // Has to come before the host id is taken below: the id's length is the sender's number and
      // is used there as the count of bytes to copy.
      if (!PassesChecks(received, message, address)) {
         continue;
      }
      FUZZ_REACHED("ElectionMessenger::ReadMsg");
      if (parameters_.debugLevel >= 2) {
         Log(LOG_INFO, "ReadMsg: Received type %1 #%2 from %3", message.type, message.sequence, address);
      }
      record.message = message;
      record.hostId.assign(message.hostId, static_cast<size_t>(message.hostIdLength));
      std::string prefix;
      // This agent never sends to itself: a message in its name is forged.
      if (record.hostId == hostId_) {
         if (owner_->ShouldLogError(address, prefix)) {
            Log(LOG_WARNING, "ReadMsg: %1Message from %2 names this host %3 - dropping", prefix, address,
                EscapePeerText(record.hostId));
         }
         continue;
      }
      int32_t reason = 0;
      // Tested ahead of the versions, so a bad address neither starts a fetch nor gets an answer.
      if (owner_->IsIPBad(address, reason)) {
         if (owner_->ShouldLogError(address, prefix)) {
            Log(LOG_WARNING, "ReadMsg: %1Received message from bad ip %2(Reason = %3)- dropping", prefix, address,
                BadIpReasonText(reason));
         }
         continue;
      }
      // Must be set before CheckAllVersions, which decides by it whether to fetch and whose answer
      // allowance to use. It stays false for a host that isn't listed.
      record.fromNamedHost = IsAddressOf(record.hostId, from);
      CheckAllVersions(record, from, fromLength);
      // A version message has done its work in CheckAllVersions and is no election message, so the
      // caller doesn't see it.
      if (message.type == HostListVersionMsg) {
         continue;
      }
      // The list is consulted after the versions: a host that isn't listed but is behind can still
      // be sent this host's versions, though its message goes no further.
      if (listedHosts_.count(record.hostId) != 0) {
         return true;
      }
      if (owner_->ShouldLogError(address, prefix)) {
         Log(LOG_WARNING, "%1Host %2 @ %3 isn't in the host list", prefix, EscapePeerText(record.hostId), address);
      }
   }
}

// One datagram into buffer; false with timedOut when the reading ends, false
// alone when nothing was read and the wait goes on.
bool ElectionMessenger::ReceiveOne(int64_t deadline, bool& timedOut, uint8_t (&buffer)[kElectionMsgSize],
                                   size_t& received, sockaddr_storage& from, socklen_t& fromLength)
{
   int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   // Checked before the sockets, so datagrams still queued at the deadline stay there for the next
   // call.
   if (now >= deadline) {
      Log(LOG_TRIVIA, "Timeout: Not via select");
      timedOut = true;
      return false;
   }
   // A family without sockets is passed as -1.
   int ipv4 = ipv4Sockets_.empty() ? -1 : ipv4Sockets_.front();
   int ipv6 = ipv6Sockets_.empty() ? -1 : ipv6Sockets_.front();
   bool ipv4Readable = false;
   bool ipv6Readable = false;
   int error = datagram_->WaitReadable(ipv4, ipv6, deadline - now, ipv4Readable, ipv6Readable);
   if (error != 0) {
      Log(LOG_ERROR, "select: %1", ErrorText(error));
      // A failed wait ends the reading like a timeout; going on could spin on the same error until
      // the deadline.
      timedOut = true;
      return false;
   }
   if (!ipv4Readable && !ipv6Readable) {
      if (parameters_.debugLevel >= 3) {
         Log(LOG_INFO, "Timeout");
      }
      timedOut = true;
      return false;
   }
   // One datagram per call, IPv4 first. If both are readable, the IPv6 one stays queued for a
   // later round.
   int descriptor = ipv4Readable ? ipv4 : ipv6;
   // A failed receive returns false with timedOut still false, and ReadMsg tries again under the
   // same deadline.
   return datagram_->ReceiveFrom(descriptor, buffer, sizeof(buffer), received, from, fromLength) == 0;
}

bool ElectionMessenger::ResolveSenderAddress(sockaddr_storage& from, socklen_t fromLength, std::string& address)
{
   if (fromLength == 8) {
      fromLength = sizeof(sockaddr_in);
      Log(LOG_TRIVIA, "Changing address length from 8 to %1", static_cast<uint32_t>(fromLength));
   }
   char host[NI_MAXHOST];
   // NI_NUMERICHOST gives the numeric text without a name lookup, which could block far longer
   // than the reading may take.
   int result = getnameinfo(reinterpret_cast<const sockaddr*>(&from), fromLength, host, sizeof(host), nullptr, 0,
                            NI_NUMERICHOST);
   if (result != 0) {
      // Whoever sent it has no address to be told apart by: one count for all.
      const int error = errno;
      std::string prefix;
      if (!owner_->ShouldLogError("unresolved sender", prefix)) {
         return false;
      }
      // With EAI_SYSTEM the reason is in errno, which was saved above before the owner's call
      // could change it. The other codes explain themselves, so the raw sender data is logged
      // instead.
      if (result == EAI_SYSTEM) {
         Log(LOG_ERROR, "%1Getnameinfo failed: %2", prefix, ErrorText(error));
      } else {
         uint64_t firstBytes = 0;
         std::memcpy(&firstBytes, &from, sizeof(firstBytes));
         Log(LOG_ERROR, "%1Getnameinfo failed with error %2, addrLen %3, family %4 addr %5", prefix,
             static_cast<int32_t>(result), static_cast<uint32_t>(fromLength), static_cast<int32_t>(from.ss_family),
             firstBytes);
      }
      Log(LOG_ERROR, "Error mapping sockaddr to ipaddr - dropping packet");
      return false;
   }
   address = host;
   Log(LOG_TRIVIA, "Packet from %1", address);
   return true;
}

// The order matters: the size comes first because no field means anything in a datagram of another
// size. Each rejection is logged only if the owner allows it for that address.
bool ElectionMessenger::PassesChecks(size_t received, const ElectionMsg& message, const std::string& address)
{
   std::string prefix;
   if (received != kElectionMsgSize) {
      if (owner_->ShouldLogError(address, prefix)) {
         Log(LOG_ERROR, "%1Bad msg length (%2 != %3) from %4", prefix, static_cast<uint64_t>(received),
             static_cast<uint64_t>(kElectionMsgSize), address);
      }
      return false;
   }
   // A negative length would copy from before the id.
   if (message.hostIdLength > kElectionIdMaxLength || message.hostIdLength < 0) {
      if (owner_->ShouldLogError(address, prefix)) {
         Log(LOG_ERROR, "%1Bad hostid length %2 from %3", prefix, message.hostIdLength, address);
      }
      return false;
   }
   // Equality is required, so newer builds are dropped as well as older ones, and hosts of
   // different builds don't hear each other's election messages.
   if (message.build != parameters_.build) {
      if (owner_->ShouldLogError(address, prefix)) {
         Log(LOG_WARNING, "%1Build mismatch (%2 != %3) from host %4 - dropping message", prefix, message.build,
             parameters_.build, address);
      }
      return false;
   }
   // Compared up to the field's limit because the sender's text may fill it without a terminator;
   // the strnlen below guards the log text for the same reason.
   if (std::strncmp(message.faultDomainId, faultDomainId_.c_str(), kElectionIdMaxLength) != 0) {
      if (owner_->ShouldLogError(address, prefix)) {
         std::string theirs(message.faultDomainId, strnlen(message.faultDomainId, kElectionIdMaxLength));
         Log(LOG_ERROR, "ReadMsg: %1Wrong fault domain ID: %2 != %3 from %4", prefix, EscapePeerText(theirs),
             faultDomainId_, address);
      }
      return false;
   }
   return true;
}

void ElectionMessenger::CheckAllVersions(const ElectionMsgRecord& record, const sockaddr_storage& from,
                                         socklen_t fromLength)
{
   int32_t state = owner_->GetState();
   // Only a slave or a master compares all the versions; in any other state just type 0 is looked
   // at.
   int32_t count = state == ELECTION_SLAVE || state == ELECTION_MASTER ? kElectionVersionCount : 1;
   bool answer = false;
   for (int32_t type = 0; type < count; ++type) {
      // CheckVersion stands on the left so that it runs for every type. The other way round, an
      // older type 0 would set answer and a newer type 1 would go unnoticed.
      answer = CheckVersion(type, record) || answer;
   }
   // However many types are behind, one answer is sent. MayAnswer is asked last because a yes uses
   // up the allowance for the period.
   if (answer && MayAnswer(record)) {
      CheckVersions(from, fromLength, record.address);
   }
}

bool ElectionMessenger::MayAnswer(const ElectionMsgRecord& record)
{
   // Each answer goes to the datagram's source, which anyone can forge: as
   // many answers a period as there are listed addresses, and one more.
   const int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   // Senders not at a listed address of the host they name share one allowance: if two of them ask
   // within a period, the second gets nothing. The flag lets the very first through whatever the
   // clock reads.
   if (!record.fromNamedHost) {
      if (sharedAnswered_ && now - lastSharedAnswer_ < parameters_.answerPeriod) {
         return false;
      }
      sharedAnswered_ = true;
      lastSharedAnswer_ = now;
      return true;
   }
   auto found = lastAnswers_.find(record.address);
   if (found != lastAnswers_.end() && now - found->second < parameters_.answerPeriod) {
      return false;
   }
   // Entries are made just for senders at a listed address of their host, so the host list bounds
   // the map's size.
   lastAnswers_[record.address] = now;
   return true;
}

// False for an unknown host. The port is ignored, and an IPv4 address matches its IPv6-mapped
// form.
bool ElectionMessenger::IsAddressOf(const std::string& hostId, const sockaddr_storage& from) const
{
   auto found = listedHosts_.find(hostId);
   if (found == listedHosts_.end()) {
      return false;
   }
   const NetworkAddress sender(from);
   for (const sockaddr_storage& address : found->second) {
      if (NetworkAddress(address) == sender) {
         return true;
      }
   }
   return false;
}

// True when the sender should be answered with this host's versions.
bool ElectionMessenger::CheckVersion(int32_t type, const ElectionMsgRecord& record)
{
   // The caller keeps type below kElectionVersionCount, so no range check is made here.
   int64_t theirs = record.message.versions[type];
   int64_t mine = owner_->GetVersion(type);
   std::string prefix;
   if (theirs > mine) {
      // The record is fetched from the address the message came from: only
      // from the named host's own.
      if (!record.fromNamedHost) {
         if (owner_->ShouldLogError(record.address, prefix)) {
            Log(LOG_WARNING,
                "CheckVersion: %1Version[%2] of host %3 came from %4, not one of its addresses - not fetched", prefix,
                type, EscapePeerText(record.hostId), record.address);
         }
         return false;
      }
      int64_t pending = 0;
      // A change to the same or a higher version is already under way. With mine 5 and theirs 7, a
      // pending 7 ends it here, while a pending 6 still reports 7 to the owner.
      if (owner_->GetPendingVersion(type, pending) && pending >= theirs) {
         Log(LOG_TRIVIA, "CheckVersion: Pending version change %1 >= %2", pending, theirs);
         return false;
      }
      // The owner's result decides just the logging. Being behind isn't answered either way, since
      // the sender has nothing to learn from this host.
      if (owner_->OnNewerVersion(type, theirs, record.hostId, record, record.message.tcpPort) &&
          owner_->ShouldLogError(record.address, prefix)) {
         Log(LOG_VERBOSE, "CheckVersion: %1Version[%2] Other host GT : %3 > %4 from %5", prefix, type, theirs, mine,
             record.address);
      }
      return false;
   }
   // A HostListVersionMsg is itself an answer and isn't answered again. Otherwise two hosts, each
   // ahead in a different type, would keep replying to one another until their fetches were done.
   if (theirs < mine && record.message.type != HostListVersionMsg) {
      if (owner_->ShouldLogError(record.address, prefix)) {
         Log(LOG_VERBOSE, "CheckVersion: %1Version[%2] Other host Less : %3 < %4 from %5", prefix, type, theirs,
             mine, record.address);
      }
      return true;
   }
   return false;
}

// Sends this host's versions back to the address and port the message came from, with election id
// 0 as the message belongs to no election. Whether it may be sent at all is settled by MayAnswer
// beforehand.
void ElectionMessenger::CheckVersions(const sockaddr_storage& from, socklen_t fromLength, const std::string& address)
{
   FUZZ_REACHED("ElectionMessenger::CheckVersions");
   ElectionMsg answer;
   BuildMessage(answer, HostListVersionMsg, 0);
   uint8_t bytes[kElectionMsgSize];
   EncodeElectionMsg(answer, bytes);
   // The bytes are encoded once and go out through every socket of the sender's family, so the
   // peer may receive several copies.
   for (int descriptor : SocketsOf(from.ss_family)) {
      int error = Send(descriptor, bytes, sizeof(bytes), reinterpret_cast<const sockaddr*>(&from), fromLength,
                       SourceFor(from));
      std::string prefix;
      if (error != 0 && owner_->ShouldLogError(address, prefix)) {
         Log(LOG_ERROR, "CheckVersions: %1sendto failed: %2", prefix, ErrorText(error));
      }
   }
}

} // namespace Cluster
} // namespace Ivex
