#pragma once

#include <cstdint>
#include <string>

#include "tests/support/PeerLink.h"
#include "tests/support/execution/ExecutionMessages.h"

namespace OvoTest {
namespace Execution {

// A loopback peer link that speaks the execution messages: what the test
// sends arrives through the agent's message listeners on the connection's
// reader thread, what the agent sends is read whole.
class PeerLink : public OvoTest::PeerLink {
public:
   explicit PeerLink(const std::string& peerHostId) : OvoTest::PeerLink(peerHostId) {}

   void Send(int32_t type, const std::string& text) { Write(MessageBytes(type, text)); }
   // The next whole message the agent sent; not framed when the stream ended.
   DecodedMessage Read() { return ReadMessage(*this); }
};

} // namespace Execution
} // namespace OvoTest
