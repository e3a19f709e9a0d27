/*
 * Connects a client stream to its path by giving the generic connect a new LocalAddressResolver
 * each time, so no resolution state carries over between attempts.
 */
#include "lattix/asio/LocalClientSocketAsio.h"

#include "lattix/asio/LocalAddressResolver.h"

namespace Lattix {
namespace System {

LocalClientSocketAsio::LocalClientSocketAsio(const std::string& path) : path_(path) {}

LocalClientSocketAsio::LocalClientSocketAsio(const std::string& path, WorkQueue* queue)
   : GenericClientSocket(queue), path_(path)
{
}

void LocalClientSocketAsio::Connect()
{
   Ref<SocketAddressResolver> resolver(new LocalAddressResolver(path_));
   GenericClientSocket::Connect(resolver.Get());
}

void LocalClientSocketAsio::AsyncConnect(const ConnectHandler& handler)
{
   Ref<SocketAddressResolver> resolver(new LocalAddressResolver(path_));
   Ref<LocalClientSocketAsio> self(this);
   // Holding self keeps the socket alive until completion and supplies the handler's first
   // argument; an empty handler is skipped.
   GenericClientSocket::AsyncConnect(resolver.Get(), [self, handler](GenericClientSocket*, Exception* exception) {
      if (handler) {
         handler(self.Get(), exception);
      }
   });
}

} // namespace System
} // namespace Lattix
