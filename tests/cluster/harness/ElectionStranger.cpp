#include "tests/cluster/harness/ElectionStranger.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "tests/cluster/harness/PeerInjector.h"

namespace OvoCluster {

namespace {

constexpr uint16_t kElectionPort = 8182;
constexpr int32_t kTypes[] = {kStartupMsg, kStartElectionMsg, kAmMasterMsg, kHostListVersionMsg, kForceMasterMsg};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];
// The peer ports a datagram names: the agents', the host agent's, one that
// refuses and one where nothing listens.
constexpr int32_t kPeerPorts[] = {8182, 443, 1, 18182};
// Election ids no agent's clock reaches soon: about 11.6 days of µs up.
constexpr int64_t kFirstElectionId = 1000000000000LL;
constexpr int64_t kTickMicros = 10000;
constexpr uint64_t kTicksPerSecond = 1000000 / kTickMicros;
// The stranger's own datagrams leave from ports of a cycle above the agents'.
constexpr uint16_t kFirstOwnPort = 20000;
constexpr uint64_t kOwnPorts = 20000;

int64_t MonotonicMicros()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string Packet(const std::string& source, uint16_t sourcePort, const std::string& destination,
                   const ElectionDatagram& message)
{
   return EncodeUdpPacket(source, sourcePort, destination, kElectionPort, EncodeElectionDatagram(message));
}

} // namespace

ElectionDatagram ForgedElectionDatagram(const ElectionDatagram& model, int32_t type, const std::string& hostId,
                                        uint64_t serial)
{
   ElectionDatagram message = model;
   message.type = type;
   message.sequence = static_cast<int64_t>(serial);
   message.hostId = hostId;
   message.hostIdLength = static_cast<int32_t>(hostId.size());
   message.electionId = kFirstElectionId + static_cast<int64_t>(serial);
   message.remaining = std::numeric_limits<uint32_t>::max();
   message.goodness = std::numeric_limits<uint64_t>::max();
   message.tcpPort = kPeerPorts[serial % (sizeof kPeerPorts / sizeof kPeerPorts[0])];
   message.skarnInitialized = 0;
   const int64_t step = static_cast<int64_t>(serial / 2);
   for (int64_t& version : message.versions) {
      version = serial % 2 == 0 ? version + 1 + step : version - 1 - step % 1000;
   }
   return message;
}

std::string FloodPacket(const StrangerPlan& plan, uint64_t serial)
{
   std::vector<std::string> sources = {plan.ownAddress};
   std::vector<std::string> names;
   for (const StrangerMember& member : plan.members) {
      sources.push_back(member.address);
      names.push_back(member.id);
   }
   sources.insert(sources.end(), plan.unlistedSources.begin(), plan.unlistedSources.end());
   if (!plan.unlistedId.empty()) {
      names.push_back(plan.unlistedId);
   }
   const uint64_t members = plan.members.size();
   const std::string& source = sources[serial % sources.size()];
   const std::string& name = names[(serial / sources.size()) % names.size()];
   const int32_t type = kTypes[(serial / (sources.size() * names.size())) % kTypeCount];
   const uint64_t destination = (serial / (sources.size() * names.size() * kTypeCount)) % members;
   // A member does not get datagrams from its own address (the kernel drops them as martians).
   const std::string& to = plan.members[source == plan.members[destination].address
                                           ? (destination + 1) % members
                                           : destination]
                              .address;
   const uint16_t port = source == plan.ownAddress
                            ? static_cast<uint16_t>(kFirstOwnPort + serial % kOwnPorts)
                            : kElectionPort;
   return Packet(source, port, to, ForgedElectionDatagram(plan.model, type, name, serial));
}

ElectionStranger::ElectionStranger(StrangerPlan plan) : plan_(std::move(plan)) {}

ElectionStranger::~ElectionStranger()
{
   Stop();
}

bool ElectionStranger::Open(pid_t holder, std::string& error)
{
   if (plan_.members.empty()) {
      error = "no member to forge";
      return false;
   }
   return sender_.Open(holder, error);
}

void ElectionStranger::Start()
{
   std::lock_guard<std::mutex> guard(lock_);
   if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this]() { Run(); });
   }
}

void ElectionStranger::Pause()
{
   std::lock_guard<std::mutex> guard(lock_);
   paused_ = true;
}

