#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/cluster/msg/MsgLib.h"
#include "agent/common/WorkQueue.h"
#include "lattix/main/Ref.h"

namespace MsgLib {

// The "SSLHandshake" queue; null unless TLS is on.
Lattix::Ref<Ivex::WorkQueue> GetSslHandshakeQueue();
// A message must arrive whole within this ("ovo.msgReadTimeout", seconds), and an accepted
// connection must send one within it until its owner registered it.
int64_t GetReadTimeoutMicros();
// Accepted connections not through their handshake or registered: in all (a share,
// "ovo.maxPendingConnectionsPercent", of "ovo.maxFds") and from one address
// ("ovo.maxPendingConnectionsPerAddress").
size_t GetMaxPendingConnections();
size_t GetMaxPendingConnectionsPerAddress();
// Swapped whole, so connects in flight keep the list they started with.
void SetBindZuknics(const std::vector<std::string>& zuknics);

} // namespace MsgLib

namespace Lattix {
namespace Ssl {
class SSLBindingInfoImpl;
}
namespace System {
class Stream;
}
} // namespace Lattix

namespace MsgLib {

// The peer binding of a TLS stream after its handshake; false (after its error lines) when
// there is none or its lookup failed. The lines of an accepted connection, whose source is
// peerAddress, go through the peer-error throttle and name it.
bool ReadPeerBinding(Lattix::System::Stream* stream, Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl>& out,
                     const std::string& peerAddress = std::string());

} // namespace MsgLib
