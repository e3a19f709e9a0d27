#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cluster/HostAddrInfo.h"
#include "common/YoxMutex.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Cluster {

class HostPinger;

// The agent's ICMP echo service: raw sockets shared by every pinger, one timer
// for all ping cycles, and the readers that hand each echo reply to the pinger
// that asked for it.
class ClusterPing : public Lattix::ObjectImpl {
public:
   // Called on an I/O thread, outside the service's mutex, once per matching
   // echo reply: the pinger, the name and address text the reply carries and
   // the request's send time (monotonic microseconds).
   using ReplyHandler = std::function<void(HostPinger* pinger, const std::string& name,
                                           const std::string& address, int64_t sendTime)>;

   // Builds the service over the zuknic names (empty: "ovo.bindToZuknic"),
   // opens its sockets and makes it the process-wide instance. Throws
   // Lattix::IOException when no IPv4 socket could be made.
   static void Create(const std::vector<std::string>& zuknics, Lattix::Ref<ClusterPing>& out);
   // The process-wide instance, empty before the first Create.
   static Lattix::Ref<ClusterPing> GetInstance();

   // Removes the pinger the reference held, then stores a new, stopped one.
   void CreatePinger(const std::vector<Lattix::Ref<HostAddrInfo>>& addresses, const std::string& name,
                     const ReplyHandler& replyHandler, Lattix::Ref<HostPinger>& pinger);
   // Starts the pinger, or changes the interval of a running one. An IPv6
   // address without an IPv6 socket throws Lattix::NotSupportedException.
   void Start(HostPinger* pinger, uint32_t intervalMicros);
   // Stops a running pinger; a stopped one is left alone.
   void RemovePinger(HostPinger* pinger);
   void DumpState(Lattix::Writer* writer, const std::string& indent);

   // The read path, reached from the socket callbacks: one datagram each.
   void HandleIpv4Datagram(const uint8_t* datagram, size_t length);
   void HandleIpv6Datagram(const uint8_t* datagram, size_t length);

   // The logger of every line but one (the cluster manager's "Cluster").
   static Lattix::Service::Logger* GetLogger();
   const std::vector<int>& GetIpv4Sockets() const { return ipv4Sockets; }
   const std::vector<int>& GetIpv6Sockets() const { return ipv6Sockets; }
   bool IsIpv6ChecksumByKernel() const { return ipv6ChecksumByKernel; }

private:
   ClusterPing();
   ~ClusterPing() override = default;

   void InitSockets(std::vector<std::string> zuknics);
   int CreateIpv4Socket(const std::string& zuknic);
   int CreateIpv6Socket(const std::string& zuknic);
   void ApplyInterval(HostPinger* pinger, uint32_t intervalMicros, int64_t now);
   void ArmTimerFor(HostPinger* pinger, int64_t now);
   void ScheduleTimer(int64_t now);
   void OnTimer(Lattix::System::ScheduledItem* item);
   void ArmPendingReads();
   void ArmRead(bool ipv6, int socket);
   void ReadCallback(bool ipv6, int socket);
   void SendPingCycle(HostPinger* pinger);
   void SendTo(bool ipv6, const std::vector<uint8_t>& message, const HostAddrInfo& address);
   void HandleData(const uint8_t* data, size_t length);

   Lattix::Ref<YoxMutex> mutex;
   std::unordered_map<int32_t, Lattix::Ref<HostPinger>> activePingers;
   std::vector<int> ipv4Sockets;
   std::vector<int> ipv6Sockets;
   bool ipv6ChecksumByKernel = true;
   int32_t ipv4Pending = 0;
   int32_t ipv6Pending = 0;
   int32_t nextId = 1;
   int64_t nextTimerTime = 0;
   Lattix::Ref<Lattix::System::ScheduledItem> timer;
   std::map<int, Lattix::Ref<Lattix::System::ScheduledItem>> ipv4ReadCallbacks;
   std::map<int, Lattix::Ref<Lattix::System::ScheduledItem>> ipv6ReadCallbacks;

   int64_t minPingTimerTime_ = 1000000;
};

// One set of addresses pinged at its own interval, under a name every request
// carries (a slave's host id, "isolationAddress", a monitor's name).
class HostPinger : public Lattix::ObjectImpl {
public:
   void Start(uint32_t intervalMicros);
   void Remove();

   const std::string& GetName() const { return name; }
   int32_t GetId() const { return id; }
   bool IsRunning() const { return running; }
   const std::vector<Lattix::Ref<HostAddrInfo>>& GetAddresses() const { return addresses; }

private:
   friend class ClusterPing;
   HostPinger() = default;
   ~HostPinger() override = default;

   Lattix::Ref<ClusterPing> service;
   std::vector<Lattix::Ref<HostAddrInfo>> addresses;
   bool running = false;
   std::string name;
   uint32_t interval = 0;
   ClusterPing::ReplyHandler replyHandler;
   int64_t lastPingTime = 0;
   int64_t nextPingTime = 0;
   std::atomic<uint32_t> sequence{0};
   int32_t ipv4Count = 0;
   int32_t ipv6Count = 0;
   int64_t startTime = 0;
   int32_t id = 0;
};

} // namespace Cluster
} // namespace Ivex
