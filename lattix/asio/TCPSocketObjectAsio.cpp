#include "lattix/asio/TCPSocketObjectAsio.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/main/LogTyped.h"

namespace Lattix {
namespace System {

TCPSocketObjectAsio::TCPSocketObjectAsio(boost::asio::io_context& ioContext, const boost::asio::ip::tcp& protocol)
   : StreamSocketObjectImpl(ioContext, protocol, Endpoint(), Endpoint())
{
}

TCPSocketObjectAsio::TCPSocketObjectAsio(boost::asio::io_context& ioContext, const Endpoint& local,
                                         const Endpoint& remote)
   : StreamSocketObjectImpl(ioContext, remote.protocol(), local, remote)
{
}

void TCPSocketObjectAsio::Open()
{
   StreamSocketObjectImpl::Open();
   Service::Logger* logger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Service::LogTyped(logger, Service::LOG_VERBOSE, "set_option; %1, 'no_delay'", static_cast<const Object*>(this));
   }
   LockGuard guard(*this);
   GetStream().set_option(boost::asio::ip::tcp::no_delay(true));
}

void TCPSocketObjectAsio::Close()
{
   CancelAndShutdown({Socket::shutdown_send, Socket::shutdown_receive});
   StreamSocketObjectImpl::Close();
}

void TCPSocketObjectAsio::GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                                         Ref<BindingInfo>& remote)
{
   Endpoint localEndpoint;
   Endpoint remoteEndpoint;
   GetEndpoints(localEndpoint, remoteEndpoint);
   type = &typeid(TCPBindingInfo);
   local = new TCPBindingInfoAsio(localEndpoint);
   remote = new TCPBindingInfoAsio(remoteEndpoint);
}

} // namespace System
} // namespace Lattix
