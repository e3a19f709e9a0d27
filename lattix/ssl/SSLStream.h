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

protected:
   ~SSLStream() override = default;
};

} // namespace Ssl
} // namespace Lattix
