#pragma once

#include <cstdint>

#include "agent/cluster/msg/Msg.h"
#include "agent/cluster/msg/MsgConnection.h"

namespace Ivex {
namespace Cluster {

// The handlers of the datastore messages (types 18 to 20 and 22 to 25),
// reached from the cluster manager's dispatch once a message has passed its
// length check. On a transport reader thread; never throws.
class PeerMessageHandlers {
public:
   virtual void HandlePeerMessage(int32_t type, MsgConnection* connection, MsgLib::Msg* message) = 0;

protected:
   ~PeerMessageHandlers() = default;
};

// Until those modules exist: every message is dropped.
class NullPeerMessageHandlers final : public PeerMessageHandlers {
public:
   void HandlePeerMessage(int32_t, MsgConnection*, MsgLib::Msg*) override {}
};

} // namespace Cluster
} // namespace Ivex