void ElectionStranger::Resume()
{
   {
      std::lock_guard<std::mutex> guard(lock_);
      paused_ = false;
   }
   changed_.notify_all();
}

bool ElectionStranger::Paused() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return paused_;
}

bool ElectionStranger::WaitSent(uint64_t count, int timeoutMs)
{
   std::unique_lock<std::mutex> guard(lock_);
   changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() { return stopping_ || sent_ >= count; });
   return sent_ >= count;
}

void ElectionStranger::Stop()
{
   {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
   }
   changed_.notify_all();
   if (thread_.joinable()) {
      thread_.join();
   }
}

uint64_t ElectionStranger::Sent() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return sent_;
}

std::string ElectionStranger::Error() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return error_;
}

void ElectionStranger::Count(size_t sent, const std::string& error)
{
   {
      std::lock_guard<std::mutex> guard(lock_);
      sent_ += sent;
      if (error_.empty()) {
         error_ = error;
      }
   }
   changed_.notify_all();
}

void ElectionStranger::AddTick(uint64_t tick, std::vector<std::string>& packets)
{
   const size_t members = plan_.members.size();
   const uint64_t roundTicks =
      plan_.memberRoundsPerSecond > 0
         ? std::max<uint64_t>(1, kTicksPerSecond / static_cast<uint64_t>(plan_.memberRoundsPerSecond))
         : 0;
   if (roundTicks != 0 && tick % roundTicks == 0) {
      for (const StrangerMember& named : plan_.members) {
         for (int32_t type : kTypes) {
            for (const StrangerMember& to : plan_.members) {
               if (to.address != named.address) {
                  packets.push_back(Packet(named.address, kElectionPort, to.address,
                                           ForgedElectionDatagram(plan_.model, type, named.id, serial_++)));
               }
            }
         }
      }
   }
   // The stranger's own datagrams due by the end of this tick.
   const uint64_t due = (tick + 1) * static_cast<uint64_t>(plan_.ownPerSecond) / kTicksPerSecond;
   for (; ownSent_ < due; ++ownSent_) {
      const uint64_t k = ownSent_;
      const StrangerMember& named = plan_.members[k % members];
      const int32_t type = kTypes[(k / members) % kTypeCount];
      const StrangerMember& to = plan_.members[(k / (members * kTypeCount)) % members];
      packets.push_back(Packet(plan_.ownAddress, static_cast<uint16_t>(kFirstOwnPort + k % kOwnPorts), to.address,
                               ForgedElectionDatagram(plan_.model, type, named.id, serial_++)));
   }
}

void ElectionStranger::Run()
{
   // Ticks on the clock from the start: a late tick sends what fell due
   // meanwhile, so the rates hold on average on a busy machine; a pause
   // drops what falls due while it lasts.
   int64_t start = MonotonicMicros();
   uint64_t tick = 0;
   std::vector<std::string> packets;
   for (;;) {
      {
         std::unique_lock<std::mutex> guard(lock_);
         if (paused_) {
            changed_.wait(guard, [this]() { return stopping_ || !paused_; });
            start = MonotonicMicros();
            tick = 0;
            ownSent_ = 0;
         }
         const auto due = std::chrono::microseconds(start + static_cast<int64_t>(tick) * kTickMicros -
                                                    MonotonicMicros());
         // The pace is the attack's own, not a wait for anything.
         changed_.wait_for(guard, due, [this]() { return stopping_ || paused_; });
         if (stopping_) {
            return;
         }
         if (paused_) {
            continue;
         }
      }
      packets.clear();
      AddTick(tick, packets);
      std::string error;
      Count(sender_.Send(packets, error), error);
      ++tick;
   }
}

uint64_t ElectionStranger::Flood(uint64_t count, std::string& error)
{
   constexpr uint64_t kChunk = 4096;
   std::vector<std::string> packets;
   uint64_t sent = 0;
   while (sent < count) {
      packets.clear();
      for (uint64_t i = 0; i < kChunk && sent + i < count; ++i) {
         packets.push_back(FloodPacket(plan_, serial_++));
      }
      const size_t done = sender_.Send(packets, error);
      Count(done, error);
      sent += done;
      if (done < packets.size()) {
         break;
      }
   }
   return sent;
}

} // namespace OvoCluster
