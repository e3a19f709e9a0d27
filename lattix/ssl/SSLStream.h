#pragma once

#include <cstdint>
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
   // The least severe level of the lines a failed handshake writes itself (a warning, an
   // error for its exception and one for its time-out); 0 keeps theirs. A caller that logs
   // each failure itself, throttled, sets it before the handshake starts, so that a flood
   // of failed handshakes is not logged once per connection.
   virtual void SetHandshakeFailureLogLevel(int32_t level) = 0;

protected:
   ~SSLStream() override = default;
};

} // namespace Ssl
} // namespace Lattix
