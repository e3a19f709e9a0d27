#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// AF_PACKET capture on the root ends of the hosts' links, with a decoder of
// its own for the election's datagrams (UDP, 312 bytes, little-endian).
namespace OvoCluster {

// The election record's fields as the wire has them.
struct ElectionDatagram {
   int32_t type = 0;
   int64_t build = 0;
   int64_t sequence = 0;
   int32_t faultDomainIdLength = 0;
   std::string faultDomainId;
   int32_t hostIdLength = 0;
   std::string hostId;
   int64_t electionId = 0;
   uint32_t remaining = 0;
   uint64_t goodness = 0;
   int32_t tcpPort = 0;
   int64_t versions[4] = {};
   uint8_t skarnInitialized = 0;
};

// The message types, which name the sender's state: Startup 0, Candidate 1
// (StartElection), Master 2 (AmMaster), 3 host-list version, 4 forced master.
enum ElectionType : int32_t {
   kStartupMsg = 0,
   kStartElectionMsg = 1,
   kAmMasterMsg = 2,
   kHostListVersionMsg = 3,
   kForceMasterMsg = 4,
};

constexpr size_t kElectionRecordSize = 312;

// False unless the payload is exactly one record; ids are cut at their
// lengths when those are within 0–100, else kept empty.
bool DecodeElectionDatagram(const uint8_t* payload, size_t size, ElectionDatagram& out);

struct CapturedDatagram {
   int64_t monotonicMicros = 0;
   // The capturing link's index in the harness's link list.
   int link = 0;
   // True when the frame came from the host behind the link, false when it
   // went to it.
   bool fromHost = false;
   std::string source;
   std::string destination;
   uint16_t sourcePort = 0;
   uint16_t destinationPort = 0;
   ElectionDatagram message;
};

class ElectionCapture {
public:
   ElectionCapture() = default;
   ~ElectionCapture() { Stop(); }
   ElectionCapture(const ElectionCapture&) = delete;
   ElectionCapture& operator=(const ElectionCapture&) = delete;

   // Which datagrams are kept; every one without it.
   using Filter = std::function<bool(const CapturedDatagram&)>;

   // Opens one socket per link name (in the harness's own namespace) and
   // starts reading; false with error set when a socket cannot be made.
   bool Start(const std::vector<std::string>& linkNames, uint16_t udpPort, std::string& error,
              Filter keep = Filter());
   void Stop();

   std::vector<CapturedDatagram> Datagrams() const;
   // Waits until the check holds for the datagrams captured so far; false after the time.
   bool WaitFor(const std::function<bool(const std::vector<CapturedDatagram>&)>& check, int timeoutMs) const;

private:
   void Read();

   std::vector<int> sockets_;
   int wake_[2] = {-1, -1};
   uint16_t udpPort_ = 0;
   Filter keep_;
   std::thread thread_;
   mutable std::mutex lock_;
   mutable std::condition_variable captured_;
   std::vector<CapturedDatagram> datagrams_;
};

} // namespace OvoCluster
