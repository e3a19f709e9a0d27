#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace OvoTest {

// One byte per port of a file all test processes share, locked by the process
// a port was given to for as long as it runs: two processes that check the
// same port before either binds it cannot both be given it. A write lock on
// the open file, so that neither a fork nor another descriptor of the file
// lets it go.
inline bool ReservePort(int port, bool take)
{
   static const int file = [] {
      // A shared directory: a link or anything but a plain file planted there is not used.
      int opened = open("/tmp/ovo-test-ports", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      struct stat status;
      if (opened >= 0 && (fstat(opened, &status) != 0 || !S_ISREG(status.st_mode))) {
         close(opened);
         opened = -1;
      }
      if (opened >= 0 && status.st_uid == geteuid()) {
         // Its maker lets every user's tests take their ports through it.
         (void)fchmod(opened, 0666);
      }
      return opened;
   }();
   if (file < 0) {
      // Without the file only the bind check guards the port.
      return true;
   }
   struct flock range;
   std::memset(&range, 0, sizeof range);
   range.l_type = take ? F_WRLCK : F_UNLCK;
   range.l_whence = SEEK_SET;
   range.l_start = port;
   range.l_len = 1;
   return fcntl(file, F_OFD_SETLK, &range) == 0;
}

// A TCP port that was free a moment ago on every address (the dual-stack
// wildcard conflicts with any socket bound to it, on 127.0.0.1, another
// loopback address or ::1). It is taken below the kernel's ephemeral range,
// where no listener or outgoing connection of a parallel test is given it
// between this check and the later bind, never twice in one process and
// never to two test processes at once.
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
         if (given.count(port) != 0 || !ReservePort(port, true)) {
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
      const int checked = ntohs(address.sin6_port);
      if (port == 0) {
         // The kernel's choice: reserved only now.
         if (bound && given.count(checked) == 0 && ReservePort(checked, true)) {
            given.insert(checked);
            return checked;
         }
         continue;
      }
      if (bound) {
         given.insert(port);
         return port;
      }
      ReservePort(port, false);
   }
   return 0;
}

} // namespace OvoTest
