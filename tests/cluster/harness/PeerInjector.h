#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cluster/harness/ElectionCapture.h"

// A peer of the harness's own inside one host's network namespace: a thread
// of its own enters the namespace of the host's holder and speaks to the agents
// with encoders of its own (TLS through OpenSSL with a member's certificate,
// plain TCP, UDP datagrams), so that what it sends does not depend on the
// agent's writers.
namespace OvoCluster {

// A certificate and its key, PEM files.
struct PeerCredentials {
   std::string certificateFile;
   std::string keyFile;
};

// The files of the run's host directory ("<directory>/ssl/rui.crt", "rui.key").
PeerCredentials MemberCredentials(const std::string& hostDirectory);

// Peer message types the injector sends or reads.
enum PeerMessageType : int32_t {
   kSlaveMessage = 0,
   kConfirmSlaveMessage = 1,
   kHeartbeatReplyMessage = 2,
   kHeartbeatMessage = 3,
   kVmStateChangeMessage = 7,
   kExecutionMessage = 12,
   kPingMessage = 15,
   kPingReplyMessage = 16,
   kReservationRequestMessage = 28,
   kReservationResultMessage = 29,
};

// One frame: the 8-byte header (length, type; little-endian) and the payload.
// The length is written as given, so that a frame can lie about it.
std::string EncodeFrame(int32_t length, int32_t type, const std::string& payload);
// A frame whose length is its own.
std::string EncodeFrame(int32_t type, const std::string& payload);
// The slave message's payload: the election id, no UUID, the declared host-id
// length at offset 28, then the host id. A master takes a slave only with the
// election id of its own AmMaster datagrams.
std::string EncodeSlaveMessagePayload(const std::string& hostId, int32_t declaredLength, int64_t electionId = 0);
// A test ping's 16-byte payload: series start, count, sequence.
std::string EncodePingPayload(int64_t start, int32_t count, int32_t sequence);
// The election record, 312 bytes; the lengths are written as given and the
// ids are copied up to 100 bytes, NUL-terminated.
std::string EncodeElectionDatagram(const ElectionDatagram& message);

// The host's latest AmMaster datagram among the captured ones; false when there is none.
bool LatestMasterClaim(const std::vector<CapturedDatagram>& captured, const std::string& hostId,
                       ElectionDatagram& out);

// Copies of a listed host's claim to mastership, each malformed or foreign in
// one field (the record cut to 311 bytes, host-id lengths -1 and 101, another
// build, the fault domain "fd-other", the unlisted host's id), every agent
// drops: the case's name and the bytes to send.
std::vector<std::pair<std::string, std::string>> RefusedElectionDatagrams(const ElectionDatagram& claim,
                                                                          const std::string& unlistedId);

// The messages that carry one text (7, 12, 28, 29): the payload is the text's
// length (32 bits, little-endian) and the text. In the texts a string is its
// decimal length, one blank and its bytes, and nothing separates it from what
// follows. Defined in this header, so that the agent's tests can hold them
// against the agent's readers without this library.

// A VM's state change (7), slave to master. Every other field of the record is
// written absent.
struct VmStateRecord {
   // The VM's configuration file path; the master takes only paths below
   // "/ulmo/volumes/<datastore>/".
   std::string id;
   // The host agent's object id; a powered-on VM needs one.
   std::string moId;
   // 0 powered on, 1 powered off, 2 unknown.
   std::optional<int32_t> powerState;
   // The fault-tolerance pair's configuration path.
   std::optional<std::string> ftPairConfig;
};
inline std::string EncodeVmStateChangePayload(const VmStateRecord& record);

// A failover command (12), master to slave: register and power on each VM.
struct FailoverCommandVm {
   std::string vmId;
   bool pmemFailoverEnabled = false;
};
inline std::string EncodeFailoverCommandPayload(const std::string& commandId,
                                               const std::vector<FailoverCommandVm>& vms);

// Placement types in a reservation request; only the reservation types (2 to
// 4) belong there.
enum PlacementKind : int32_t {
   kVmFailoverPlacement = 0,
   kVmReservationPlacement = 2,
};

// A reservation request (28), slave to master: VM id to placement type, the
// requesting host, its monotonic microseconds.
inline std::string EncodeReservationRequestPayload(const std::map<std::string, int32_t>& placementTypes,
                                                   const std::string& hostId, int64_t issueTime);

// One VM's answer in a reservation result (29), master to the requesting host.
struct ReservationResultEntry {
   std::string vmId;
   // 0 enough resource, 1 not enough, 2 unknown, 3 invalid request.
   int32_t result = 0;
   int64_t requestIssueTime = 0;
};
inline std::string EncodeReservationResultPayload(const std::vector<ReservationResultEntry>& entries);
// The same text cut right after the last VM id: that VM's result and time are
// missing while the framing holds. Without entries, the whole text.
inline std::string EncodeTruncatedReservationResultPayload(const std::vector<ReservationResultEntry>& entries);

class PeerInjector {
public:
   // Speaks from the network namespace of the holder process.
   explicit PeerInjector(pid_t holder) : holder_(holder) {}
   ~PeerInjector();
   PeerInjector(const PeerInjector&) = delete;
   PeerInjector& operator=(const PeerInjector&) = delete;

