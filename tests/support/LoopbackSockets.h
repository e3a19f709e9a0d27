#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Raw loopback TCP ends for tests that play many peers: any 127.0.0.0/8 address is a
// source of its own.

namespace OvoTest {

// A blocking loopback connect of a descriptor made beforehand; true when it connected.
inline bool ConnectRaw(int fd, int port)
{
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(port));
   return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A connected socket from the loopback source address (127.0.0.x) that sends nothing; -1 on failure.
inline int ConnectIdleFrom(const char* source, int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in local{};
   local.sin_family = AF_INET;
   inet_pton(AF_INET, source, &local.sin_addr);
   if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || !ConnectRaw(fd, port)) {
      close(fd);
      return -1;
   }
   return fd;
}

// True once the other end ended the connection within the wait.
inline bool EndedWithin(int fd, int waitMs)
{
   pollfd entry{fd, POLLIN, 0};
   if (poll(&entry, 1, waitMs) != 1) {
      return false;
   }
   char byte;
   return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

} // namespace OvoTest
