/*
 * Carries out the election's socket operations as thin wrappers over Linux system calls, turning
 * each failure into an errno value that is returned instead of thrown. A descriptor made by Create
 * is handed to the caller, who passes it back into the later calls and finally to Close; the
 * object keeps no list of open descriptors. Socket options and the bind come before traffic, which
 * then alternates between WaitReadable, ReceiveFrom and the two send calls. The only state held
 * between calls is the object that Pause waits on.
 */
#include "agent/cluster/election/ElectionDatagram.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "common/YoxClock.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WaitableObjectImpl.h"

namespace Ivex {
namespace Cluster {

namespace {

// Must wrap the system call directly, since any call in between could overwrite errno. Results of
// 0 or more, such as a new descriptor, count as success.
int ErrorOf(int result) { return result < 0 ? errno : 0; }

class ElectionDatagramImpl : public ElectionDatagram {
public:
   // On failure the descriptor is left at -1, which WaitReadable accepts as "none".
   int Create(int family, int& descriptor) override
   {
      descriptor = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
      return ErrorOf(descriptor);
   }

   int GetInterfaceIndex(int descriptor, const std::string& interfaceName, int& index) override
   {
      ifreq request;
      // Zeroing first keeps the name NUL-terminated, because the copy below stops one byte short
      // of the field.
      std::memset(&request, 0, sizeof(request));
      std::strncpy(request.ifr_name, interfaceName.c_str(), sizeof(request.ifr_name) - 1);
      if (ioctl(descriptor, SIOCGIFINDEX, &request) < 0) {
         return errno;
      }
      index = request.ifr_ifindex;
      return 0;
   }

   int SetPacketInterface(int descriptor, int index) override
   {
      in6_pktinfo info;
      std::memset(&info, 0, sizeof(info));
      // The unspecified address pins only the outgoing interface and leaves the choice of source
      // address to the kernel.
      info.ipi6_addr = in6addr_any;
      info.ipi6_ifindex = static_cast<unsigned int>(index);
      return ErrorOf(setsockopt(descriptor, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info)));
   }

   // The host's option that binds a socket to a named interface; the name goes
   // with its terminating NUL.
   int BindToInterface(int descriptor, const std::string& interfaceName) override
   {
      return ErrorOf(setsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                                static_cast<socklen_t>(interfaceName.size() + 1)));
   }

   // Has to precede Bind, as the option is consulted when the address is bound.
   int SetReuseAddress(int descriptor) override
   {
      int on = 1;
      return ErrorOf(setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
   }

   int Bind(int descriptor, const sockaddr* address, socklen_t length) override
   {
      return ErrorOf(bind(descriptor, address, length));
   }

   int SetNonBlocking(int descriptor) override
   {
      // F_SETFL replaces the whole set of status flags, so the current ones are read first and
      // kept.
      int flags = fcntl(descriptor, F_GETFL, 0);
      if (flags < 0) {
         return errno;
      }
      return ErrorOf(fcntl(descriptor, F_SETFL, flags | O_NONBLOCK));
   }

   int GetSendBufferSize(int descriptor, int& size) override
   {
      socklen_t length = sizeof(size);
      return ErrorOf(getsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, &length));
   }