   struct Exchange {
      // TCP connected and, over TLS, the handshake done.
      bool connected = false;
      // Over TLS: the test ping sent first came back as its reply, so the
      // peer took the connection and reads it.
      bool pingAnswered = false;
      // The peer ended the connection after the bytes, within the wait.
      bool closedByPeer = false;
      std::string error;
   };

   // Over TLS with the credentials: a test ping, its reply awaited, then the
   // bytes; then up to waitMs for the peer to end the connection.
   Exchange SendOverTls(const std::string& address, uint16_t port, const PeerCredentials& credentials,
                        const std::string& bytes, int waitMs);
   // Plain TCP: the bytes, then up to waitMs for the peer to end the connection.
   Exchange SendOverTcp(const std::string& address, uint16_t port, const std::string& bytes, int waitMs);
   struct SlaveSession {
      bool connected = false;
      bool pingAnswered = false;
      // The master confirmed the slave message; only then were the frames sent.
      bool confirmed = false;
      int framesWritten = 0;
      int heartbeatsAnswered = 0;
      // Frames of each type that came from the master, indexed by type (0–99).
      int framesReceived[100] = {};
      bool closedByPeer = false;
      std::string error;
   };
   // As a listed host's slave over TLS with its credentials: a test ping, the
   // slave message (hostId, the master's electionId), the master's
   // confirmation awaited, then the frames in order; the connection stays
   // waitMs more. Master heartbeats are answered throughout, so the master
   // keeps the slave while the frames are read.
   SlaveSession SendAsSlave(const std::string& address, uint16_t port, const PeerCredentials& credentials,
                            const std::string& hostId, int64_t electionId, const std::vector<std::string>& frames,
                            int waitMs);
   // One UDP datagram of the bytes. With a source, the datagram carries that
   // address (any, a member's too) and the same port as its source, as the
   // namespace's root may send it through a transparent socket.
   bool SendDatagram(const std::string& address, uint16_t port, const std::string& bytes, std::string& error,
                     const std::string& source = {});
   // A TCP listener on listenPort of the namespace's addresses first, then
   // each datagram to the address; then up to waitMs for peers to connect to
   // the listener, each connection closed at once. The connections taken, or
   // -1 (error set) when the listener or a datagram could not be set up.
   int SendDatagramsAndCountConnections(const std::string& address, uint16_t port,
                                        const std::vector<std::string>& datagrams, uint16_t listenPort, int waitMs,
                                        std::string& error);

   // A thread of its own keeps one TLS connection and writes the frame on it
   // every intervalMs until StopRepeating. Returns once the connection
   // answered a test ping; false (error set) when it did not.
   bool StartRepeating(const std::string& address, uint16_t port, const PeerCredentials& credentials,
                       const std::string& frame, int intervalMs, std::string& error);
   struct RepeatReport {
      bool connected = false;
      bool pingAnswered = false;
      int framesWritten = 0;
      // Frames of each type that came back, indexed by type (0–99).
      int framesReceived[100] = {};
      bool closedByPeer = false;
      std::string error;
   };
   RepeatReport StopRepeating();

