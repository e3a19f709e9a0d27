#pragma once

#include <cstdint>

namespace Ivex {
namespace Cluster {

// The peer message types the cluster manager reads.
enum PeerMessageType : int32_t {
   OVO_SM_SLAVE_MSG = 0,
   OVO_MS_CONFIRM_SLAVE_MSG = 1,
   OVO_SM_HEARTBEAT_REPLY_MSG = 2,
   OVO_MS_HEARTBEAT_MSG = 3,
   OVO_MS_TIMESTAMP_MSG = 4,
   OVO_PING_MSG = 15,
   OVO_PING_REPLY_MSG = 16,
   OVO_DATASTORE_RELEASED_MSG = 18,
   OVO_SM_ACQUIRE_DATASTORE_MSG = 19,
   OVO_SM_ACQUIRE_DATASTORE_REPLY = 20,
   OVO_MS_PROTECTION_CHANGE_MSG = 21,
   OVO_SM_PROTECTION_CHANGE_REPLY = 22,
   OVO_SM_LOST_LOCK_MSG = 23,
   OVO_MS_READ_HB_MSG = 24,
   OVO_SM_READ_HB_REPLY = 25,
   OVO_MS_KVSTORE_PROPOSAL = 30,
   OVO_SM_KVSTORE_PROPOSAL_REPLY = 31,
};

// The slave message's bytes before the host id.
constexpr uint32_t kSlaveMsgFixedLength = 32;
constexpr uint32_t kTestPingHeaderLength = 16;
constexpr uint32_t kFailedAcquirePayloadLength = 536;
constexpr uint32_t kMaxDatastorePathLength = 512;

} // namespace Cluster
} // namespace Ivex
