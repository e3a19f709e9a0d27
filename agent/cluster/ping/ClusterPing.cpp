#include "agent/cluster/ping/ClusterPing.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/election/ElectionLog.h"
#include "agent/cluster/ping/ClusterPingData.h"
#include "agent/cluster/ping/PingSockets.h"
#include "agent/common/OvoConfigStore.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Cluster {
namespace {

using Lattix::Service::Logger;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

constexpr size_t kReadBufferSize = 1000;
constexpr size_t kMaxZuknicLength = 16;

template <typename... Arguments>
void Log(Logger* logger, int32_t level, const char* format, const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

void Log(Logger* logger, int32_t level, const char* format)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format);
   }
}

std::string ErrorText(int error)
{
   char buffer[256];
   return strerror_r(error, buffer, sizeof(buffer));
}

int64_t Now()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

std::vector<std::string> SplitAtCommas(const std::string& text)
{
   std::vector<std::string> names;
   size_t start = 0;
   while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) {
         comma = text.size();
      }
      if (comma > start) {
         names.push_back(text.substr(start, comma - start));
      }
      start = comma + 1;
   }
   return names;
}

class ScopedLock {
public:
   explicit ScopedLock(YoxMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
   ~ScopedLock() { mutex_->Unlock(); }
   ScopedLock(const ScopedLock&) = delete;
   ScopedLock& operator=(const ScopedLock&) = delete;

private:
   YoxMutex* mutex_;
};

std::mutex& InstanceLock()
{
   static std::mutex* lock = new std::mutex;
   return *lock;
}

Lattix::Ref<ClusterPing>& Instance()
{
   static Lattix::Ref<ClusterPing>* instance = new Lattix::Ref<ClusterPing>;
   return *instance;
}

} // namespace

ClusterPing::ClusterPing()
   : mutex(new YoxMutex("ClusterPing", 1))
{
}

void ClusterPing::Create(const std::vector<std::string>& zuknics, Lattix::Ref<ClusterPing>& out)
{
   Lattix::Ref<ClusterPing> service(new ClusterPing);
   service->minPingTimerTime_ = YoxConfig::GetLong(1000000, "ovo.minPingTimerTimeUS");
   service->InitSockets(zuknics);
   {
      std::lock_guard<std::mutex> guard(InstanceLock());
      Instance() = service;
   }
   out = service;
}

Lattix::Service::Logger* ClusterPing::GetLogger()
{
   return GetClusterLogger();
}

Lattix::Ref<ClusterPing> ClusterPing::GetInstance()
{
   std::lock_guard<std::mutex> guard(InstanceLock());
   return Instance();
}

void ClusterPing::InitSockets(std::vector<std::string> zuknics)
{
   ipv6ChecksumByKernel = true;
   if (zuknics.empty()) {
      zuknics = SplitAtCommas(OvoConfigStore::GetInstance()->GetStringSetting("", "ovo.bindToZuknic"));
   }

   int socket = CreateIpv4Socket("");
   Log(GetClusterLogger(), LOG_VERBOSE, "Created IPv4 ICMP ping socket:%1.", socket);
   if (socket >= 0) {
      ipv4Sockets.push_back(socket);
   }
   socket = CreateIpv6Socket("");
   Log(GetClusterLogger(), LOG_VERBOSE, "Created IPv6 ICMP ping socket:%1.", socket);
   if (socket >= 0) {
      ipv6Sockets.push_back(socket);
   }

   for (const std::string& zuknic : zuknics) {
      socket = CreateIpv4Socket(zuknic);
      Log(GetClusterLogger(), LOG_VERBOSE, "Created IPv4 ICMP ping socket:%1 from zuknic:%2", socket, zuknic);
      if (socket >= 0) {
         ipv4Sockets.push_back(socket);
      }
      socket = CreateIpv6Socket(zuknic);
      Log(GetClusterLogger(), LOG_VERBOSE, "Created IPv6 ICMP ping socket:%1 from zuknic:%2", socket, zuknic);
      if (socket >= 0) {
         ipv6Sockets.push_back(socket);
      }
   }

   if (ipv4Sockets.empty()) {
      throw Lattix::IOException("IO error");
   }
   if (ipv6Sockets.empty()) {
      ipv6ChecksumByKernel = false;
   }
}

