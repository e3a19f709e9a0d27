#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace OvoTest {

// A TCP port that was free a moment ago on every address (the dual-stack
// wildcard conflicts with any socket bound to it, on 127.0.0.1, another
// loopback address or ::1). It is taken below the kernel's ephemeral range,
// where no listener or outgoing connection of a parallel test is given it
// between this check and the later bind, and never twice in one process.
inline int FreePort()
{
   static std::mutex lock;
   static std::set<int> given;
   static std::mt19937 random(static_cast<uint32_t>(getpid()) ^ std::random_device()());
   int low = 32768;
   if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (fscanf(range, "%d", &low) != 1) {
         low = 32768;
      }
      fclose(range);
   }
   std::lock_guard<std::mutex> guard(lock);
   for (int attempt = 0; attempt < 1000; ++attempt) {
      // Below the range, or anywhere the kernel picks when the range starts too low.
      int port = 0;
      if (low > 11024) {
         port = std::uniform_int_distribution<int>(10000, low - 1)(random);
         if (given.count(port) != 0) {
            continue;
         }
      }
      int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int v6Only = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
      struct sockaddr_in6 address;
      std::memset(&address, 0, sizeof address);
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      bool bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
      socklen_t length = sizeof address;
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
      close(fd);
      port = ntohs(address.sin6_port);
      if (bound && given.insert(port).second) {
         return port;
      }
   }
   return 0;
}

} // namespace OvoTest
