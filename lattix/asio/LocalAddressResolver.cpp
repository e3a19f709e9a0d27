/*
 * Turns one socket path into one IO object per resolution, without any name lookup. Resolve, or
 * the posted completion of AsyncResolve, clears handedOut_; the next GetNextSocket or
 * GetNextAcceptor builds the object and sets the flag, and later calls return false until the next
 * resolution. Both getters share the flag, so a resolution yields a socket or an acceptor, not
 * both.
 */
#include "lattix/asio/LocalAddressResolver.h"

#include <boost/system/error_code.hpp>

#include "lattix/asio/LocalAcceptorObjectAsio.h"
#include "lattix/asio/LocalBindingInfoAsio.h"
#include "lattix/asio/LocalSocketObjectAsio.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

using Endpoint = LocalBindingInfoAsio::Endpoint;

} // namespace

LocalAddressResolver::LocalAddressResolver(const std::string& path)
   : LockableObjectImpl(kLockRank),
     ioContext_(GetCurrentWorkBinder()->GetIoService()),
     path_(path),
     worldAccess_(0)
{
}

LocalAddressResolver::LocalAddressResolver(const std::string& path, int32_t worldAccess)
   : LockableObjectImpl(),
     ioContext_(GetCurrentWorkBinder()->GetIoService()),
     path_(path),
     worldAccess_(worldAccess)
{
}

std::string LocalAddressResolver::ToString() const
{
   return FormatToString("<resolver p:0x%1, '%2'>", static_cast<const void*>(this), path_);
}

void LocalAddressResolver::Resolve()
{
   handedOut_ = false;
}

void LocalAddressResolver::AsyncResolve(const ResolveHandler& handler)
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   {
      LockGuard guard(*this);
      pendingHandler_ = handler;
   }
   // Posted without the lock: the pool takes locks of its own.
   Ref<LocalAddressResolver> self(this);
   // The captured reference keeps the resolver alive until the pool has run the completion.
   pool->ScheduleIOCompletion(nullptr, 0, [self](Exception*, int32_t) { self->CompleteAsyncResolve(); });
}

void LocalAddressResolver::CompleteAsyncResolve()
{
   ResolveHandler handler;
   {
      LockGuard guard(*this);
      handedOut_ = false;
      // The swap moves the handler out under the lock, so it runs unlocked and may use the
      // resolver again, and its captures do not stay behind in pendingHandler_.
      handler.swap(pendingHandler_);
   }
   handler(boost::system::error_code());
}

bool LocalAddressResolver::GetNextSocket(BindingInfo*, Ref<StreamSocketObject>& out)
{
   if (handedOut_) {
      return false;
   }
   Endpoint remote = MakeLocalEndpoint(path_);
   out = new LocalSocketObjectAsio(ioContext_, Endpoint(), remote);
   // Set last: if MakeLocalEndpoint refuses the path, the exception leaves the candidate still to
   // be handed out.
   handedOut_ = true;
   return true;
}

bool LocalAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& socketFactory,
                                           int32_t& priority)
{
   if (handedOut_) {
      return false;
   }
   Endpoint endpoint = MakeLocalEndpoint(path_);
   out = new LocalAcceptorObjectAsio(ioContext_, endpoint, worldAccess_);
   boost::asio::io_context& ioContext = ioContext_;
   // Captures the context and not the resolver, so the factory may outlive the resolver but not
   // the context.
   socketFactory = [&ioContext](Ref<StreamSocketObject>& peer) {
      peer = new LocalSocketObjectAsio(ioContext, Endpoint(), Endpoint());
   };
   priority = 1;
   handedOut_ = true;
   return true;
}

} // namespace System
} // namespace Lattix
