/*
 * Opens a listening TCP socket and sets its options one by one, logging each before it is set. For
 * an IPv6 endpoint Open goes on to SetV6Only, which weighs a failure by asking CanOpenIpv4Socket
 * whether the host has IPv4 at all. A failure that matters leaves Open as an exception.
 */
#include "lattix/asio/TCPAcceptorObjectAsio.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/main/LogTyped.h"

namespace Lattix {
namespace System {

namespace {

void LogOption(const char* format, const Object* acceptor)
{
   Service::Logger* logger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Service::LogTyped(logger, Service::LOG_VERBOSE, format, acceptor);
   }
}

// A template because callers pass either the caught system_error or a plain error_code.
template <typename Error>
void LogFailure(const char* format, const Object* acceptor, const Error& error)
{
   Service::Logger* logger = GetConnectionLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Service::LogTyped(logger, Service::LOG_INFO, format, acceptor, error);
   }
}

} // namespace

TCPAcceptorObjectAsio::TCPAcceptorObjectAsio(boost::asio::io_context& ioContext, const Endpoint& endpoint)
   : SocketAcceptorObjectImpl(ioContext, endpoint)
{
}

// Each option under its own hold of the lock; the log lines name the
// acceptor, whose description takes the lock, so they are written without it.
void TCPAcceptorObjectAsio::Open()
{
   // Must come first, since options can only be set on an open socket.
   SocketAcceptorObjectImpl::Open();
   LogOption("set_option; %1, 'reuse_address'", this);
   {
      LockGuard guard(*this);
      GetAcceptor().set_option(Acceptor::reuse_address(true));
   }
   LogOption("set_option; %1, 'no_delay'", this);
   {
      LockGuard guard(*this);
      GetAcceptor().set_option(boost::asio::ip::tcp::no_delay(true));
   }
   if (GetEndpoint().address().is_v6()) {
      SetV6Only();
   }
}

// Fatal only when the host can open IPv4 sockets and the option is known.
void TCPAcceptorObjectAsio::SetV6Only()
{
   LogOption("set_option 'v6_only'; %1", this);
   // The guard lives inside the try block, so unwinding releases the lock before the handler logs
   // and runs the IPv4 test.
   try {
      LockGuard guard(*this);
      GetAcceptor().set_option(boost::asio::ip::v6_only(true));
   } catch (const boost::system::system_error& error) {
      LogFailure("Failed to set_option 'v6_only'; %1, e: %2", this, error);
      if (error.code() == boost::asio::error::no_protocol_option) {
         return;
      }
      boost::system::error_code testError;
      if (CanOpenIpv4Socket(testError)) {
         // Rethrows the original option failure; testError holds no error here.
         throw;
      }
      LogFailure("Failed to open IPv4 socket as a test; %1, e: %2", this, testError);
   }
}

bool TCPAcceptorObjectAsio::CanOpenIpv4Socket(boost::system::error_code& error)
{
   LockGuard guard(*this);
   boost::asio::ip::tcp::socket test(GetAcceptor().get_executor());
   // Opened but never bound, so the test takes no port.
   test.open(boost::asio::ip::tcp::v4(), error);
   if (error) {
      return false;
   }
   boost::system::error_code ignored;
   test.close(ignored);
   return true;
}

void TCPAcceptorObjectAsio::GetBindingInfo(Ref<BindingInfo>& out)
{
   out = new TCPBindingInfoAsio(GetListeningEndpoint());
}

} // namespace System
} // namespace Lattix
