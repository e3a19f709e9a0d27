#include "agent/cluster/HostAddrInfo.h"

#include <netdb.h>

#include <cstring>

#include "agent/cluster/ClusterLog.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {

HostAddrInfo::HostAddrInfo(const sockaddr* address, int32_t addressLength, const std::string& text)
   : addrLen(addressLength), address(text)
{
   LATTIX_ASSERT(addressLength >= 0 && static_cast<size_t>(addressLength) <= sizeof(addr));
   std::memset(&addr, 0, sizeof(addr));
   std::memcpy(&addr, address, static_cast<size_t>(addressLength));
}

void HostAddrInfo::ResolveAddresses(const std::set<std::string>& addresses,
                                    std::vector<Lattix::Ref<HostAddrInfo>>& list)
{
   list.clear();
   addrinfo hints;
   std::memset(&hints, 0, sizeof(hints));
   hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_ADDRCONFIG;
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_DGRAM;
   for (const std::string& text : addresses) {
      addrinfo* results = nullptr;
      int status = getaddrinfo(text.c_str(), nullptr, &hints, &results);
      if (status != 0) {
         ClusterLog(Lattix::Service::LOG_ERROR, "Getaddrinfo failed: %1. IP address %2 skipped", status, text);
         continue;
      }
      for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
         if (result->ai_family == AF_INET || result->ai_family == AF_INET6) {
            list.emplace_back(new HostAddrInfo(result->ai_addr, static_cast<int32_t>(result->ai_addrlen), text));
            break;
         }
         ClusterLog(Lattix::Service::LOG_ERROR, "Unexpected family %1 for %2. IP address skipped",
                    result->ai_family, text);
      }
      freeaddrinfo(results);
   }
}

} // namespace Cluster
} // namespace Ivex
