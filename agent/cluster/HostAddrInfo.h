#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// A resolved peer address: the socket address (IPv4 or IPv6, port 0), its
// length and the text it was resolved from.
class HostAddrInfo : public Lattix::ObjectImpl {
public:
   // Copies addrLen bytes of the socket address (at most a sockaddr_storage).
   HostAddrInfo(const sockaddr* address, int32_t addressLength, const std::string& text);

   // Empties list, then appends one entry per numeric address of the set that
   // resolves to IPv4 or IPv6, in the set's order; the others are logged and
   // skipped. No name lookup is ever made.
   static void ResolveAddresses(const std::set<std::string>& addresses,
                                std::vector<Lattix::Ref<HostAddrInfo>>& list);

   const sockaddr* GetAddr() const { return reinterpret_cast<const sockaddr*>(&addr); }
   int GetFamily() const { return addr.ss_family; }

   sockaddr_storage addr;
   int32_t addrLen;
   std::string address;
};

} // namespace Cluster
} // namespace Ivex
