#include "agent/cluster/ping/PingSockets.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"

namespace Ivex {
namespace Cluster {
namespace {

class SystemPingSockets : public PingSockets {
public:
   int Open(int family, int protocol) override { return ::socket(family, SOCK_RAW, protocol); }

   int SetOption(int socket, int level, int name, const void* value, socklen_t length) override
   {
      return ::setsockopt(socket, level, name, value, length);
   }

   int GetInterfaceIndex(const std::string& name) override
   {
      if (name.size() >= IFNAMSIZ) {
         errno = ENODEV;
         return -1;
      }
      int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (probe < 0) {
         probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      }
      if (probe < 0) {
         return -1;
      }
      ifreq request;
      std::memset(&request, 0, sizeof(request));
      std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
      int result = ::ioctl(probe, SIOCGIFINDEX, &request);
      int saved = errno;
      ::close(probe);
      errno = saved;
      return result < 0 ? -1 : request.ifr_ifindex;
   }

   int SetNonBlocking(int socket) override
   {
      int flags = ::fcntl(socket, F_GETFL);
      if (flags < 0) {
         return -1;
      }
      return ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
   }

   ssize_t SendTo(int socket, const void* data, size_t length, const sockaddr* to, socklen_t toLength) override
   {
      return ::sendto(socket, data, length, 0, to, toLength);
   }

   ssize_t Receive(int socket, void* buffer, size_t length) override { return ::recv(socket, buffer, length, 0); }

   void ArmRead(int socket, const std::function<void()>& callback,
                Lattix::Ref<Lattix::System::ScheduledItem>& out) override
   {
      Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
      pool->SchedulePollRead(callback, pool->GetDefaultIOQueue(), socket, out);
   }

   void Close(int socket) override { ::close(socket); }
};

std::atomic<PingSockets*> installedSockets{nullptr};

PingSockets* SystemSockets()
{
   static SystemPingSockets* sockets = new SystemPingSockets;
   return sockets;
}

} // namespace

PingSockets* GetPingSockets()
{
   PingSockets* sockets = installedSockets.load(std::memory_order_acquire);
   return sockets != nullptr ? sockets : SystemSockets();
}

void SetPingSockets(PingSockets* sockets)
{
   installedSockets.store(sockets, std::memory_order_release);
}

} // namespace Cluster
} // namespace Ivex
