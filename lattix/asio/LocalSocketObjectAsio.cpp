/*
 * Runs a UNIX-domain stream socket that shuts both directions down before it closes and describes
 * its two ends as named-pipe binding infos. For the peer's end it reads SO_PEERCRED through a
 * small class shaped for asio's get_option, which takes level, name, buffer and size from it. A
 * system error in that query becomes kNoUserId, so it does not fail GetBindingInfo.
 */
#include "lattix/asio/LocalSocketObjectAsio.h"

#include <sys/socket.h>

#include <cstddef>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/LocalBindingInfoAsio.h"
#include "lattix/main/LogTyped.h"

namespace Lattix {
namespace System {

namespace {

using Protocol = boost::asio::local::stream_protocol;

// The kernel's credentials record {pid, uid, gid} as a gettable asio option.
class PeerCredentialsOption {
public:
   template <typename P>
   int level(const P&) const
   {
      return SOL_SOCKET;
   }
   template <typename P>
   int name(const P&) const
   {
      return SO_PEERCRED;
   }
   template <typename P>
   struct ucred* data(const P&)
   {
      return &credentials_;
   }
   template <typename P>
   std::size_t size(const P&) const
   {
      return sizeof(credentials_);
   }
   // After a successful query asio passes the length the kernel wrote. 12 bytes is accepted;
   // another length means the record is not the expected one, and the length_error is not caught
   // by the system_error handler in ReadPeerUserId.
   template <typename P>
   void resize(const P&, std::size_t size)
   {
      if (size != sizeof(credentials_)) {
         throw std::length_error("SO_PEERCRED socket option resize");
      }
   }

   uid_t GetUserId() const { return credentials_.uid; }

private:
   struct ucred credentials_ = {};
};

static_assert(sizeof(struct ucred) == 12, "the credentials record is three 32-bit fields");

} // namespace

LocalSocketObjectAsio::LocalSocketObjectAsio(boost::asio::io_context& ioContext, const Endpoint& local,
                                             const Endpoint& remote)
   : StreamSocketObjectImpl(ioContext, Protocol(), local, remote)
{
}

void LocalSocketObjectAsio::Close()
{
   // Goes first because it needs the open descriptor; a shutdown acts on the connection itself,
   // while a close gives up only this descriptor.
   CancelAndShutdown({Socket::shutdown_both});
   StreamSocketObjectImpl::Close();
}

int32_t LocalSocketObjectAsio::ReadPeerUserId()
{
   PeerCredentialsOption credentials;
   try {
      LockGuard guard(*this);
      GetStream().get_option(credentials);
   } catch (const boost::system::system_error&) {
      // No peer (never connected, closed): the peer end carries no user id.
      return LocalBindingInfoAsio::kNoUserId;
   }
   // uid_t is unsigned: 1000 stays 1000, while 4294967295, the invalid uid, becomes -1 and so
   // reads as kNoUserId.
   return static_cast<int32_t>(credentials.GetUserId());
}

void LocalSocketObjectAsio::GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                                           Ref<BindingInfo>& remote)
{
   Endpoint localEndpoint;
   Endpoint remoteEndpoint;
   GetEndpoints(localEndpoint, remoteEndpoint);
   int32_t remoteUserId = ReadPeerUserId();
   local = new LocalBindingInfoAsio(localEndpoint, LocalBindingInfoAsio::kNoUserId);
   remote = new LocalBindingInfoAsio(remoteEndpoint, remoteUserId);
   type = &typeid(NamedPipeBindingInfo);
}

} // namespace System
} // namespace Lattix
