#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "lattix/asio/asioInt/StreamSocketObjectImpl.h"

namespace Lattix {
namespace System {

// The IO object of one listening UNIX-domain socket. Binding creates the
// socket file; worldAccess opens it to everybody; Close removes it.
class LocalAcceptorObjectAsio : public SocketAcceptorObjectImpl<boost::asio::local::stream_protocol> {
public:
   LocalAcceptorObjectAsio(boost::asio::io_context& ioContext, const Endpoint& endpoint, int32_t worldAccess);

   // A failed chmod throws SystemException; the acceptor stays listening.
   void BindAndListen() override;
   // Never throws; unlinks the file the descriptor is bound to, once.
   void Close() override;
   void GetBindingInfo(Ref<BindingInfo>& out) override;

protected:
   ~LocalAcceptorObjectAsio() override = default;

private:
   // The path the open descriptor is bound to; empty when closed or unbound.
   std::string GetBoundPath();

   const int32_t worldAccess_;
};

} // namespace System
} // namespace Lattix
