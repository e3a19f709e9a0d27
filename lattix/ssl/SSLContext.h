#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Crypto {
class KeyStore;
}
namespace System {
class ServerSocket;
class Stream;
} // namespace System

namespace Ssl {

class SSLStream;

// A TLS configuration loaded from a key store; it makes the TLS streams and server sockets
// that use it. Immutable once made, except for the verify locations and the CRL check.
class SSLContext : public virtual System::LockableObject {
public:
   // A TLS stream over an already connected stream, which gives up its connection to it.
   virtual void CreateSSLStream(System::Stream* stream, Ref<SSLStream>& out) = 0;
   // Every connection accepted through the result has completed the server handshake.
   virtual void CreateServerSocket(System::ServerSocket* socket, Ref<System::ServerSocket>& out) = 0;
   // Later accepts of a TLS server socket use this context; TypeMismatchException for any
   // other socket.
   virtual void UpdateServerSocket(System::ServerSocket* socket) = 0;
   virtual int32_t GetKind() const = 0;
   // No reference added.
   virtual Crypto::KeyStore* GetKeyStore() const = 0;
   // Empty texts are skipped; a location OpenSSL cannot load throws SSLException.
   virtual void LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory) = 0;
   virtual void EnableCrlCheck() = 0;

protected:
   virtual ~SSLContext() = default;
};

// The only way to make a context; the TLS layer must be initialised. On failure the slot is
// unchanged.
void CreateSSLContext(Crypto::KeyStore* keyStore, bool requestClientCertificate, Ref<SSLContext>& out);

} // namespace Ssl
} // namespace Lattix
