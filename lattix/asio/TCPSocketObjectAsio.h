#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lattix/asio/asioInt/StreamSocketObjectImpl.h"

namespace Lattix {
namespace System {

// The IO object of one TCP socket: no-delay on open, shutdown before close,
// TCP binding infos.
class TCPSocketObjectAsio : public StreamSocketObjectImpl<boost::asio::ip::tcp> {
public:
   // A closed socket for an acceptor to fill.
   TCPSocketObjectAsio(boost::asio::io_context& ioContext, const boost::asio::ip::tcp& protocol);
   // A socket that connects to remote; a default local endpoint means no bind.
   TCPSocketObjectAsio(boost::asio::io_context& ioContext, const Endpoint& local, const Endpoint& remote);

   void Open() override;
   void Close() override;
   void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local, Ref<BindingInfo>& remote) override;

protected:
   ~TCPSocketObjectAsio() override = default;
};

} // namespace System
} // namespace Lattix
