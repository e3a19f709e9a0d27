#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace OvoTest {

// A port that refuses every connection on both loopback families until the
// process ends. It stays bound without listening: a port that was merely free
// a moment ago can be handed by the kernel to a parallel test's listener,
// which then takes the connection meant to be refused.
inline uint16_t RefusedPort()
{
   static std::mutex lock;
   static std::vector<int> held;
   int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return 0;
   }
   int off = 0;
   setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
   sockaddr_in6 address{};
   address.sin6_family = AF_INET6;
   address.sin6_addr = in6addr_any;
   socklen_t length = sizeof(address);
   if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(fd);
      return 0;
   }
   std::lock_guard<std::mutex> guard(lock);
   held.push_back(fd);
   return ntohs(address.sin6_port);
}

} // namespace OvoTest
