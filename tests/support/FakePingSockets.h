#pragma once

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ping/PingSockets.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"

namespace OvoTest {

// The ping service's system calls recorded instead of made: every request it
// sends is kept, and a test hands datagrams back to an armed socket on its own
// thread. Installed for its lifetime.
class FakePingSockets : public Ivex::Cluster::PingSockets {
public:
   struct Option {
      int socket;
      int level;
      int name;
      std::string value;
   };
   struct Sent {
      int socket;
      int family;
      std::vector<uint8_t> message;
   };

   // What the fake refuses, set before the service is created.
   bool failIpv4Open = false;
   bool failIpv6Open = false;
   bool refuseIpv6Checksum = false;
   std::map<std::string, int> interfaces;

   FakePingSockets() { Ivex::Cluster::SetPingSockets(this); }
   ~FakePingSockets() { Ivex::Cluster::SetPingSockets(nullptr); }
   FakePingSockets(const FakePingSockets&) = delete;
   FakePingSockets& operator=(const FakePingSockets&) = delete;

   int Open(int family, int) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      if ((family == AF_INET && failIpv4Open) || (family == AF_INET6 && failIpv6Open)) {
         errno = EPERM;
         return -1;
      }
      int socket = nextSocket_++;
      families_[socket] = family;
      return socket;
   }

   int SetOption(int socket, int level, int name, const void* value, socklen_t length) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      options_.push_back(Option{socket, level, name, std::string(static_cast<const char*>(value), length)});
      if (refuseIpv6Checksum && level == IPPROTO_IPV6 && name == IPV6_CHECKSUM) {
         errno = EINVAL;
         return -1;
      }
      return 0;
   }

   int GetInterfaceIndex(const std::string& name) override
   {
      auto found = interfaces.find(name);
      if (found == interfaces.end()) {
         errno = ENODEV;
         return -1;
      }
      return found->second;
   }

   int SetNonBlocking(int) override { return 0; }

   ssize_t SendTo(int socket, const void* data, size_t length, const sockaddr* to, socklen_t) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      sent_.push_back(Sent{socket, to->sa_family, std::vector<uint8_t>(bytes, bytes + length)});
      return static_cast<ssize_t>(length);
   }

   ssize_t Receive(int socket, void* buffer, size_t length) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::deque<std::vector<uint8_t>>& queue = incoming_[socket];
      if (queue.empty()) {
         errno = EAGAIN;
         return -1;
      }
      std::vector<uint8_t> datagram = queue.front();
      queue.pop_front();
      size_t copied = std::min(length, datagram.size());
      std::memcpy(buffer, datagram.data(), copied);
      return static_cast<ssize_t>(copied);
   }

   void ArmRead(int socket, const std::function<void()>& callback,
                Lattix::Ref<Lattix::System::ScheduledItem>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      armed_[socket] = callback;
      ++armCount_[socket];
      out = new Item;
   }

   void Close(int socket) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      closed_.insert(socket);
   }

   // Queues the datagram and, when the socket has a read armed, runs it here.
   // False when nothing was armed (the datagram stays queued).
   bool Deliver(int socket, const std::vector<uint8_t>& datagram)
   {
      std::function<void()> callback;
      {
         std::lock_guard<std::mutex> guard(lock_);
         incoming_[socket].push_back(datagram);
         auto found = armed_.find(socket);
         if (found == armed_.end()) {
            return false;
         }
         callback = found->second;
         armed_.erase(found);
      }
      callback();
      return true;
   }

   bool IsArmed(int socket)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return armed_.count(socket) != 0;
   }

   int ArmCount(int socket)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return armCount_[socket];
   }

   std::vector<Sent> TakeSent()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<Sent> taken;
      taken.swap(sent_);
      return taken;
   }

   std::vector<Option> Options()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return options_;
   }

   int FamilyOf(int socket)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return families_[socket];
   }

   // The echo reply a peer's kernel makes of an IPv4 request: a 20-byte IP
   // header, type 0, the rest unchanged.
   static std::vector<uint8_t> Ipv4ReplyTo(const std::vector<uint8_t>& request)
   {
      std::vector<uint8_t> reply(20 + request.size(), 0);
      reply[0] = 0x45;
      for (size_t i = 0; i < request.size(); ++i) {
         reply[20 + i] = request[i];
      }
      reply[20] = 0;
      return reply;
   }

   // An IPv6 echo reply as the socket delivers it, without IP header.
   static std::vector<uint8_t> Ipv6ReplyTo(const std::vector<uint8_t>& request)
   {
      std::vector<uint8_t> reply = request;
      reply[0] = 129;
      return reply;
   }

private:
   class Item : public Lattix::System::ScheduledItemMixin, public Lattix::ObjectImpl {
   public:
      bool Cancel() override { return false; }
   };

   std::mutex lock_;
   int nextSocket_ = 100;
   std::map<int, int> families_;
   std::vector<Option> options_;
   std::vector<Sent> sent_;
   std::map<int, std::deque<std::vector<uint8_t>>> incoming_;
   std::map<int, std::function<void()>> armed_;
   std::map<int, int> armCount_;
   std::set<int> closed_;
};

} // namespace OvoTest
