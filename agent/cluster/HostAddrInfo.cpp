#include "agent/cluster/HostAddrInfo.h"

#include <cstring>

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

} // namespace Cluster
} // namespace Ivex
