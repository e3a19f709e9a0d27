/*
 * Binds and listens on a UNIX-domain path, optionally widens the socket file's mode, and removes
 * the file on close. The path to remove is asked of the open descriptor, so Close has to read it
 * before the base class closes the socket. An unbound or already closed acceptor yields an empty
 * path, and nothing is unlinked.
 */
#include "lattix/asio/LocalAcceptorObjectAsio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/system/system_error.hpp>

#include "lattix/asio/LocalBindingInfoAsio.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"

namespace Lattix {
namespace System {

namespace {

void LogVerbose(const char* format, const Object* acceptor)
{
   Service::Logger* logger = GetIoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Service::LogTyped(logger, Service::LOG_VERBOSE, format, acceptor);
   }
}

} // namespace

LocalAcceptorObjectAsio::LocalAcceptorObjectAsio(boost::asio::io_context& ioContext, const Endpoint& endpoint,
                                                 int32_t worldAccess)
   : SocketAcceptorObjectImpl(ioContext, endpoint), worldAccess_(worldAccess)
{
}

void LocalAcceptorObjectAsio::BindAndListen()
{
   SocketAcceptorObjectImpl::BindAndListen();
   if (worldAccess_ == 0) {
      return;
   }
   LogVerbose("chmod file; %1, access: S_IRWXU | S_IRWXG | S_IRWXO", this);
   // bind creates the file with the process umask applied, so the full mode can only be set
   // afterwards.
   if (::chmod(GetEndpoint().path().c_str(), S_IRWXU | S_IRWXG | S_IRWXO) < 0) {
      throw SystemException(errno);
   }
}

std::string LocalAcceptorObjectAsio::GetBoundPath()
{
   try {
      // Held for the query alone; it is released before Close goes on to the base class.
      LockGuard guard(*this);
      return GetAcceptor().local_endpoint().path();
   } catch (const boost::system::system_error&) {
      // Closed (EBADF without a system call) or unbound: nothing to remove.
      return std::string();
   }
}

void LocalAcceptorObjectAsio::Close()
{
   std::string path = GetBoundPath();
   SocketAcceptorObjectImpl::Close();
   if (path.empty()) {
      return;
   }
   LogVerbose("unlink file; %1", this);
   ::unlink(path.c_str());
}

void LocalAcceptorObjectAsio::GetBindingInfo(Ref<BindingInfo>& out)
{
   // A listening end has no peer, so GetAuthToken on this info gives null.
   out = new LocalBindingInfoAsio(GetEndpoint(), LocalBindingInfoAsio::kNoUserId);
}

} // namespace System
} // namespace Lattix
