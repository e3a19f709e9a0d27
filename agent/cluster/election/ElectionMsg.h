#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ivex {
namespace Cluster {

// Election states, as the election and the cluster manager store them.
enum ElectionState : int32_t {
   ELECTION_UNINITIALIZED = 0,
   ELECTION_STARTUP = 1,
   ELECTION_CHOSE_MASTER = 2,
   ELECTION_SLAVE_CONNECTING = 3,
   ELECTION_SLAVE = 4,
   ELECTION_CANDIDATE = 5,
   ELECTION_MASTER = 6,
};

enum ElectionMsgType : int32_t {
   StartupMsg = 0,
   StartElectionMsg = 1,
   AmMasterMsg = 2,
   HostListVersionMsg = 3,
   ForceMasterMsg = 4,
};

// The printed name of a message type; types outside 0 to 4 print as
// "UnknownMsg(<type>)".
std::string ElectionMsgTypeName(int32_t type);

constexpr size_t kElectionMsgSize = 312;
constexpr int32_t kElectionIdMaxLength = 100;
constexpr int32_t kElectionVersionCount = 4;

// The election datagram, decoded. The id fields keep their 101 bytes as they
// came: a received id need not be terminated.
struct ElectionMsg {
   int32_t type = 0;
   int64_t build = 0;
   int64_t sequence = 0;
   int32_t faultDomainIdLength = 0;
   char faultDomainId[kElectionIdMaxLength + 1] = {};
   int32_t hostIdLength = 0;
   char hostId[kElectionIdMaxLength + 1] = {};
   int64_t electionId = 0;
   uint32_t remaining = 0;
   uint64_t goodness = 0;
   int32_t tcpPort = 0;
   int64_t versions[kElectionVersionCount] = {};
   uint8_t skarnInitialized = 0;
};

// The 312 little-endian bytes of the message; padding is zero.
void EncodeElectionMsg(const ElectionMsg& message, uint8_t (&out)[kElectionMsgSize]);
ElectionMsg DecodeElectionMsg(const uint8_t (&in)[kElectionMsgSize]);

// Stores an id of at most 100 bytes with its length, NUL-terminated; a longer
// id is a programming error (callers refuse such ids first).
void SetElectionMsgHostId(ElectionMsg& message, const std::string& hostId);
void SetElectionMsgFaultDomainId(ElectionMsg& message, const std::string& faultDomainId);

// What an outgoing message is built from.
struct ElectionMsgSource {
   int64_t build = 0;
   int32_t tcpPort = 0;
   std::string hostId;
   std::string faultDomainId;
   uint64_t goodness = 0;
   int64_t versions[kElectionVersionCount] = {};
   bool skarnInitialized = false;
};

// Fills every field but `remaining`, which the caller keeps; `sequence` is 0.
void BuildElectionMsg(ElectionMsg& message, int32_t type, int64_t electionId, const ElectionMsgSource& source);

// A message together with what the reader learned about it.
struct ElectionMsgRecord {
   std::string address;
   std::string hostId;
   ElectionMsg message;
   // The address is one of the named host's own. Datagrams are not
   // authenticated: only such a record's address is connected to.
   bool fromNamedHost = false;
};

} // namespace Cluster
} // namespace Ivex