   // A thread of its own opens count plain TCP connections one after the other,
   // writes the bytes on each (nothing when empty) and holds them until
   // StopHolding; with reopen, each one the peer ends is opened again at once,
   // so that count stay open. Returns once all were opened or tried; false
   // (error set) when none could be opened. With sources, the connections are
   // made from those addresses of the namespace in turn.
   bool StartHolding(const std::string& address, uint16_t port, int count, const std::string& bytes, bool reopen,
                     std::string& error, const std::vector<std::string>& sources = {});
   struct HoldReport {
      // Connections made, reopened ones included.
      int opened = 0;
      // Connects or writes that failed.
      int failed = 0;
      // Of the opened ones, those the peer ended while they were held.
      int endedByPeer = 0;
      std::string error;
   };
   // Waits up to waitMs for the peer to end every held connection, then closes the rest.
   HoldReport StopHolding(int waitMs);

   // A thread of the injector that runs until the injector stops it: its stop
   // pipe's end and the pipe its report comes back on.
   struct Background {
      std::thread thread;
      int stop = -1;
      int report = -1;
   };

private:
   pid_t holder_;
   Background repeater_;
   Background holding_;
};

namespace PeerText {

inline void String(std::ostream& out, const std::string& text)
{
   out << text.size() << ' ' << text;
}

inline std::string Payload(const std::string& text)
{
   const uint32_t length = static_cast<uint32_t>(text.size());
   std::string payload(4, '\0');
   for (int i = 0; i < 4; ++i) {
      payload[static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
   }
   return payload + text;
}

// The entries of a reservation result, the last one's id only when cut.
inline std::string ReservationResults(const std::vector<ReservationResultEntry>& entries, bool cutAfterLastId)
{
   std::ostringstream text;
   text << entries.size() << ' ';
   for (size_t index = 0; index < entries.size(); ++index) {
      String(text, entries[index].vmId);
      if (cutAfterLastId && index + 1 == entries.size()) {
         break;
      }
      text << entries[index].result << ' ' << entries[index].requestIssueTime << ' ';
   }
   return Payload(text.str());
}

} // namespace PeerText

inline std::string EncodeVmStateChangePayload(const VmStateRecord& record)
{
   std::ostringstream text;
   PeerText::String(text, record.id);
   PeerText::String(text, record.moId);
   // Each field after the two strings is " <present>" and, when present, its
   // value; the pair path is a nullable one, " 1 0 <path>" when set.
   text << (record.powerState ? " 1 " + std::to_string(*record.powerState) : std::string(" 0"));
   // The power-state reason and the fault-tolerance state.
   text << " 0 0";
   if (record.ftPairConfig) {
      text << " 1 0 ";
      PeerText::String(text, *record.ftPairConfig);
   } else {
      text << " 0";
   }
   // The seventeen fields from the fault-tolerance role to the persistent
   // memory flag, the datastores in use as a count of 0.
   for (int field = 0; field < 17; ++field) {
      text << " 0";
   }
   return PeerText::Payload(text.str());
}

inline std::string EncodeFailoverCommandPayload(const std::string& commandId,
                                               const std::vector<FailoverCommandVm>& vms)
{
   std::ostringstream text;
   PeerText::String(text, commandId);
   // Command type 0, the failover.
   text << "0 " << vms.size() << ' ';
   for (const FailoverCommandVm& vm : vms) {
      PeerText::String(text, vm.vmId);
      text << ' ' << (vm.pmemFailoverEnabled ? '1' : '0') << ' ';
   }
   return PeerText::Payload(text.str());
}

inline std::string EncodeReservationRequestPayload(const std::map<std::string, int32_t>& placementTypes,
                                                   const std::string& hostId, int64_t issueTime)
{
   std::ostringstream text;
   text << placementTypes.size() << ' ';
   for (const auto& entry : placementTypes) {
      PeerText::String(text, entry.first);
      text << entry.second << ' ';
   }
   PeerText::String(text, hostId);
   text << issueTime;
   return PeerText::Payload(text.str());
}

inline std::string EncodeReservationResultPayload(const std::vector<ReservationResultEntry>& entries)
{
   return PeerText::ReservationResults(entries, false);
}

inline std::string EncodeTruncatedReservationResultPayload(const std::vector<ReservationResultEntry>& entries)
{
   return PeerText::ReservationResults(entries, true);
}

} // namespace OvoCluster
