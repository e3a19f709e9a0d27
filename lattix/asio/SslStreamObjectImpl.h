#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "lattix/asio/SslStreamObjectLayer.h"
#include "lattix/asio/asioInt/StreamIoObjectImpl.h"
#include "lattix/main/AtomicRef.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/DanglingSslErrors.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SslStreamObject.h"

namespace boost {
namespace asio {

// The TLS engine's operations over the layer forward the completion's
// associated executor as asio's own composed operations do, so that an
// unspecialised one keeps every engine step on the invocation hook, which
// holds the IO object's lock.
template <typename Lower, typename Operation, typename Handler, typename Executor>
struct associated_executor<ssl::detail::io_op<Lattix::System::SslStreamObjectLayer<Lower>, Operation, Handler>,
                           Executor> : detail::associated_executor_forwarding_base<Handler, Executor> {
   typedef typename associated_executor<Handler, Executor>::type type;

   static type get(const ssl::detail::io_op<Lattix::System::SslStreamObjectLayer<Lower>, Operation, Handler>& operation,
                   const Executor& executor = Executor()) BOOST_ASIO_NOEXCEPT
   {
      return associated_executor<Handler, Executor>::get(operation.handler_, executor);
   }
};

} // namespace asio
} // namespace boost

namespace Lattix {
namespace System {

namespace IoObjectDetail {

template <typename Lower>
struct IsTlsStream<boost::asio::ssl::stream<SslStreamObjectLayer<Lower>>> : std::true_type {};

// A TLS stream is open and has a handle as long as the stream at its bottom.
template <typename Lower>
struct StreamAccess<boost::asio::ssl::stream<SslStreamObjectLayer<Lower>>> {
   using Tls = boost::asio::ssl::stream<SslStreamObjectLayer<Lower>>;
   static bool IsOpen(Tls& stream) { return StreamAccess<Lower>::IsOpen(stream.next_layer().Get()); }
   static int NativeHandle(Tls& stream) { return StreamAccess<Lower>::NativeHandle(stream.next_layer().Get()); }
   // The TLS shutdown alone: it sends the alert at most once and never waits
   // for the peer's; the lower stream stays open.
   static void Close(Tls& stream, boost::system::error_code& error)
   {
      stream.next_layer().RefuseReads(true);
      stream.shutdown(error);
      stream.next_layer().RefuseReads(false);
   }
};

} // namespace IoObjectDetail

// One TLS session over the stream S of the lower object. The lock, the
// readiness waits and every binding kind but TLS belong to the lower object.
template <typename S>
class SslStreamObjectImpl : public SslStreamObject,
                            public StreamIoObjectImpl<boost::asio::ssl::stream<SslStreamObjectLayer<S>>> {
public:
   using TlsStream = boost::asio::ssl::stream<SslStreamObjectLayer<S>>;
   using Base = StreamIoObjectImpl<TlsStream>;
   using WaitHandler = StreamIoObject::WaitHandler;
   using IoHandler = StreamIoObject::IoHandler;
   using ConstBuffer = StreamIoObject::ConstBuffer;
   using MutableBuffer = StreamIoObject::MutableBuffer;
   using ConstBufferSequence = StreamIoObject::ConstBufferSequence;

   // The caller holds the lower object's lock. A session the library cannot
   // create throws its system error; out is then unchanged.
   static void Create(S& lowerStream, boost::asio::ssl::context& context, StreamIoObject* lowerObject,
                      Ref<SslStreamObject>& out)
   {
      out = new SslStreamObjectImpl(lowerStream, context, lowerObject);
   }

   void Lock() override { lowerObject_->Lock(); }
   void Unlock() override { lowerObject_->Unlock(); }
   bool IsLockedByCurrentThread() override { return lowerObject_->IsLockedByCurrentThread(); }

   // The alert is sent at most once and the peer's never awaited; the lower
   // object closes whatever the shutdown gave.
   void Close() override
   {
      Ssl::DrainDanglingSslErrors();
      {
         LockGuard guard(*this);
         boost::system::error_code ignored;
         IoObjectDetail::StreamAccess<TlsStream>::Close(this->GetStream(), ignored);
      }
      lowerObject_->Close();
   }

   void Write(const ConstBuffer& buffer) override
   {
      Ssl::DrainDanglingSslErrors();
      Base::Write(buffer);
   }
   void AsyncWrite(const ConstBuffer& buffer, const IoHandler& handler) override
   {
      Ssl::DrainDanglingSslErrors();
      Base::AsyncWrite(buffer, handler);
   }
   void Write(const ConstBufferSequence& buffers) override
   {
      Ssl::DrainDanglingSslErrors();
      Base::Write(buffers);
   }
   void AsyncWrite(const ConstBufferSequence& buffers, const IoHandler& handler) override
   {
      Ssl::DrainDanglingSslErrors();
      Base::AsyncWrite(buffers, handler);
   }
   std::size_t ReadSome(const MutableBuffer& buffer) override
   {
      Ssl::DrainDanglingSslErrors();
      return Base::ReadSome(buffer);
   }
   void AsyncReadSome(const MutableBuffer& buffer, const IoHandler& handler) override
   {
      Ssl::DrainDanglingSslErrors();
      Base::AsyncReadSome(buffer, handler);
   }

   // Readiness of the bottom stream, not of decrypted data.
   void AsyncWaitReadable(const WaitHandler& handler) override { lowerObject_->AsyncWaitReadable(handler); }
   void AsyncWaitWritable(const WaitHandler& handler) override { lowerObject_->AsyncWaitWritable(handler); }

   void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local, Ref<BindingInfo>& remote) override
   {
      type = &typeid(SSLBindingInfo);
      local = localBindingInfo_.Get();
      remote = remoteBindingInfo_.Get();
   }

