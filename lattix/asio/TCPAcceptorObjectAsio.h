#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lattix/asio/asioInt/StreamSocketObjectImpl.h"

namespace Lattix {
namespace System {

// The IO object of one listening TCP socket: address reuse, no-delay and, for
// IPv6, IPv6-only where the host has IPv4 too.
class TCPAcceptorObjectAsio : public SocketAcceptorObjectImpl<boost::asio::ip::tcp> {
public:
   TCPAcceptorObjectAsio(boost::asio::io_context& ioContext, const Endpoint& endpoint);

   void Open() override;
   void GetBindingInfo(Ref<BindingInfo>& out) override;

protected:
   ~TCPAcceptorObjectAsio() override = default;

private:
   void SetV6Only();
   bool CanOpenIpv4Socket(boost::system::error_code& error);
};

} // namespace System
} // namespace Lattix
