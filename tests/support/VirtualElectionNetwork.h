#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionDatagram.h"
#include "agent/cluster/election/ElectionMsg.h"
#include "tests/support/TestClock.h"

namespace OvoTest {

// Election sockets of several hosts on one in-memory network in the test
// clock's time. The clock moves only when every host waits to read, and then
// to the earliest of their deadlines, the next scripted event and the limit
// the test set with RunUntil: the hosts run as in a discrete-event simulation.
class VirtualElectionNetwork {
public:
   struct Sent {
      int64_t time = 0;
      std::string from;
      std::string to;
      Ivex::Cluster::ElectionMsg message;
   };

   explicit VirtualElectionNetwork(TestClock* clock) : clock_(clock), limit_(clock->GetMonotonicTimeMicros()) {}

   ~VirtualElectionNetwork() { Shutdown(); }

   // The sockets of the host at address (IPv4). The host counts as busy until
   // its first wait.
   std::unique_ptr<Ivex::Cluster::ElectionDatagram> Attach(const std::string& address)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return std::unique_ptr<Ivex::Cluster::ElectionDatagram>(new Endpoint(this, address));
   }

   // Runs at the time, on the simulation, with the network's lock held:
   // scripted peers deliver through DeliverLocked.
   void At(int64_t time, std::function<void(VirtualElectionNetwork&)> event)
   {
      std::lock_guard<std::mutex> guard(lock_);
      events_.emplace(std::make_pair(time, nextEvent_++), std::move(event));
      changed_.notify_all();
   }

   // A datagram from an address with no host behind it (a stranger may send
   // one in the name of an address that is cut off).
   void DeliverLocked(const std::string& from, const std::string& to, const std::vector<uint8_t>& bytes)
   {
      if (cut_.count(to) != 0) {
         return;
      }
      for (Endpoint* endpoint : endpoints_) {
         if (endpoint->address_ == to && endpoint->receiving_ >= 0) {
            endpoint->inbox_.push_back(Datagram{from, bytes});
            endpoint->waiting_ = false;
            changed_.notify_all();
            return;
         }
      }
   }

   // Lets the clock run to time and waits until every host waits there.
   bool RunUntil(int64_t time)
   {
      std::unique_lock<std::mutex> guard(lock_);
      limit_ = time;
      changed_.notify_all();
      return changed_.wait_for(guard, std::chrono::seconds(60), [&]() {
         return clock_->GetMonotonicTimeMicros() >= limit_ && AllWaitingLocked() && !RunnableLocked();
      });
   }

   // Lets the clock run to time without waiting: for hosts that are about to
   // wait elsewhere than on the network.
   void AllowUntil(int64_t time)
   {
      std::lock_guard<std::mutex> guard(lock_);
      limit_ = time;
      changed_.notify_all();
   }

   // From now on nothing reaches the address, and nothing its host sends
   // leaves; its host goes on alone. With the network's lock held.
   void CutLocked(const std::string& address) { cut_.insert(address); }

   // Every wait returns at once with nothing read; the clock stops.
   void Shutdown()
   {
      std::lock_guard<std::mutex> guard(lock_);
      shutdown_ = true;
      changed_.notify_all();
   }

   std::vector<Sent> SentMessages()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return sent_;
   }

   static std::vector<uint8_t> Bytes(const Ivex::Cluster::ElectionMsg& message)
   {
      uint8_t bytes[Ivex::Cluster::kElectionMsgSize];
      Ivex::Cluster::EncodeElectionMsg(message, bytes);
      return std::vector<uint8_t>(bytes, bytes + sizeof(bytes));
   }