int ClusterPing::CreateIpv4Socket(const std::string& zuknic)
{
   PingSockets* sockets = GetPingSockets();
   Log(GetClusterLogger(), LOG_TRIVIA, "Creating ipv4 icmp ping socket.");
   int socket = sockets->Open(AF_INET, IPPROTO_ICMP);
   if (socket < 0) {
      Log(GetClusterLogger(), LOG_ERROR, "Failed to create ipv4 icmp ping socket");
      return -1;
   }
   if (!zuknic.empty() && zuknic.size() <= kMaxZuknicLength) {
      // This kernel binds to an interface with SO_BINDTODEVICE.
      if (sockets->SetOption(socket, SOL_SOCKET, SO_BINDTODEVICE, zuknic.c_str(),
                             static_cast<socklen_t>(zuknic.size() + 1)) < 0) {
         Log(GetClusterLogger(), LOG_WARNING, "QZ_SOCKET_SO_BINDTOZUK: %1", ErrorText(errno));
      }
   }
   if (sockets->SetNonBlocking(socket) < 0) {
      Log(GetClusterLogger(), LOG_ERROR, "fcntl(O_NONBLOCK) on ipv4 ping socket: %1", ErrorText(errno));
      sockets->Close(socket);
      return -1;
   }
   return socket;
}

int ClusterPing::CreateIpv6Socket(const std::string& zuknic)
{
   PingSockets* sockets = GetPingSockets();
   Log(GetClusterLogger(), LOG_TRIVIA, "Creating ipv6 icmp ping socket.");
   int socket = sockets->Open(AF_INET6, IPPROTO_ICMPV6);
   if (socket < 0) {
      Log(GetClusterLogger(), LOG_WARNING, "Failed to create ipv6 icmp ping socket");
      return -1;
   }
   if (!zuknic.empty() && zuknic.size() <= kMaxZuknicLength) {
      int index = sockets->GetInterfaceIndex(zuknic);
      if (index < 0) {
         Log(GetElectionLogger(), LOG_WARNING, "Unknown Interface: %1", zuknic);
      } else {
         in6_pktinfo info;
         std::memset(&info, 0, sizeof(info));
         info.ipi6_addr = in6addr_any;
         info.ipi6_ifindex = static_cast<unsigned int>(index);
         if (sockets->SetOption(socket, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info)) < 0) {
            Log(GetClusterLogger(), LOG_WARNING, "IPV6_PKTINFO: %1", ErrorText(errno));
         }
      }
   }
   if (sockets->SetNonBlocking(socket) < 0) {
      Log(GetClusterLogger(), LOG_WARNING, "fcntl(O_NONBLOCK) on ipv6 ping socket: %1", ErrorText(errno));
      sockets->Close(socket);
      return -1;
   }
   int offset = static_cast<int>(ClusterPingWire::kChecksumOffset);
   if (sockets->SetOption(socket, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof(offset)) < 0) {
      Log(GetClusterLogger(), LOG_WARNING, "setsockopt() IPV6_CHECKSUM failed");
      ipv6ChecksumByKernel = false;
   }
   return socket;
}

void ClusterPing::CreatePinger(const std::vector<Lattix::Ref<HostAddrInfo>>& addresses, const std::string& name,
                               const ReplyHandler& replyHandler, Lattix::Ref<HostPinger>& pinger)
{
   if (pinger.Get() != nullptr) {
      pinger->Remove();
   }
   Lattix::Ref<HostPinger> created(new HostPinger);
   created->service = this;
   created->addresses = addresses;
   created->name = name;
   created->replyHandler = replyHandler;
   {
      ScopedLock hold(mutex.Get());
      created->id = nextId++;
   }
   pinger = created;
}

void ClusterPing::Start(HostPinger* pinger, uint32_t intervalMicros)
{
   ScopedLock hold(mutex.Get());
   int64_t now = Now();
   ApplyInterval(pinger, intervalMicros, now);
   if (pinger->running) {
      ArmTimerFor(pinger, now);
      return;
   }

   LATTIX_ASSERT(activePingers.find(pinger->id) == activePingers.end());
   int32_t ipv4Count = 0;
   int32_t ipv6Count = 0;
   for (const Lattix::Ref<HostAddrInfo>& address : pinger->addresses) {
      if (address->GetFamily() != AF_INET6) {
         ++ipv4Count;
         continue;
      }
      if (ipv6Sockets.empty()) {
         Log(GetClusterLogger(), LOG_WARNING, "ClusterPing::Start: Can't ping ipv6 host %1", pinger->name);
         throw Lattix::NotSupportedException("Not Supported");
      }
      ++ipv6Count;
   }
   ipv4Pending += ipv4Count;
   ipv6Pending += ipv6Count;

   pinger->lastPingTime = now;
   pinger->nextPingTime = now + pinger->interval;
   SendPingCycle(pinger);
   ArmTimerFor(pinger, now);
   ArmPendingReads();

   pinger->ipv4Count = ipv4Count;
   pinger->ipv6Count = ipv6Count;
   pinger->startTime = now;
   pinger->running = true;
   activePingers[pinger->id] = pinger;
   Log(GetClusterLogger(), LOG_TRIVIA, "Pinging %1 at %2 addresses every %3 us (%4 total active pingers)",
       pinger->name, static_cast<uint64_t>(pinger->addresses.size()), pinger->interval,
       static_cast<uint64_t>(activePingers.size()));
}

