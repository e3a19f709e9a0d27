#pragma once

#include <cstdint>
#include <initializer_list>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lattix/asio/asioInt/StreamIoObjectImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LogTyped.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SocketAcceptorObject.h"
#include "lattix/system/StreamSocketObject.h"

namespace Lattix {
namespace System {

template <typename P>
class SocketAcceptorObjectImpl;

// A stream IO object over a socket of protocol P that knows its protocol and
// both endpoints. The endpoints are refreshed from the system on every binding
// query and at Close, and keep their last values after the close.
template <typename P>
class StreamSocketObjectImpl : public virtual StreamSocketObject,
                               public StreamIoObjectImpl<boost::asio::basic_stream_socket<P>> {
public:
   using Socket = boost::asio::basic_stream_socket<P>;
   using Endpoint = typename P::endpoint;
   using WaitHandler = StreamIoObject::WaitHandler;

   void Close() override
   {
      {
         LockGuard guard(*this);
         CacheEndpoints();
      }
      StreamIoObjectImpl<Socket>::Close();
   }

   void AsyncWaitReadable(const WaitHandler& handler) override { this->StartReadinessWait(true, handler); }
   void AsyncWaitWritable(const WaitHandler& handler) override { this->StartReadinessWait(false, handler); }

   void Open() override
   {
      LockGuard guard(*this);
      Socket& socket = this->GetStream();
      socket.open(protocol_);
      if (localEndpoint_ == Endpoint()) {
         return;
      }
      socket.bind(localEndpoint_);
   }

   void SetReceiveBufferSize(int32_t bytes) override
   {
      LockGuard guard(*this);
      this->GetStream().set_option(boost::asio::socket_base::receive_buffer_size(bytes));
   }

   void SetSendBufferSize(int32_t bytes) override
   {
      LockGuard guard(*this);
      this->GetStream().set_option(boost::asio::socket_base::send_buffer_size(bytes));
   }

   void AsyncConnect(const WaitHandler& handler) override
   {
      Ref<StreamSocketObjectImpl> self(this);
      LockGuard guard(*this);
      Socket& socket = this->GetStream();
      if (!socket.is_open()) {
         boost::system::error_code error;
         socket.open(remoteEndpoint_.protocol(), error);
         if (error) {
            boost::asio::post(socket.get_executor(), [self, handler, error]() { handler(error); });
            return;
         }
      }
      socket.async_connect(remoteEndpoint_, [self, handler](const boost::system::error_code& error) {
         self->CompleteConnect(error, handler);
      });
   }

protected:
   StreamSocketObjectImpl(boost::asio::io_context& ioContext, const P& protocol, const Endpoint& localEndpoint,
                          const Endpoint& remoteEndpoint)
      : StreamIoObjectImpl<Socket>(ioContext),
        protocol_(protocol),
        localEndpoint_(localEndpoint),
        remoteEndpoint_(remoteEndpoint)
   {
   }

   ~StreamSocketObjectImpl() override = default;

   // The first step of a socket's Close: cancels pending operations, then shuts the
   // directions down in order; a failure other than "not connected" is logged.
   void CancelAndShutdown(std::initializer_list<typename Socket::shutdown_type> directions)
   {
      Service::Logger* logger = GetIoLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
         Service::LogTyped(logger, Service::LOG_VERBOSE, "shutdown; %1", static_cast<const Object*>(this));
      }
      try {
         LockGuard guard(*this);
         // Pending operations end as canceled: the shutdown would otherwise wake
         // a pending receive with end of file before the close cancels it.
         boost::system::error_code ignored;
         this->GetStream().cancel(ignored);
         for (typename Socket::shutdown_type direction : directions) {
            this->GetStream().shutdown(direction);
         }
      } catch (const boost::system::system_error& error) {
         // A socket that never connected has nothing to shut down.
         Service::Logger* connectionLogger = GetConnectionLogger();
         if (error.code() != boost::asio::error::not_connected &&
             LATTIX_LOG_ENABLED(connectionLogger, Service::LOG_INFO)) {
            Service::LogTyped(connectionLogger, Service::LOG_INFO, "Failed to shutdown socket; %1, e: %2",
                              static_cast<const Object*>(this), error);
         }
      }
   }

   // Under the lock. A failing query leaves that endpoint, and after a local
   // failure the remote one too, as it was.
   void CacheEndpoints()
   {
      Socket& socket = this->GetStream();
      boost::system::error_code error;
      Endpoint local = socket.local_endpoint(error);
      if (error) {
         return;
      }
      localEndpoint_ = local;
      Endpoint remote = socket.remote_endpoint(error);
      if (error) {
         return;
      }
      remoteEndpoint_ = remote;
   }

   // Refreshed endpoints for a binding query.
   void GetEndpoints(Endpoint& local, Endpoint& remote)
   {
      LockGuard guard(*this);
      CacheEndpoints();
      local = localEndpoint_;
      remote = remoteEndpoint_;
   }

private:
   friend class SocketAcceptorObjectImpl<P>;

   // On an IO thread, without the lock: a connected socket turns non-blocking
   // before the handler learns of it.
   void CompleteConnect(const boost::system::error_code& error, const WaitHandler& handler)
   {
      if (error) {
         handler(error);
         return;
      }
      handler(EnableNonBlocking());
   }

