#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ElectionCapture.h"
#include "tests/cluster/harness/RawDatagramSender.h"

// A stranger on the election segment that forges every type of election
// datagram in the members' names, from a raw socket in its own namespace
// (RawDatagramSender): from each member's own address, and from its own. Each
// datagram carries a new election id, versions that rise (every other one
// older than the model's instead, which asks for an answer), the best
// goodness, the longest time left and a peer port from a cycle.
namespace OvoCluster {

struct StrangerMember {
   std::string id;
   std::string address;
};

struct StrangerPlan {
   // A datagram of one of the run's agents: its build, fault domain and versions.
   ElectionDatagram model;
   std::vector<StrangerMember> members;
   // The stranger's own address.
   std::string ownAddress;
   // Rounds a second from the members' addresses: in each, every member's
   // address sends each other member one datagram of each type in its name.
   int memberRoundsPerSecond = 1;
   // Datagrams a second from the stranger's own address, each naming the
   // next member, type and destination in turn.
   int ownPerSecond = 1000;
   // For a flood: more sources (addresses no host has) and a host id no list
   // holds, taken in turn with the members'.
   std::vector<std::string> unlistedSources;
   std::string unlistedId;
};

// The election record of the stranger's datagram number serial: the type and
// the named host as given, every other field as said above.
ElectionDatagram ForgedElectionDatagram(const ElectionDatagram& model, int32_t type, const std::string& hostId,
                                        uint64_t serial);

// Datagram number serial of a flood: the source (the stranger's own, a
// member's or an unlisted address), the named host (a member or the unlisted
// id), the type and the destination member each cycle.
std::string FloodPacket(const StrangerPlan& plan, uint64_t serial);

class ElectionStranger {
public:
   explicit ElectionStranger(StrangerPlan plan);
   ~ElectionStranger();
   ElectionStranger(const ElectionStranger&) = delete;
   ElectionStranger& operator=(const ElectionStranger&) = delete;

   // The raw socket in the holder's namespace; false with error set.
   bool Open(pid_t holder, std::string& error);

   // The paced streams on a thread of their own until Stop; paused, it sends nothing.
   void Start();
   void Pause();
   void Resume();
   bool Paused() const;
   // Waits until count datagrams went out; false after timeoutMs or once stopped.
   bool WaitSent(uint64_t count, int timeoutMs);
   void Stop();

   // On the calling thread, as fast as the socket takes them: count flood
   // datagrams (FloodPacket). The count sent; error set when it fell short.
   uint64_t Flood(uint64_t count, std::string& error);

   uint64_t Sent() const;
   // The first send failure, empty while there was none.
   std::string Error() const;

private:
   void Run();
   // The datagrams of one 10 ms tick of the paced streams.
   void AddTick(uint64_t tick, std::vector<std::string>& packets);
   void Count(size_t sent, const std::string& error);

   const StrangerPlan plan_;
   RawDatagramSender sender_;
   uint64_t serial_ = 0;
   uint64_t ownSent_ = 0;
   mutable std::mutex lock_;
   std::condition_variable changed_;
   bool stopping_ = false;
   bool paused_ = false;
   uint64_t sent_ = 0;
   std::string error_;
   std::thread thread_;
};

} // namespace OvoCluster
