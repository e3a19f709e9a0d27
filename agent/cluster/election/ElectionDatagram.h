#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ivex {
namespace Cluster {

// One of this host's addresses, the interface it is configured on and whether
// that interface is up.
struct ElectionLocalAddress {
   sockaddr_storage addr = {};
   std::string interfaceName;
   bool up = false;
};

// The system calls under the election's sockets. Each operation answers 0 or
// the error number; tests put an in-memory network behind it.
class ElectionDatagram {
public:
   virtual ~ElectionDatagram() = default;

   // A UDP socket of the family (AF_INET or AF_INET6).
   virtual int Create(int family, int& descriptor) = 0;
   // The interface index of a name (the interface-index request).
   virtual int GetInterfaceIndex(int descriptor, const std::string& interfaceName, int& index) = 0;
   // IPv6: datagrams leave through the interface of the index.
   virtual int SetPacketInterface(int descriptor, int index) = 0;
   // IPv4: the socket is bound to the named interface.
   virtual int BindToInterface(int descriptor, const std::string& interfaceName) = 0;
   virtual int SetReuseAddress(int descriptor) = 0;
   virtual int Bind(int descriptor, const sockaddr* address, socklen_t length) = 0;
   virtual int SetNonBlocking(int descriptor) = 0;
   virtual int GetSendBufferSize(int descriptor, int& size) = 0;
   virtual int SetSendBufferSize(int descriptor, int size) = 0;
   virtual int SendTo(int descriptor, const void* data, size_t length, const sockaddr* to, socklen_t toLength) = 0;
   // The address the system would send from to the destination; ENOSYS where
   // the sockets cannot tell, and then nothing is sent from another.
   virtual int RouteSource(const sockaddr*, socklen_t, sockaddr_storage&) { return ENOSYS; }
   // This host's addresses; ENOSYS where the sockets cannot tell, and then the
   // system's choice of source stands.
   virtual int GetLocalAddresses(std::vector<ElectionLocalAddress>&) { return ENOSYS; }
   // SendTo from the source address, one of this host's own.
   virtual int SendFrom(int descriptor, const void* data, size_t length, const sockaddr* to, socklen_t toLength,
                        const sockaddr_storage&)
   {
      return SendTo(descriptor, data, length, to, toLength);
   }
   // Waits at most timeoutMicros until one of the descriptors (-1: none) is
   // readable.
   virtual int WaitReadable(int first, int second, int64_t timeoutMicros, bool& firstReadable,
                            bool& secondReadable) = 0;
   // One datagram, cut to capacity; received is the number of bytes stored.
   virtual int ReceiveFrom(int descriptor, void* data, size_t capacity, size_t& received, sockaddr_storage& from,
                           socklen_t& fromLength) = 0;
   virtual void Close(int descriptor) = 0;
   // Between two attempts to bind the port.
   virtual void Pause(int64_t micros) = 0;
};

// The kernel's sockets.
std::unique_ptr<ElectionDatagram> CreateElectionDatagram();

} // namespace Cluster
} // namespace Ivex
