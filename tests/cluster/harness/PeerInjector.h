#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/cluster/harness/ElectionCapture.h"

// A peer of the harness's own inside one host's network namespace: a forked
// child enters the namespace of the host's holder and speaks to the agents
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
   kHeartbeatReplyMessage = 2,
   kHeartbeatMessage = 3,
   kPingMessage = 15,
   kPingReplyMessage = 16,
};

// One frame: the 8-byte header (length, type; little-endian) and the payload.
// The length is written as given, so that a frame can lie about it.
std::string EncodeFrame(int32_t length, int32_t type, const std::string& payload);
// A frame whose length is its own.
std::string EncodeFrame(int32_t type, const std::string& payload);
// The slave message's payload: election id 0, no UUID, the declared host-id
// length at offset 28, then the host id.
std::string EncodeSlaveMessagePayload(const std::string& hostId, int32_t declaredLength);
// A test ping's 16-byte payload: series start, count, sequence.
std::string EncodePingPayload(int64_t start, int32_t count, int32_t sequence);
// The election record, 312 bytes; the lengths are written as given and the
// ids are copied up to 100 bytes, NUL-terminated.
std::string EncodeElectionDatagram(const ElectionDatagram& message);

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
   // One UDP datagram of the bytes.
   bool SendDatagram(const std::string& address, uint16_t port, const std::string& bytes, std::string& error);

   // A child of its own keeps one TLS connection and writes the frame on it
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

private:
   pid_t holder_;
   pid_t repeater_ = -1;
   int repeaterStop_ = -1;
   int repeaterReport_ = -1;
};

} // namespace OvoCluster
