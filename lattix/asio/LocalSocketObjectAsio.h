#pragma once

#include <cstdint>
#include <typeinfo>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "lattix/asio/asioInt/StreamSocketObjectImpl.h"

namespace Lattix {
namespace System {

// The IO object of one UNIX-domain stream socket: both directions shut down
// in one call before the close; named-pipe binding infos whose peer end
// carries the peer's user id.
class LocalSocketObjectAsio : public StreamSocketObjectImpl<boost::asio::local::stream_protocol> {
public:
   // Default endpoints for a socket an acceptor fills; a remote path for one that connects.
   LocalSocketObjectAsio(boost::asio::io_context& ioContext, const Endpoint& local, const Endpoint& remote);

   // Never throws.
   void Close() override;
   void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local, Ref<BindingInfo>& remote) override;

protected:
   ~LocalSocketObjectAsio() override = default;

private:
   // The peer's uid from SO_PEERCRED, or -1 when it cannot be read.
   int32_t ReadPeerUserId();
};

} // namespace System
} // namespace Lattix
