#include "agent/cluster/ClusterHostList.h"

#include <netdb.h>
#include <sys/socket.h>

#include <utility>

#include "agent/cluster/ClusterLog.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {
namespace {

char LowerAscii(char c)
{
   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringAsciiCase(const std::string& left, const std::string& right)
{
   if (left.size() != right.size()) {
      return false;
   }
   for (size_t i = 0; i < left.size(); ++i) {
      if (LowerAscii(left[i]) != LowerAscii(right[i])) {
         return false;
      }
   }
   return true;
}

// The first IPv4 or IPv6 form of a numeric address string; null when there is none.
Lattix::Ref<HostAddrInfo> ResolveAddress(const std::string& text)
{
   addrinfo hints{};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_DGRAM;
   // Numeric only: building a host list never waits on a name lookup.
   hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_ADDRCONFIG;
   addrinfo* results = nullptr;
   int status = getaddrinfo(text.c_str(), nullptr, &hints, &results);
   if (status != 0) {
      ClusterLog(LOG_ERROR, "getaddrinfo failed: %1", status);
      return Lattix::Ref<HostAddrInfo>();
   }
   Lattix::Ref<HostAddrInfo> resolved;
   for (addrinfo* result = results; result != nullptr; result = result->ai_next) {
      if (result->ai_family == AF_INET || result->ai_family == AF_INET6) {
         resolved = new HostAddrInfo(result->ai_addr, static_cast<int32_t>(result->ai_addrlen), text);
         break;
      }
      ClusterLog(LOG_ERROR, "Unexpected family %1 for %2", result->ai_family, text);
   }
   freeaddrinfo(results);
   return resolved;
}

} // namespace

ClusterHostInfo::ClusterHostInfo(Ivex::HostInfo* hostInfo, AddressList addresses)
   : hostInfo(hostInfo), addresses(std::move(addresses))
{
}

ClusterHostList::ClusterHostList(Ivex::HostList* hostList, const std::string& serialized)
   : hostList(hostList),
     data(new OVOData(serialized.data(), static_cast<uint32_t>(serialized.size()), false, 0))
{
}

Lattix::Ref<ClusterHostList> ClusterHostList::Create(const Lattix::Ref<Ivex::HostList>& hostList,
                                                     const std::string& serialized)
{
   LATTIX_ASSERT(hostList);
   Lattix::Ref<ClusterHostList> list(new ClusterHostList(hostList.Get(), serialized));
   const Plexo::DataArray<Ivex::HostInfo>* entries = hostList->GetHosts();
   for (int32_t i = 0; i < entries->GetLength(); ++i) {
      Ivex::HostInfo* host = entries->GetAt(i);
      if (host == nullptr) {
         continue;
      }
      list->thumbprints.insert(host->GetSslThumbprint());
      ClusterHostInfo::AddressList addresses;
      for (const std::string& text : host->GetIpAddress()->GetElements()) {
         Lattix::Ref<HostAddrInfo> address = ResolveAddress(text);
         if (address) {
            addresses.push_back(address);
         }
      }
      if (addresses.empty()) {
         ClusterLog(LOG_WARNING, "Skipping host %1 - couldn't lookup ip addresses", host->GetHostId());
         continue;
      }
      ClusterLog(LOG_VERBOSE, "Adding host %1", host->GetHostId());
      list->hosts[host->GetHostId()] = new ClusterHostInfo(host, std::move(addresses));
   }
   return list;
}

bool ClusterHostList::Contains(const std::string& hostId) const
{
   return hosts.count(hostId) != 0;
}

bool ClusterHostList::FindHost(const std::string& hostId, Lattix::Ref<ClusterHostInfo>& out) const
{
   auto found = hosts.find(hostId);
   if (found == hosts.end()) {
      return false;
   }
   out = found->second;
   return true;
}

void ClusterHostList::FindHostIdByMac(const std::string& mac, std::string& hostId) const
{
   if (mac.empty()) {
      return;
   }
   for (const auto& entry : hosts) {
      for (const std::string& listed : entry.second->GetHostInfo()->GetMac()->GetElements()) {
         if (EqualIgnoringAsciiCase(listed, mac)) {
            hostId = entry.first;
            return;
         }
      }
   }
}

void ClusterHostList::Dump(Lattix::Writer* out, const std::string& prefix) const
{
   Lattix::FormatToWriter(out, "%1ClusterHostList:\n", prefix);
   std::string inner = prefix + "   ";
   Lattix::FormatToWriter(out, "%1Version=%2 FaultDomainId=%3\n", inner, GetVersion(), GetFaultDomainId());
   for (const auto& entry : hosts) {
      const Ivex::HostInfo* host = entry.second->GetHostInfo();
      Lattix::FormatToWriter(out, "%1hostId=%2 hostName=%3 @", inner, host->GetHostId(), host->GetHostName());
      for (const Lattix::Ref<HostAddrInfo>& address : entry.second->GetAddresses()) {
         Lattix::FormatToWriter(out, " %1", address->address);
      }
      Lattix::FormatToWriter(out, "\n");
   }
}

} // namespace Cluster
} // namespace Ivex
