#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/interfaces/Msg.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Ssl {
class SSLBindingInfoImpl;
}
} // namespace Lattix

class MsgConnection;

// Called once when the connection is found dead (end of stream, read or framing error, bad type).
using DeadCnxCallback = std::function<void(MsgConnection* connection)>;
// The result of an outgoing connect: true for a usable connection.
using ConnectCompletion = std::function<void(MsgConnection* connection, bool connected)>;
// Gets every complete message of its type, on the connection's reader thread.
using MsgTypeListener = std::function<void(MsgConnection* connection, MsgLib::Msg* message)>;

// One framed peer connection (plain TCP or TLS).
class MsgConnection : public virtual Lattix::Object {
public:
   // Queues the message; messages go out whole, one at a time, in this order.
   virtual void Send(const Lattix::Ref<MsgLib::Msg>& message) = 0;
   // Once per connection, by its owner; the transport re-arms reading itself.
   virtual void AsyncRead() = 0;
   // Closes and waits until a running listener or dead-connection callback returned.
   // Never from a listener or callback of the same connection.
   virtual void CloseAndWait() = 0;
   virtual void Close() = 0;
   virtual bool IsClosed() = 0;
   // Microseconds; negative disarms the time-out.
   virtual void SetReadTimeout(int32_t timeoutMicros) = 0;
   // Empty and 0 when the peer's TCP binding is unknown.
   virtual void GetPeerAddress(std::string& address, int& port) = 0;
   virtual void SetPeerName(const std::string& name) = 0;
   virtual const std::string& GetPeerName() = 0;
   // Null on a plain connection.
   virtual void GetSslBindingInfo(Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl>& out) = 0;

protected:
   virtual ~MsgConnection() = default;
};

// One listener per type; the last registration wins. Only during start-up, before any
// connection exists. A type above 99 throws InvalidArgumentException.
void RegisterMsgTypeListener(uint32_t type, const MsgTypeListener& listener);
