#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionDatagram.h"
#include "tests/support/TestClock.h"

namespace OvoTest {

// The election's sockets over an in-memory network in the test clock's time:
// datagrams are handed in by the test and what is sent is recorded. A wait with
// nothing to read moves the clock to its end.
class FakeElectionDatagram : public Ivex::Cluster::ElectionDatagram {
public:
   struct Datagram {
      std::vector<uint8_t> bytes;
      sockaddr_storage from = {};
      socklen_t fromLength = 0;
   };
   struct Socket {
      int family = 0;
      std::string interfaceName;
      int interfaceIndex = 0;
      bool bound = false;
      uint16_t boundPort = 0;
      bool nonBlocking = false;
      int sendBufferSize = 212992;
      std::deque<Datagram> inbox;
   };
   struct Sent {
      int descriptor = 0;
      std::vector<uint8_t> bytes;
      std::string to;
      uint16_t port = 0;
   };

   explicit FakeElectionDatagram(TestClock* clock) : clock_(clock) {}

   // Error numbers the next calls of an operation answer ("Create4",
   // "Create6", "BindToInterface", "GetInterfaceIndex", "Bind", "SendTo", ...);
   // each entry answers once.
   std::map<std::string, std::deque<int>> failures;
   // Interfaces GetInterfaceIndex and BindToInterface know; like a kernel that
   // cuts names short, the last also answers to a name over 15 bytes.
   std::map<std::string, int> interfaces = {{"lo", 1}, {"vnic0", 2}, {"vnic1", 3}, {"vnic0-far-too-long", 2}};
   std::map<int, Socket> open;
   std::vector<int> closed;
   std::vector<Sent> sent;
   std::vector<int64_t> pauses;

   static sockaddr_storage Address(const std::string& text, uint16_t port, socklen_t& length)
   {
      sockaddr_storage address;
      std::memset(&address, 0, sizeof(address));
      auto* inet = reinterpret_cast<sockaddr_in*>(&address);
      auto* inet6 = reinterpret_cast<sockaddr_in6*>(&address);
      if (inet_pton(AF_INET, text.c_str(), &inet->sin_addr) == 1) {
         inet->sin_family = AF_INET;
         inet->sin_port = htons(port);
         length = sizeof(sockaddr_in);
      } else if (inet_pton(AF_INET6, text.c_str(), &inet6->sin6_addr) == 1) {
         inet6->sin6_family = AF_INET6;
         inet6->sin6_port = htons(port);
         length = sizeof(sockaddr_in6);
      }
      return address;
   }

   // Queues a datagram from the address on the receiving socket of its family.
   void Deliver(const std::vector<uint8_t>& bytes, const std::string& from, uint16_t fromPort = 8182)
   {
      Datagram datagram;
      datagram.bytes = bytes;
      datagram.from = Address(from, fromPort, datagram.fromLength);
      for (auto& entry : open) {
         if (entry.second.bound && entry.second.family == datagram.from.ss_family) {
            entry.second.inbox.push_back(datagram);
            return;
         }
      }
   }

   std::vector<Sent> TakeSent()
   {
      std::vector<Sent> taken;
      taken.swap(sent);
      return taken;
   }

