/*
 * Starts listening on a UNIX-domain path in its constructor and passes accepts on to the generic
 * server socket, with wrappers that keep this object referenced until the completion has run.
 */
#include "lattix/asio/LocalServerSocketAsio.h"

#include "lattix/asio/LocalAddressResolver.h"

namespace Lattix {
namespace System {

LocalServerSocketAsio::LocalServerSocketAsio(const std::string& path, int32_t flags) : path_(path)
{
   // Reduces the flag word to 0 or 1: flags 12 contains bit value 8 and gives 1, flags 4 gives 0.
   int32_t worldAccess = (flags & kWorldAccess) != 0 ? 1 : 0;
   Ref<SocketAddressResolver> resolver(new LocalAddressResolver(path_, worldAccess));
   Listen(resolver.Get());
}

void LocalServerSocketAsio::Accept(Ref<Stream>& out)
{
   GenericServerSocket::Accept(out);
}

void LocalServerSocketAsio::AsyncAccept(const AcceptHandler& handler)
{
   Ref<LocalServerSocketAsio> self(this);
   GenericServerSocket::AsyncAccept([self, handler](GenericServerSocket*, Exception* exception, Stream* stream) {
      handler(self.Get(), exception, stream);
   });
}

void LocalServerSocketAsio::AsyncAcceptEx(const AcceptedHandler& acceptHandler, const StreamHandler& streamHandler)
{
   Ref<LocalServerSocketAsio> self(this);
   GenericServerSocket::AsyncAccept(
      [self, acceptHandler, streamHandler](GenericServerSocket*, Exception* exception, Stream* stream) {
         // One completion feeds both handlers in this order, and both receive the same exception
         // pointer.
         acceptHandler(self.Get(), exception);
         streamHandler(stream, exception);
      });
}

void LocalServerSocketAsio::Close()
{
   CancelPendingAccepts();
}

} // namespace System
} // namespace Lattix
