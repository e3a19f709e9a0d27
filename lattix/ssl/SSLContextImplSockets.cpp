/*
 * Makes the TLS streams and listening sockets that run on a context, and points an existing
 * listening socket at this one.
 */
#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLContextImpl.h"
#include "lattix/ssl/SSLServerSocketImpl.h"
#include "lattix/ssl/SSLStreamAsio.h"

namespace Lattix {
namespace Ssl {

void SSLContextImpl::CreateSSLStream(System::Stream* stream, Ref<SSLStream>& out)
{
   out = new SSLStreamAsio(*GetAsioContext(), stream, RequestsClientCertificate());
}

void SSLContextImpl::CreateServerSocket(System::ServerSocket* socket, Ref<System::ServerSocket>& out)
{
   out = new SSLServerSocketImpl(socket, this);
}

void SSLContextImpl::UpdateServerSocket(System::ServerSocket* socket)
{
   // A null socket would also fail the cast below, and typeid(*socket) would then throw
   // std::bad_typeid instead of the mismatch error.
   if (socket == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   auto* tlsSocket = dynamic_cast<SSLServerSocketImpl*>(socket);
   if (tlsSocket == nullptr) {
      ThrowTypeMismatch(typeid(SSLServerSocketImpl), typeid(*socket));
   }
   tlsSocket->SetContext(this);
}

} // namespace Ssl
} // namespace Lattix