   int Create(int family, int& descriptor) override
   {
      int error = Fail(family == AF_INET6 ? "Create6" : "Create4");
      if (error != 0) {
         descriptor = -1;
         return error;
      }
      descriptor = nextDescriptor_++;
      open[descriptor].family = family;
      return 0;
   }
   int GetInterfaceIndex(int descriptor, const std::string& interfaceName, int& index) override
   {
      int error = Fail("GetInterfaceIndex");
      if (error == 0 && interfaces.count(interfaceName) == 0) {
         error = ENODEV;
      }
      if (error == 0) {
         index = interfaces[interfaceName];
         open[descriptor].interfaceName = interfaceName;
      }
      return error;
   }
   int SetPacketInterface(int descriptor, int index) override
   {
      int error = Fail("SetPacketInterface");
      if (error == 0) {
         open[descriptor].interfaceIndex = index;
      }
      return error;
   }
   int BindToInterface(int descriptor, const std::string& interfaceName) override
   {
      int error = Fail("BindToInterface");
      if (error == 0 && interfaces.count(interfaceName) == 0) {
         error = ENODEV;
      }
      if (error == 0) {
         open[descriptor].interfaceName = interfaceName;
      }
      return error;
   }
   int SetReuseAddress(int) override { return Fail("SetReuseAddress"); }
   int Bind(int descriptor, const sockaddr* address, socklen_t) override
   {
      int error = Fail("Bind");
      if (error == 0) {
         open[descriptor].bound = true;
         open[descriptor].boundPort = ntohs(address->sa_family == AF_INET6
                                               ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
      }
      return error;
   }
   int SetNonBlocking(int descriptor) override
   {
      int error = Fail("SetNonBlocking");
      if (error == 0) {
         open[descriptor].nonBlocking = true;
      }
      return error;
   }
   int GetSendBufferSize(int descriptor, int& size) override
   {
      size = open[descriptor].sendBufferSize;
      return Fail("GetSendBufferSize");
   }
   int SetSendBufferSize(int descriptor, int size) override
   {
      int error = Fail("SetSendBufferSize");
      if (error == 0) {
         // As the kernel does, the size read back is doubled.
         open[descriptor].sendBufferSize = 2 * size;
      }
      return error;
   }
   int SendTo(int descriptor, const void* data, size_t length, const sockaddr* to, socklen_t) override
   {
      int error = Fail("SendTo");
      if (error != 0) {
         return error;
      }
      Sent record;
      record.descriptor = descriptor;
      record.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
      char text[INET6_ADDRSTRLEN] = {};
      if (to->sa_family == AF_INET6) {
         auto* inet6 = reinterpret_cast<const sockaddr_in6*>(to);
         inet_ntop(AF_INET6, &inet6->sin6_addr, text, sizeof(text));
         record.port = ntohs(inet6->sin6_port);
      } else {
         auto* inet = reinterpret_cast<const sockaddr_in*>(to);
         inet_ntop(AF_INET, &inet->sin_addr, text, sizeof(text));
         record.port = ntohs(inet->sin_port);
      }
      record.to = text;
      sent.push_back(record);
      return 0;
   }
   int WaitReadable(int first, int second, int64_t timeoutMicros, bool& firstReadable, bool& secondReadable) override
   {
      int error = Fail("WaitReadable");
      if (error != 0) {
         return error;
      }
      firstReadable = first >= 0 && !open[first].inbox.empty();
      secondReadable = second >= 0 && !open[second].inbox.empty();
      if (!firstReadable && !secondReadable) {
         clock_->Advance(timeoutMicros);
      }
      return 0;
   }
   int ReceiveFrom(int descriptor, void* data, size_t capacity, size_t& received, sockaddr_storage& from,
                   socklen_t& fromLength) override
   {
      auto& inbox = open[descriptor].inbox;
      if (inbox.empty()) {
         return EAGAIN;
      }
      Datagram datagram = inbox.front();
      inbox.pop_front();
      received = datagram.bytes.size() < capacity ? datagram.bytes.size() : capacity;
      if (received > 0) {
         std::memcpy(data, datagram.bytes.data(), received);
      }
      from = datagram.from;
      fromLength = datagram.fromLength;
      return 0;
   }
   void Close(int descriptor) override
   {
      open.erase(descriptor);
      closed.push_back(descriptor);
   }
   void Pause(int64_t micros) override
   {
      pauses.push_back(micros);
      clock_->Advance(micros);
   }

private:
   int Fail(const std::string& operation)
   {
      auto found = failures.find(operation);
      if (found == failures.end() || found->second.empty()) {
         return 0;
      }
      int error = found->second.front();
      found->second.pop_front();
      return error;
   }

   TestClock* clock_;
   int nextDescriptor_ = 100;
};

} // namespace OvoTest
