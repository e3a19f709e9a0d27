#pragma once

#include <string>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "lattix/main/Ref.h"

namespace MsgLib {

// The "SSLHandshake" queue; null unless TLS is on.
Lattix::Ref<Ivex::WorkQueue> GetSslHandshakeQueue();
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

// The peer binding of a TLS stream after its handshake; false (after its error line) when
// there is none or its lookup failed.
bool ReadPeerBinding(Lattix::System::Stream* stream, Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl>& out);

} // namespace MsgLib