   bool TakeIfType(const std::type_info& expected, Ref<BindingInfo>& local, Ref<BindingInfo>& remote) override
   {
      if (expected != typeid(SSLBindingInfo)) {
         return lowerObject_->TakeIfType(expected, local, remote);
      }
      const std::type_info* type = nullptr;
      GetBindingInfo(type, local, remote);
      return true;
   }

   // One more layer over this one; a nested object refuses a third.
   void CreateSslStreamObject(boost::asio::ssl::context& context, Ref<SslStreamObject>& out) override
   {
      LockGuard guard(*this);
      TlsStream& stream = this->GetStream();
      if constexpr (IoObjectDetail::IsTlsStream<S>::value) {
         (void)stream;
         (void)context;
         (void)out;
         throw NotSupportedException();
      } else {
         SslStreamObjectImpl<TlsStream>::Create(stream, context, this, out);
      }
   }

   void AsyncHandshake(int type, const WaitHandler& handler) override
   {
      Ref<SslStreamObjectImpl> self(this);
      auto completion = IoObjectDetail::MakeLockedCompletion(
         this, [self, handler](const boost::system::error_code& error) { handler(error); });
      LockGuard guard(*this);
      TlsStream& stream = this->GetStream();
      if (type == kHandshakeRenegotiate) {
         // Once the session is established, the engine's accept step is the
         // library's plain handshake step, in either role.
         ::SSL_renegotiate(stream.native_handle());
      }
      stream.async_handshake(type == kHandshakeClient ? TlsStream::client : TlsStream::server, completion);
   }

   SSL* GetSsl() override
   {
      LockGuard guard(*this);
      return this->GetStream().native_handle();
   }

   void SetBindingInfo(SSLBindingInfo* local, SSLBindingInfo* remote) override
   {
      localBindingInfo_.Set(Ref<SSLBindingInfo>(local));
      remoteBindingInfo_.Set(Ref<SSLBindingInfo>(remote));
   }

   std::function<void()> ExchangeBeforeNextRead(std::function<void()> step) override
   {
      if (IsLockedByCurrentThread()) {
         return this->GetStream().next_layer().ExchangeBeforeNextRead(std::move(step));
      }
      LockGuard guard(*this);
      return this->GetStream().next_layer().ExchangeBeforeNextRead(std::move(step));
   }

   std::string ToString() const override { return FormatToString("SSL(%1)", lowerObject_->ToString()); }

protected:
   // Bindings first, then the lower object, then (in the base) the session.
   ~SslStreamObjectImpl() override
   {
      remoteBindingInfo_.Clear();
      localBindingInfo_.Clear();
      lowerObject_ = nullptr;
   }

private:
   SslStreamObjectImpl(S& lowerStream, boost::asio::ssl::context& context, StreamIoObject* lowerObject)
      : Base(SslStreamObjectLayer<S>(lowerStream), context), lowerObject_(lowerObject)
   {
   }

   Ref<StreamIoObject> lowerObject_;
   AtomicRef<SSLBindingInfo> localBindingInfo_;
   AtomicRef<SSLBindingInfo> remoteBindingInfo_;
};

} // namespace System
} // namespace Lattix
