#include "lattix/asio/TCPClientSocketAsio.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/asio/TCPAddressResolver.h"
#include "lattix/asio/TCPBindingInfoAsio.h"

namespace Lattix {
namespace System {

namespace {

using boost::asio::ip::address;
using boost::system::error_code;

// Empty text is 0.0.0.0; IPv6 text (with a scope) first, then IPv4.
address ParseLocalAddress(const std::string& text)
{
   if (text.empty()) {
      return boost::asio::ip::address_v4::any();
   }
   error_code error;
   boost::asio::ip::address_v6 version6 = boost::asio::ip::make_address_v6(text, error);
   if (!error) {
      return version6;
   }
   boost::asio::ip::address_v4 version4 = boost::asio::ip::make_address_v4(text, error);
   if (!error) {
      return version4;
   }
   ThrowErrorCode(error);
   return address();
}

} // namespace

TCPClientSocketAsio::TCPClientSocketAsio() = default;

TCPClientSocketAsio::TCPClientSocketAsio(WorkQueue* queue) : TCPNativeOptionsImpl<GenericClientSocket>(queue) {}

void TCPClientSocketAsio::Connect(const std::string& host, int32_t port)
{
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver(host, port, false));
   resolver->SetFailureGate(GetFailureGate());
   GenericClientSocket::Connect(resolver.Get());
}

void TCPClientSocketAsio::AsyncConnect(const std::string& host, int32_t port, const ConnectHandler& handler)
{
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver(host, port, false));
   resolver->SetFailureGate(GetFailureGate());
   Ref<TCPClientSocketAsio> self(this);
   GenericClientSocket::AsyncConnect(resolver.Get(), [self, handler](GenericClientSocket* socket,
                                                                      Exception* exception) {
      if (exception == nullptr && socket != nullptr) {
         ApplyKeepAliveConfig(self.Get(), GetClientKeepAliveConfig(), "client");
      }
      if (handler) {
         handler(self.Get(), exception);
      }
   });
}

void TCPClientSocketAsio::SetReceiveBufferSize(int32_t size)
{
   GenericClientSocket::SetReceiveBufferSize(size);
}

void TCPClientSocketAsio::SetSendBufferSize(int32_t size)
{
   GenericClientSocket::SetSendBufferSize(size);
}

void TCPClientSocketAsio::SetSocketSetupCallback(const SocketSetupCallback& callback)
{
   GenericClientSocket::SetSocketSetup(callback);
}

void TCPClientSocketAsio::SetConnectFailureGate(const TCPClientSocket::FailureGate& gate)
{
   GenericClientSocket::SetFailureGate(gate);
}

void TCPClientSocketAsio::Bind(const std::string& localAddress, int32_t localPort)
{
   address local = ParseLocalAddress(localAddress);
   uint16_t port = localPort < 0 ? 0 : static_cast<uint16_t>(localPort);
   Ref<BindingInfo> binding(new TCPBindingInfoAsio(boost::asio::ip::tcp::endpoint(local, port)));
   GenericClientSocket::Bind(binding.Get());
}

} // namespace System
} // namespace Lattix