private:
   struct Datagram {
      std::string from;
      std::vector<uint8_t> bytes;
   };

   class Endpoint : public Ivex::Cluster::ElectionDatagram {
   public:
      Endpoint(VirtualElectionNetwork* network, const std::string& address) : network_(network), address_(address)
      {
         network_->endpoints_.insert(this);
      }
      ~Endpoint() override
      {
         std::lock_guard<std::mutex> guard(network_->lock_);
         network_->endpoints_.erase(this);
         network_->changed_.notify_all();
      }

      int Create(int family, int& descriptor) override
      {
         if (family != AF_INET) {
            return EAFNOSUPPORT;
         }
         std::lock_guard<std::mutex> guard(network_->lock_);
         descriptor = nextDescriptor_++;
         return 0;
      }
      int GetInterfaceIndex(int, const std::string&, int& index) override
      {
         index = 1;
         return 0;
      }
      int SetPacketInterface(int, int) override { return 0; }
      int BindToInterface(int, const std::string&) override { return 0; }
      int SetReuseAddress(int) override { return 0; }
      int Bind(int descriptor, const sockaddr*, socklen_t) override
      {
         std::lock_guard<std::mutex> guard(network_->lock_);
         receiving_ = descriptor;
         return 0;
      }
      int SetNonBlocking(int) override { return 0; }
      int GetSendBufferSize(int, int& size) override
      {
         size = 65536;
         return 0;
      }
      int SetSendBufferSize(int, int) override { return 0; }
      int SendTo(int, const void* data, size_t length, const sockaddr* to, socklen_t) override
      {
         char text[INET_ADDRSTRLEN] = {};
         inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(to)->sin_addr, text, sizeof(text));
         std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
         std::lock_guard<std::mutex> guard(network_->lock_);
         if (length == Ivex::Cluster::kElectionMsgSize) {
            uint8_t fixed[Ivex::Cluster::kElectionMsgSize];
            std::memcpy(fixed, data, length);
            network_->sent_.push_back(
               Sent{network_->clock_->GetMonotonicTimeMicros(), address_, text, Ivex::Cluster::DecodeElectionMsg(fixed)});
         }
         if (network_->cut_.count(address_) == 0) {
            network_->DeliverLocked(address_, text, bytes);
         }
         return 0;
      }
      int WaitReadable(int first, int, int64_t timeoutMicros, bool& firstReadable, bool& secondReadable) override
      {
         std::unique_lock<std::mutex> guard(network_->lock_);
         secondReadable = false;
         deadline_ = network_->clock_->GetMonotonicTimeMicros() + timeoutMicros;
         waiting_ = inbox_.empty();
         while (waiting_ && !network_->shutdown_) {
            if (!network_->StepLocked()) {
               network_->changed_.wait(guard);
            }
         }
         waiting_ = false;
         firstReadable = first == receiving_ && !inbox_.empty();
         network_->changed_.notify_all();
         return 0;
      }
      int ReceiveFrom(int, void* data, size_t capacity, size_t& received, sockaddr_storage& from,
                      socklen_t& fromLength) override
      {
         std::lock_guard<std::mutex> guard(network_->lock_);
         if (inbox_.empty()) {
            return EAGAIN;
         }
         Datagram datagram = inbox_.front();
         inbox_.pop_front();
         received = std::min(capacity, datagram.bytes.size());
         std::memcpy(data, datagram.bytes.data(), received);
         std::memset(&from, 0, sizeof(from));
         auto* inet = reinterpret_cast<sockaddr_in*>(&from);
         inet->sin_family = AF_INET;
         inet->sin_port = htons(8182);
         inet_pton(AF_INET, datagram.from.c_str(), &inet->sin_addr);
         fromLength = sizeof(sockaddr_in);
         return 0;
      }
      void Close(int descriptor) override
      {
         std::lock_guard<std::mutex> guard(network_->lock_);
         if (descriptor == receiving_) {
            receiving_ = -1;
            inbox_.clear();
         }
      }
      void Pause(int64_t) override {}

   private:
      friend class VirtualElectionNetwork;
      VirtualElectionNetwork* network_;
      const std::string address_;
      int receiving_ = -1;
      int nextDescriptor_ = 100;
      bool waiting_ = false;
      int64_t deadline_ = 0;
      std::deque<Datagram> inbox_;
   };

   bool AllWaitingLocked() const
   {
      for (const Endpoint* endpoint : endpoints_) {
         if (!endpoint->waiting_) {
            return false;
         }
      }
      return true;
   }

   // A host whose wait is over but that has not yet noticed.
   bool RunnableLocked() const
   {
      int64_t now = clock_->GetMonotonicTimeMicros();
      for (const Endpoint* endpoint : endpoints_) {
         if (endpoint->waiting_ && endpoint->deadline_ <= now) {
            return true;
         }
      }
      return !events_.empty() && events_.begin()->first.first <= now;
   }

   // With every host waiting: runs what is due, else moves the clock to the
   // next time something happens. False when nothing could be done.
   bool StepLocked()
   {
      if (!AllWaitingLocked()) {
         return false;
      }
      int64_t now = clock_->GetMonotonicTimeMicros();
      bool acted = false;
      while (!events_.empty() && events_.begin()->first.first <= now) {
         auto event = events_.begin()->second;
         events_.erase(events_.begin());
         event(*this);
         acted = true;
      }
      for (Endpoint* endpoint : endpoints_) {
         if (endpoint->waiting_ && endpoint->deadline_ <= now) {
            endpoint->waiting_ = false;
            acted = true;
         }
      }
      if (acted) {
         changed_.notify_all();
         return true;
      }
      int64_t next = limit_;
      for (const Endpoint* endpoint : endpoints_) {
         next = std::min(next, endpoint->deadline_);
      }
      if (!events_.empty()) {
         next = std::min(next, events_.begin()->first.first);
      }
      if (next <= now) {
         // At the limit: the test is told.
         changed_.notify_all();
         return false;
      }
      clock_->Advance(next - now);
      changed_.notify_all();
      return true;
   }

   TestClock* clock_;
   std::mutex lock_;
   std::condition_variable changed_;
   std::set<Endpoint*> endpoints_;
   std::map<std::pair<int64_t, int64_t>, std::function<void(VirtualElectionNetwork&)>> events_;
   int64_t nextEvent_ = 0;
   int64_t limit_;
   bool shutdown_ = false;
   std::vector<Sent> sent_;
   std::set<std::string> cut_;
};

} // namespace OvoTest
