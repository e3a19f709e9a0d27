#include "lattix/asio/TCPServerSocketAsio.h"

#include "lattix/asio/GenericStream.h"
#include "lattix/asio/LocalhostTcpAddressResolver.h"
#include "lattix/asio/TCPAddressResolver.h"
#include "lattix/asio/systemInt/TCPNativeOptionsImpl.h"
#include "lattix/main/StringUtils.h"

namespace Lattix {
namespace System {

void TCPServerSocketAsio::Accept(Ref<Stream>& out)
{
   GenericServerSocket::Accept(out);
}

void TCPServerSocketAsio::AsyncAccept(const AcceptHandler& handler)
{
   Ref<TCPServerSocketAsio> self(this);
   GenericServerSocket::AsyncAccept([self, handler](GenericServerSocket*, Exception* exception, Stream* stream) {
      handler(self.Get(), exception, stream);
   });
}

void TCPServerSocketAsio::AsyncAcceptEx(const AcceptedHandler& acceptHandler, const StreamHandler& streamHandler)
{
   Ref<TCPServerSocketAsio> self(this);
   GenericServerSocket::AsyncAccept(
      [self, acceptHandler, streamHandler](GenericServerSocket*, Exception* exception, Stream* stream) {
         acceptHandler(self.Get(), exception);
         streamHandler(stream, exception);
      });
}

void TCPServerSocketAsio::Close()
{
   CancelPendingAccepts();
}

void TCPServerSocketAsio::Listen(const std::string& host, int32_t port)
{
   Ref<SocketAddressResolver> resolver;
   if (CompareNoCase(host, "localhost") == 0) {
      resolver = new LocalhostTcpAddressResolver(port);
   } else {
      resolver = new TCPAddressResolver(host, port, true);
   }
   GenericServerSocket::Listen(resolver.Get());
}

void TCPServerSocketAsio::GetLocalBinding(Ref<TCPBindingInfo>& out)
{
   Ref<BindingInfo> binding;
   GetBindingInfo(binding);
   out = binding.IsNull() ? nullptr : &dynamic_cast<TCPBindingInfo&>(*binding);
}

void TCPServerSocketAsio::SetReceiveBufferSize(int32_t size)
{
   GenericServerSocket::SetReceiveBufferSize(size);
}

void TCPServerSocketAsio::SetSendBufferSize(int32_t size)
{
   GenericServerSocket::SetSendBufferSize(size);
}

int32_t TCPServerSocketAsio::SetSocketOption(int32_t level, int32_t optionName, const void* value,
                                             int32_t length)
{
   return GenericServerSocket::SetSocketOption(level, optionName, value, length);
}

void TCPServerSocketAsio::CreateAcceptedStream(StreamSocketObject* socketObject, WorkQueue* queue,
                                               Ref<Stream>& out)
{
   Ref<TCPNativeOptionsImpl<GenericStream>> stream(new TCPNativeOptionsImpl<GenericStream>(socketObject, queue));
   stream->IgnoreEndOfFile();
   ApplyKeepAliveConfig(stream.Get(), GetServerKeepAliveConfig(), "server");
   out = stream;
}

} // namespace System
} // namespace Lattix
