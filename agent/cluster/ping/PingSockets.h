#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// The system calls of the ping service: raw ICMP sockets by default. Tests put
// a recorder in their place that sees every request and hands replies back.
// Failures answer -1 with errno set.
class PingSockets {
public:
   // socket(family, SOCK_RAW, protocol).
   virtual int Open(int family, int protocol) = 0;
   virtual int SetOption(int socket, int level, int name, const void* value, socklen_t length) = 0;
   // The kernel's index of the interface (SIOCGIFINDEX), -1 when it has none.
   virtual int GetInterfaceIndex(const std::string& name) = 0;
   virtual int SetNonBlocking(int socket) = 0;
   virtual ssize_t SendTo(int socket, const void* data, size_t length, const sockaddr* to, socklen_t toLength) = 0;
   virtual ssize_t Receive(int socket, void* buffer, size_t length) = 0;
   // Posts the callback once to the pool's default I/O queue when the socket is
   // readable; throws when it cannot.
   virtual void ArmRead(int socket, const std::function<void()>& callback,
                        Lattix::Ref<Lattix::System::ScheduledItem>& out) = 0;
   virtual void Close(int socket) = 0;

protected:
   ~PingSockets() = default;
};

// The installed sockets, or the system's.
PingSockets* GetPingSockets();
// Null restores the system's. The installed object must outlive every service
// created while it was installed.
void SetPingSockets(PingSockets* sockets);

} // namespace Cluster
} // namespace Ivex