void ClusterPing::ApplyInterval(HostPinger* pinger, uint32_t intervalMicros, int64_t now)
{
   LATTIX_ASSERT(mutex->IsLockedByCurrentThread());
   uint32_t previous = pinger->interval;
   pinger->interval = intervalMicros;
   if (!pinger->running) {
      return;
   }
   if (intervalMicros >= previous) {
      pinger->nextPingTime += static_cast<int64_t>(intervalMicros - previous);
      return;
   }
   int64_t earlier = static_cast<int64_t>(previous - intervalMicros);
   pinger->nextPingTime = pinger->nextPingTime - earlier < now ? now : pinger->nextPingTime - earlier;
}

void ClusterPing::ArmTimerFor(HostPinger* pinger, int64_t now)
{
   if (timer.Get() == nullptr) {
      nextTimerTime = pinger->nextPingTime;
      ScheduleTimer(now);
      return;
   }
   if (pinger->nextPingTime < nextTimerTime) {
      timer->Cancel();
      nextTimerTime = pinger->nextPingTime;
      ScheduleTimer(now);
   }
}

void ClusterPing::ScheduleTimer(int64_t now)
{
   int64_t delay = 1;
   if (nextTimerTime <= now) {
      Log(GetClusterLogger(), LOG_VERBOSE, "Next ping time was in the past (%1 < %2) - scheduling timer at 1 us",
          nextTimerTime, now);
   } else {
      delay = std::max(nextTimerTime - now, minPingTimerTime_);
   }
   Log(GetClusterLogger(), LOG_TRIVIA, "Scheduling %1 us in the future", delay);
   Lattix::Ref<ClusterPing> self(this);
   GetYoxClock()->ScheduleIoWork([self](Lattix::System::ScheduledItem* item) { self->OnTimer(item); }, delay,
                                 timer);
}

void ClusterPing::OnTimer(Lattix::System::ScheduledItem* item)
{
   std::vector<Lattix::Ref<HostPinger>> due;
   {
      ScopedLock hold(mutex.Get());
      if (item != timer.Get()) {
         Log(GetClusterLogger(), LOG_VERBOSE, "Not the scheduled ping timer");
         return;
      }
      if (activePingers.empty()) {
         Log(GetClusterLogger(), LOG_TRIVIA, "Not rescheduling ping timer");
         timer = nullptr;
         return;
      }
      int64_t now = Now();
      nextTimerTime = std::numeric_limits<int64_t>::max();
      for (auto& entry : activePingers) {
         HostPinger* pinger = entry.second.Get();
         if (pinger->nextPingTime < now + minPingTimerTime_ / 2) {
            pinger->lastPingTime = now;
            pinger->nextPingTime = now + pinger->interval;
            due.push_back(entry.second);
         }
         nextTimerTime = std::min(nextTimerTime, pinger->nextPingTime);
      }
      ScheduleTimer(now);
   }
   for (const Lattix::Ref<HostPinger>& pinger : due) {
      SendPingCycle(pinger.Get());
   }
}

void ClusterPing::ArmPendingReads()
{
   if (ipv4Pending > 0) {
      for (int socket : ipv4Sockets) {
         if (ipv4ReadCallbacks.find(socket) == ipv4ReadCallbacks.end()) {
            ArmRead(false, socket);
         }
      }
   }
   if (ipv6Pending > 0) {
      for (int socket : ipv6Sockets) {
         if (ipv6ReadCallbacks.find(socket) == ipv6ReadCallbacks.end()) {
            ArmRead(true, socket);
         }
      }
   }
}

void ClusterPing::ArmRead(bool ipv6, int socket)
{
   Lattix::Ref<ClusterPing> self(this);
   Lattix::Ref<Lattix::System::ScheduledItem> item;
   try {
      GetPingSockets()->ArmRead(socket, [self, ipv6, socket]() { self->ReadCallback(ipv6, socket); }, item);
   } catch (const std::exception& error) {
      Lattix::Panic("ASSERT %s:%d: cannot poll ping socket %d: %s\n", LATTIX_SOURCE_PATH, __LINE__, socket,
                    error.what());
   }
   (ipv6 ? ipv6ReadCallbacks : ipv4ReadCallbacks)[socket] = item;
}

