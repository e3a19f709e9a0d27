#pragma once

#include <cstdint>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"

namespace Ivex {
namespace Cluster {

// Handlers of the datastore messages (types 18 to 20 and 22 to 25) in place of
// the cluster manager's own, reached from its dispatch once a message has
// passed its length check: a test watching the dispatch. On a transport reader
// thread; never throws.
class PeerMessageHandlers {
public:
   virtual void HandlePeerMessage(int32_t type, MsgConnection* connection, MsgLib::Msg* message) = 0;

protected:
   ~PeerMessageHandlers() = default;
};

// The default: the cluster manager takes the messages itself; never called.
class NullPeerMessageHandlers final : public PeerMessageHandlers {
public:
   void HandlePeerMessage(int32_t, MsgConnection*, MsgLib::Msg*) override {}
};

} // namespace Cluster
} // namespace Ivex
