#pragma once

#include <functional>
#include <string>

#include "lattix/system/Stream.h"

namespace Lattix {
class Exception;

namespace Ssl {

// A TLS connection over an already connected stream. Handshake callbacks get
// null on success; the exception is valid only during the call.
class SSLStream : public virtual System::Stream {
public:
   using HandshakeCallback = std::function<void(Exception*)>;

   // A name, a thumbprint or both; the peer must match what is given.
   virtual void ClientHandshake(const std::string& peerName, const std::string& thumbprint) = 0;
   virtual void ServerHandshake() = 0;
   virtual void AsyncClientHandshake(const std::string& peerName, const std::string& thumbprint,
                                     const HandshakeCallback& callback) = 0;
   virtual void AsyncServerHandshake(const HandshakeCallback& callback) = 0;
   // Asked once per failed handshake whether the stream writes its own lines of the failure
   // (a warning, an error for its exception), and the prefix they take ("[N times] "); a
   // caller that throttles the lines of its peers sets it before the handshake starts, so
   // that a flood of failed handshakes is not logged once per connection. The time-out of
   // such a handshake is then logged at trivia: the failure's line tells of it.
   using HandshakeFailureGate = std::function<bool(std::string& prefix)>;
   virtual void SetHandshakeFailureGate(const HandshakeFailureGate& gate) = 0;

protected:
   ~SSLStream() override = default;
};

} // namespace Ssl
} // namespace Lattix