void ClusterPing::ReadCallback(bool ipv6, int socket)
{
   PingSockets* sockets = GetPingSockets();
   uint8_t buffer[kReadBufferSize];
   for (;;) {
      ssize_t received = sockets->Receive(socket, buffer, sizeof(buffer));
      if (received <= 0) {
         break;
      }
      if (ipv6) {
         HandleIpv6Datagram(buffer, static_cast<size_t>(received));
      } else {
         HandleIpv4Datagram(buffer, static_cast<size_t>(received));
      }
   }

   ScopedLock hold(mutex.Get());
   auto& callbacks = ipv6 ? ipv6ReadCallbacks : ipv4ReadCallbacks;
   int32_t pending = ipv6 ? ipv6Pending : ipv4Pending;
   if (pending <= 0) {
      if (!ipv6) {
         Log(GetClusterLogger(), LOG_TRIVIA, "Not rescheduling IPv4 callback");
      }
      callbacks.erase(socket);
      return;
   }
   if (!ipv6) {
      Log(GetClusterLogger(), LOG_TRIVIA, "Rescheduling IPv4 callback");
   }
   Lattix::Ref<ClusterPing> self(this);
   Lattix::Ref<Lattix::System::ScheduledItem> item;
   try {
      sockets->ArmRead(socket, [self, ipv6, socket]() { self->ReadCallback(ipv6, socket); }, item);
      callbacks[socket] = item;
   } catch (const std::exception& error) {
      Log(GetClusterLogger(), LOG_WARNING,
          ipv6 ? "Failed to schedule IPv6 poll callback %1" : "Failed to schedule IPv4 poll callback %1", error);
      callbacks.erase(socket);
   }
}

void ClusterPing::SendPingCycle(HostPinger* pinger)
{
   Log(GetClusterLogger(), LOG_TRIVIA, "Pinging %1, %2, %3", pinger->name, pinger->id,
       static_cast<const Lattix::Object*>(pinger));
   uint32_t sequence = pinger->sequence.fetch_add(1);
   uint16_t identifier = static_cast<uint16_t>(getpid() % 65535);
   for (const Lattix::Ref<HostAddrInfo>& address : pinger->addresses) {
      Log(GetClusterLogger(), LOG_TRIVIA, "Pinging %1", address->address);
      ClusterPingWire::EchoRequest request;
      request.ipv6 = address->GetFamily() == AF_INET6;
      request.identifier = identifier;
      request.sequence = static_cast<uint16_t>(sequence);
      request.sendTime = Now();
      request.pingerId = pinger->id;
      request.address = address->address;
      request.name = pinger->name;
      request.withChecksum = !request.ipv6 || !ipv6ChecksumByKernel;
      SendTo(request.ipv6, ClusterPingWire::BuildEchoRequest(request), *address);
   }
}

void ClusterPing::SendTo(bool ipv6, const std::vector<uint8_t>& message, const HostAddrInfo& address)
{
   PingSockets* sockets = GetPingSockets();
   for (int socket : ipv6 ? ipv6Sockets : ipv4Sockets) {
      ssize_t sent = sockets->SendTo(socket, message.data(), message.size(), address.GetAddr(),
                                     static_cast<socklen_t>(address.addrLen));
      if (sent >= 0 || errno == ENETUNREACH) {
         continue;
      }
      Log(GetClusterLogger(), LOG_WARNING, ipv6 ? "Sendto[ipv6] %1: %2" : "Sendto[ipv4] %1: %2", address.address,
          ErrorText(errno));
   }
}

void ClusterPing::HandleIpv4Datagram(const uint8_t* datagram, size_t length)
{
   size_t headerLength = 4u * (length > 0 ? (datagram[0] & 0x0f) : 0u);
   if (length == 0 || headerLength + ClusterPingWire::kIcmpHeaderSize > length) {
      Log(GetClusterLogger(), LOG_VERBOSE, "ICMP packet length %1 too short", static_cast<uint64_t>(length));
      return;
   }
   if (datagram[headerLength] != ClusterPingWire::kIpv4EchoReply) {
      return;
   }
   size_t dataStart = headerLength + ClusterPingWire::kIcmpHeaderSize;
   HandleData(datagram + dataStart, length - dataStart);
}

void ClusterPing::HandleIpv6Datagram(const uint8_t* datagram, size_t length)
{
   if (length < ClusterPingWire::kIcmpHeaderSize || datagram[0] != ClusterPingWire::kIpv6EchoReply) {
      return;
   }
   HandleData(datagram + ClusterPingWire::kIcmpHeaderSize, length - ClusterPingWire::kIcmpHeaderSize);
}