   boost::system::error_code EnableNonBlocking()
   {
      LockGuard guard(*this);
      Socket& socket = this->GetStream();
      boost::system::error_code error;
      if (!socket.non_blocking()) {
         socket.non_blocking(true, error);
      }
      return error;
   }

   P protocol_;
   Endpoint localEndpoint_;
   Endpoint remoteEndpoint_;
};

// A listening socket of protocol P that accepts into socket objects of P.
template <typename P>
class SocketAcceptorObjectImpl : public virtual SocketAcceptorObject, public LockableObjectImpl {
public:
   using Acceptor = boost::asio::basic_socket_acceptor<P>;
   using Endpoint = typename P::endpoint;

   void Open() override
   {
      LockGuard guard(*this);
      GetAcceptor().open(endpoint_.protocol());
   }

   void Close() override
   {
      int handle = -1;
      boost::system::error_code error;
      {
         LockGuard guard(*this);
         handle = GetHandleLocked();
         GetAcceptor().close(error);
      }
      Service::Logger* logger = GetConnectionLogger();
      if (error && LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Service::LogTyped(logger, Service::LOG_WARNING, "Failed to close server socket; %1, e: %2",
                           FormatDescription(handle), error);
      }
   }

   void BindAndListen() override
   {
      LockGuard guard(*this);
      Acceptor& acceptor = GetAcceptor();
      acceptor.bind(endpoint_);
      acceptor.listen(kListenBacklog);
      boost::system::error_code error;
      Endpoint bound = acceptor.local_endpoint(error);
      if (!error) {
         boundEndpoint_ = bound;
      }
   }

   void SetReceiveBufferSize(int32_t bytes) override
   {
      LockGuard guard(*this);
      GetAcceptor().set_option(boost::asio::socket_base::receive_buffer_size(bytes));
   }

   void SetSendBufferSize(int32_t bytes) override
   {
      LockGuard guard(*this);
      GetAcceptor().set_option(boost::asio::socket_base::send_buffer_size(bytes));
   }

   // The peer's lock and then the acceptor's, never both: they share one rank.
   void AsyncAccept(StreamSocketObject* peer, const AcceptHandler& handler) override
   {
      StreamSocketObjectImpl<P>* peerObject = dynamic_cast<StreamSocketObjectImpl<P>*>(peer);
      if (peerObject == nullptr) {
         throw InvalidArgumentException("Peer is not a socket object of the acceptor's protocol");
      }
      typename StreamSocketObjectImpl<P>::Socket* peerSocket = nullptr;
      {
         LockGuard peerGuard(*peerObject);
         peerSocket = &peerObject->GetStream();
      }
      LockGuard guard(*this);
      GetAcceptor().async_accept(*peerSocket, AcceptHandler(handler));
   }

   void GetBindingInfo(Ref<BindingInfo>&) override { throw NotSupportedException(); }

   // No lock: the endpoint never changes and the descriptor is read as it is.
   int SetNativeOption(int level, int optionName, const void* value, int valueLength) override
   {
      return ::setsockopt(acceptor_.native_handle(), level, optionName, value,
                          static_cast<socklen_t>(valueLength));
   }

   // "<acceptor p:0x..., h:..., binding>"
   std::string ToString() const override
   {
      SocketAcceptorObjectImpl& self = const_cast<SocketAcceptorObjectImpl&>(*this);
      int handle = -1;
      {
         LockGuard guard(self);
         handle = self.GetHandleLocked();
      }
      return self.FormatDescription(handle);
   }

protected:
   static const int kListenBacklog = 128;

   SocketAcceptorObjectImpl(boost::asio::io_context& ioContext, const Endpoint& endpoint)
      : LockableObjectImpl(kIoObjectLockRank), acceptor_(ioContext), endpoint_(endpoint)
   {
   }

   ~SocketAcceptorObjectImpl() override = default;

   // The caller holds the acceptor's lock.
   Acceptor& GetAcceptor()
   {
      LATTIX_ASSERT(IsLockedByCurrentThread());
      return acceptor_;
   }

   const Endpoint& GetEndpoint() const { return endpoint_; }

   // The endpoint the system bound once listening (a port 0 becomes the real
   // port), kept after the close; the configured one before.
   Endpoint GetListeningEndpoint()
   {
      LockGuard guard(*this);
      return boundEndpoint_ == Endpoint() ? endpoint_ : boundEndpoint_;
   }

   std::string FormatDescription(int handle)
   {
      Ref<BindingInfo> binding;
      GetBindingInfo(binding);
      return FormatToString("<acceptor p:0x%1, h:%2, %3>", static_cast<const void*>(this), handle,
                            binding.IsNull() ? std::string() : binding->ToString());
   }

private:
   int GetHandleLocked()
   {
      Acceptor& acceptor = GetAcceptor();
      return acceptor.is_open() ? static_cast<int>(acceptor.native_handle()) : -1;
   }

   Acceptor acceptor_;
   Endpoint endpoint_;
   Endpoint boundEndpoint_;
};

} // namespace System
} // namespace Lattix