   // Linux doubles the requested size for its own bookkeeping and caps the request at a system
   // limit, so GetSendBufferSize may not return what was set: 65536, if allowed, reads back as
   // 131072.
   int SetSendBufferSize(int descriptor, int size) override
   {
      return ErrorOf(setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
   }

   int SendTo(int descriptor, const void* data, size_t length, const sockaddr* to, socklen_t toLength) override
   {
      // A datagram is accepted whole or not at all, so the byte count needs no check. On a
      // non-blocking socket a full send buffer shows up as EAGAIN.
      ssize_t sent = sendto(descriptor, data, length, MSG_NOSIGNAL, to, toLength);
      return sent < 0 ? errno : 0;
   }

   int RouteSource(const sockaddr* to, socklen_t toLength, sockaddr_storage& source) override
   {
      // A connected datagram socket is given the source the routes choose.
      int probe = socket(to->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
      if (probe < 0) {
         return errno;
      }
      socklen_t length = sizeof(source);
      // Connecting a UDP socket sends no packet; it only fixes the route and local address, which
      // getsockname then reads. The port in the result belongs to the probe. The error is taken
      // before close, which could change errno.
      int error = connect(probe, to, toLength) < 0 ||
                        getsockname(probe, reinterpret_cast<sockaddr*>(&source), &length) < 0
                     ? errno
                     : 0;
      close(probe);
      return error;
   }

   // Appends without clearing the vector, and leaves it untouched on failure. An interface with
   // several addresses yields one entry for each.
   int GetLocalAddresses(std::vector<ElectionLocalAddress>& addresses) override
   {
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) < 0) {
         return errno;
      }
      for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
         // Interfaces without an address have a null ifa_addr, and other families, such as
         // link-layer entries, are of no use here.
         if (entry->ifa_addr == nullptr ||
             (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
            continue;
         }
         ElectionLocalAddress address;
         // Only the size of the actual family is copied; reading a full sockaddr_storage could run
         // past the end of the kernel's entry.
         std::memcpy(&address.addr, entry->ifa_addr,
                     entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
         address.interfaceName = entry->ifa_name != nullptr ? entry->ifa_name : "";
         address.up = (entry->ifa_flags & IFF_UP) != 0;
         addresses.push_back(address);
      }
      freeifaddrs(list);
      return 0;
   }

   // The source travels as a control message beside the data, so it applies to this one datagram
   // and leaves the socket's own settings alone. Any family other than AF_INET6 is treated as
   // IPv4.
   int SendFrom(int descriptor, const void* data, size_t length, const sockaddr* to, socklen_t toLength,
                const sockaddr_storage& source) override
   {
      iovec part{const_cast<void*>(data), length};
      msghdr header;
      std::memset(&header, 0, sizeof(header));
      header.msg_name = const_cast<sockaddr*>(to);
      header.msg_namelen = toLength;
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      // Sized for the IPv6 structure, the larger of the two, and aligned for the header that is
      // written into it. Each branch sets msg_controllen to the part it really uses.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
      std::memset(control, 0, sizeof(control));
      header.msg_control = control;
      cmsghdr* item = reinterpret_cast<cmsghdr*>(control);
      if (source.ss_family == AF_INET6) {
         in6_pktinfo info;
         std::memset(&info, 0, sizeof(info));
         info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&source)->sin6_addr;
         header.msg_controllen = CMSG_SPACE(sizeof(info));
         item->cmsg_level = IPPROTO_IPV6;
         item->cmsg_type = IPV6_PKTINFO;
         item->cmsg_len = CMSG_LEN(sizeof(info));
         std::memcpy(CMSG_DATA(item), &info, sizeof(info));
      } else {
         in_pktinfo info;
         std::memset(&info, 0, sizeof(info));
         // For sending, ipi_spec_dst is the field that Linux takes as the source address.
         info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&source)->sin_addr;
         header.msg_controllen = CMSG_SPACE(sizeof(info));
         item->cmsg_level = IPPROTO_IP;
         item->cmsg_type = IP_PKTINFO;
         item->cmsg_len = CMSG_LEN(sizeof(info));
         std::memcpy(CMSG_DATA(item), &info, sizeof(info));
      }
      ssize_t sent = sendmsg(descriptor, &header, MSG_NOSIGNAL);
      return sent < 0 ? errno : 0;
   }

   int WaitReadable(int first, int second, int64_t timeoutMicros, bool& firstReadable, bool& secondReadable) override
   {
      firstReadable = false;
      secondReadable = false;
      // poll skips negative descriptors, so -1 can stand in either place.
      pollfd descriptors[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
      // Rounded up, so the wait never ends before the deadline it was given.
      int64_t millis = timeoutMicros <= 0 ? 0 : (timeoutMicros + 999) / 1000;
      // 1500 microseconds become (1500 + 999) / 1000 = 2 ms, while zero or less only checks and
      // returns at once. The cap keeps the value from turning negative in the cast, which poll
      // would take as an endless wait.
      int result = poll(descriptors, 2, static_cast<int>(millis > 0x7fffffff ? 0x7fffffff : millis));
      if (result < 0) {
         return errno;
      }
      // A pending socket error also counts as readable, so that the following ReceiveFrom collects
      // it instead of poll reporting it again and again.
      firstReadable = first >= 0 && (descriptors[0].revents & (POLLIN | POLLERR)) != 0;
      secondReadable = second >= 0 && (descriptors[1].revents & (POLLIN | POLLERR)) != 0;
      return 0;
   }

   int ReceiveFrom(int descriptor, void* data, size_t capacity, size_t& received, sockaddr_storage& from,
                   socklen_t& fromLength) override
   {
      // recvfrom reads this as the room available and overwrites it with the real address length,
      // so it is reset for each call.
      fromLength = sizeof(from);
      ssize_t count = recvfrom(descriptor, data, capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (count < 0) {
         received = 0;
         return errno;
      }
      // Zero with a result of 0 is a genuine empty datagram; a failure also stores zero, so
      // callers must look at the returned error.
      received = static_cast<size_t>(count);
      return 0;
   }

   void Close(int descriptor) override { close(descriptor); }

   // Through the process clock, so the wait follows a test's clock too.
   void Pause(int64_t micros) override
   {
      int64_t deadline = GetYoxClock()->GetMonotonicTimeMicros() + micros;
      pauseWaitable_->Lock();
      // The deadline is fixed once and the clock read again after each wait, so an early wake-up
      // only leads to another wait for the rest: woken 2000 into a pause of 5000, it waits 3000
      // more. Zero or negative micros never wait.
      for (int64_t now = GetYoxClock()->GetMonotonicTimeMicros(); now < deadline;
           now = GetYoxClock()->GetMonotonicTimeMicros()) {
         GetYoxClock()->TimedWait(pauseWaitable_.Get(), deadline - now);
      }
      pauseWaitable_->Unlock();
   }

private:
   Lattix::Ref<Lattix::System::WaitableObjectImpl> pauseWaitable_{new Lattix::System::WaitableObjectImpl};
};

} // namespace

std::unique_ptr<ElectionDatagram> CreateElectionDatagram()
{
   return std::unique_ptr<ElectionDatagram>(new ElectionDatagramImpl);
}

} // namespace Cluster
} // namespace Ivex