void ClusterPing::HandleData(const uint8_t* data, size_t length)
{
   ClusterPingWire::ParsedData parsed = ClusterPingWire::ParseData(data, length);
   if (parsed.check == ClusterPingWire::DataCheck::TooShort) {
      Log(GetClusterLogger(), LOG_VERBOSE, "ICMP data length %1 smaller than sizeof(ClusterPingData) %2",
          static_cast<uint64_t>(length), static_cast<uint64_t>(sizeof(ClusterPingData)));
      return;
   }
   if (parsed.check == ClusterPingWire::DataCheck::Foreign) {
      Log(GetClusterLogger(), LOG_TRIVIA, "ICMP data from non-OVO source");
      return;
   }

   FUZZ_REACHED("ClusterPing::HandleData");
   Lattix::Ref<HostPinger> pinger;
   {
      ScopedLock hold(mutex.Get());
      auto found = activePingers.find(parsed.pingerId);
      if (found == activePingers.end()) {
         Log(GetClusterLogger(), LOG_VERBOSE, "ICMP reply for non-existent pinger %1 (id=%2)",
             EscapePeerText(parsed.name),
             parsed.pingerId);
         return;
      }
      if (found->second->name != parsed.name) {
         Log(GetClusterLogger(), LOG_VERBOSE, "ICMP reply with bad id (%1). Expected id: %2",
             EscapePeerText(parsed.name),
             found->second->name);
         return;
      }
      Log(GetClusterLogger(), LOG_TRIVIA, "ICMP reply from %1", parsed.name);
      pinger = found->second;
   }
   if (pinger->replyHandler) {
      pinger->replyHandler(pinger.Get(), parsed.name, parsed.address, parsed.sendTime);
   }
}

void ClusterPing::RemovePinger(HostPinger* pinger)
{
   Lattix::Ref<HostPinger> removed;
   ScopedLock hold(mutex.Get());
   auto found = activePingers.find(pinger->id);
   if (!pinger->running) {
      LATTIX_ASSERT(found == activePingers.end() || found->second.Get() != pinger);
      return;
   }
   LATTIX_ASSERT(found != activePingers.end() && found->second.Get() == pinger);
   Log(GetClusterLogger(), LOG_TRIVIA, "Removing pinger for host %1", pinger->name);
   ipv4Pending -= pinger->ipv4Count;
   ipv6Pending -= pinger->ipv6Count;
   LATTIX_ASSERT(ipv4Pending >= 0 && ipv6Pending >= 0);
   // Released after the mutex: the map may hold the last reference.
   removed = found->second;
   activePingers.erase(found);
   pinger->running = false;
}

void ClusterPing::DumpState(Lattix::Writer* writer, const std::string& indent)
{
   ScopedLock hold(mutex.Get());
   int64_t now = Now();
   std::string inner = indent + "   ";
   Lattix::FormatToWriter(writer, "%1ClusterPing:\n", indent);
   Lattix::FormatToWriter(writer, "%1 ipv4Pending=%2 ipv6Pending=%3 nextId=%4\n", inner, ipv4Pending, ipv6Pending,
                          nextId);
   if (activePingers.empty()) {
      return;
   }
   Lattix::FormatToWriter(writer, "%1 _nextPingTime=%2 timeToNextPing=%3\n", inner, nextTimerTime,
                          nextTimerTime - now);
   for (auto& entry : activePingers) {
      HostPinger* pinger = entry.second.Get();
      Lattix::FormatToWriter(writer, "%1Pinging host %2 @", inner, pinger->name);
      for (const Lattix::Ref<HostAddrInfo>& address : pinger->addresses) {
         Lattix::FormatToWriter(writer, " %1", address->address);
      }
      writer->Write("\n", 1);
      Lattix::FormatToWriter(writer,
                             "%1interval=%2 timePinging=%3 timeSinceLastPing=%4 timeToNextPing=%5 pingNum=%6 id=%7\n",
                             inner + "   ", pinger->interval, now - pinger->startTime, now - pinger->lastPingTime,
                             pinger->nextPingTime - now, pinger->sequence.load(), pinger->id);
   }
}

void HostPinger::Start(uint32_t intervalMicros)
{
   if (service.Get() == nullptr) {
      Lattix::Panic("HostPinger %s has no ping service\n", name.c_str());
   }
   service->Start(this, intervalMicros);
}

void HostPinger::Remove()
{
   if (service.Get() == nullptr) {
      Lattix::Panic("HostPinger %s has no ping service\n", name.c_str());
   }
   service->RemovePinger(this);
}

} // namespace Cluster
} // namespace Ivex
