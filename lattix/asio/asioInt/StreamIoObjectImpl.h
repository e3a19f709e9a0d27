#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/SyncWaitLock.h"
#include "lattix/system/CompletionWaiter.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/StreamIoObject.h"
#include "lattix/system/WriteWaitGate.h"

namespace Lattix {
namespace System {

// Every IO object's lock: the innermost of the socket layer.
const int32_t kIoObjectLockRank = 2000000007;

namespace IoObjectDetail {

// Runs each completion step of an operation under the IO object's lock, and
// the final handler with the lock released. The asio composed operations pass
// the invocation hook on to their inner handler, so every intermediate step
// (each send of a composed write) runs locked too. A write's completion also
// counts the object's pending writes down, still under the lock.
template <typename Handler>
class LockedCompletion {
public:
   LockedCompletion(LockableObject* object, Handler handler, int* pendingWrites = nullptr)
      : object_(object), handler_(std::move(handler)), pendingWrites_(pendingWrites)
   {
   }

   template <typename... Arguments>
   void operator()(Arguments&&... arguments)
   {
      if (pendingWrites_ != nullptr) {
         --*pendingWrites_;
      }
      ScopedUnlock unlock(*object_);
      handler_(std::forward<Arguments>(arguments)...);
   }

   // The step may move this handler into the next operation: keep the raw
   // object, which that operation's reference keeps alive.
   template <typename Function>
   friend void asio_handler_invoke(Function& function, LockedCompletion* completion)
   {
      LockGuard guard(*completion->object_.Get());
      function();
   }
   template <typename Function>
   friend void asio_handler_invoke(const Function& function, LockedCompletion* completion)
   {
      LockGuard guard(*completion->object_.Get());
      Function copy(function);
      copy();
   }

private:
   Ref<LockableObject> object_;
   Handler handler_;
   int* pendingWrites_;
};

template <typename Handler>
LockedCompletion<Handler> MakeLockedCompletion(LockableObject* object, Handler handler, int* pendingWrites = nullptr)
{
   return LockedCompletion<Handler>(object, std::move(handler), pendingWrites);
}

// Stores a synchronous call's result and wakes the calling thread.
struct SyncCompletion {
   boost::system::error_code* error;
   std::size_t* count;
   SyncWaitLock* record;

   void operator()(const boost::system::error_code& result, std::size_t transferred) const
   {
      *error = result;
      *count = transferred;
      CompletionWaiter::Complete(*record, nullptr);
   }
};

// The bytes of a buffer or a sequence after the first count.
inline boost::asio::const_buffer SkipBytes(const boost::asio::const_buffer& buffer, std::size_t count)
{
   return buffer + count;
}
inline std::vector<boost::asio::const_buffer> SkipBytes(const std::vector<boost::asio::const_buffer>& buffers,
                                                        std::size_t count)
{
   std::vector<boost::asio::const_buffer> rest;
   for (const boost::asio::const_buffer& buffer : buffers) {
      if (count >= buffer.size()) {
         count -= buffer.size();
      } else {
         rest.push_back(buffer + count);
         count = 0;
      }
   }
   return rest;
}

// Stream sockets (TCP, UNIX-domain): a synchronous write sends at once without
// a change of the descriptor's mode.
template <typename S>
struct IsStreamSocket : std::false_type {};
template <typename P, typename E>
struct IsStreamSocket<boost::asio::basic_stream_socket<P, E>> : std::true_type {};

// The most buffers one send of a composed write takes.
const std::size_t kMaxSendBuffers = 16;

// One send that never blocks and raises no SIGPIPE, as the composed write's
// own sends; the error as the composed write reports it.
inline std::size_t SendWithoutBlocking(int handle, const boost::asio::const_buffer& buffer,
                                       boost::system::error_code& error)
{
   for (;;) {
      ssize_t sent = ::send(handle, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
         return static_cast<std::size_t>(sent);
      }
      if (errno != EINTR) {
         error.assign(errno, boost::asio::error::get_system_category());
         return 0;
      }
   }
}
inline std::size_t SendWithoutBlocking(int handle, const std::vector<boost::asio::const_buffer>& buffers,
                                       boost::system::error_code& error)
{
   iovec parts[kMaxSendBuffers];
   std::size_t count = 0;
   for (const boost::asio::const_buffer& buffer : buffers) {
      if (count == kMaxSendBuffers) {
         break;
      }
      parts[count].iov_base = const_cast<void*>(buffer.data());
      parts[count].iov_len = buffer.size();
      ++count;
   }
   msghdr message = msghdr();
   message.msg_iov = parts;
   message.msg_iovlen = count;
   for (;;) {
      ssize_t sent = ::sendmsg(handle, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
         return static_cast<std::size_t>(sent);
      }
      if (errno != EINTR) {
         error.assign(errno, boost::asio::error::get_system_category());
         return 0;
      }
   }
}

// Streams with a user non-blocking flag (sockets, descriptors) try the system
// call first; a TLS stream has none.
template <typename S, typename = void>
struct TriesSystemCallFirst : std::false_type {};
template <typename S>
struct TriesSystemCallFirst<S, decltype(void(std::declval<S&>().non_blocking()))> : std::true_type {};

// What the template asks of the stream itself: sockets and descriptors answer
// directly; a layered stream (TLS) specialises this with its bottom layer.
template <typename S>
struct StreamAccess {
   static bool IsOpen(S& stream) { return stream.is_open(); }
   static int NativeHandle(S& stream) { return stream.is_open() ? static_cast<int>(stream.native_handle()) : -1; }
   static void Close(S& stream, boost::system::error_code& error) { stream.close(error); }
};

// True for a TLS stream (SslStreamObjectImpl.h), whose own object makes the
// next TLS layer.
template <typename S>
struct IsTlsStream : std::false_type {};

} // namespace IoObjectDetail

template <typename S>
class SslStreamObjectImpl;

// The IO object over one asio stream S. Every operation that touches the
// stream holds the object's lock; handlers run with it released.
template <typename S>
class StreamIoObjectImpl : public virtual StreamIoObject, public LockableObjectImpl {
public:
   using Stream = S;

   bool IsOpen() override
   {
      LockGuard guard(*this);
      return IoObjectDetail::StreamAccess<S>::IsOpen(GetStream());
   }

   void Close() override
   {
      int handle = -1;
      boost::system::error_code error;
      {
         LockGuard guard(*this);
         handle = GetNativeHandleLocked();
         IoObjectDetail::StreamAccess<S>::Close(GetStream(), error);
      }
      Service::Logger* logger = GetConnectionLogger();
      if (error && LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         LogWithTwoArgs(logger, Service::LOG_WARNING, "Failed to close IO stream; %1, e: %2",
                        FormatDescription(handle), error);
      }
   }

   void Write(const ConstBuffer& buffer) override { WriteAndWait(buffer); }

   void AsyncWrite(const ConstBuffer& buffer, const IoHandler& handler) override
   {
      LockGuard guard(*this);
      if (TryWriteAtOnce(buffer, handler)) {
         return;
      }
      StartAsyncWrite(buffer, handler);
   }

   void Write(const ConstBufferSequence& buffers) override { WriteAndWait(buffers); }

   void AsyncWrite(const ConstBufferSequence& buffers, const IoHandler& handler) override
   {
      LockGuard guard(*this);
      StartAsyncWrite(buffers, handler);
   }

   std::size_t ReadSome(const MutableBuffer& buffer) override
   {
      SyncWaitLock& record = InitSyncWaitLock();
      boost::system::error_code error;
      std::size_t count = 0;
      {
         LockGuard guard(*this);
         if (TryReadAtOnce(buffer, count)) {
            return count;
         }
         GetStream().async_read_some(
            buffer, IoObjectDetail::MakeLockedCompletion(this, IoObjectDetail::SyncCompletion{&error, &count, &record}));
      }
      CompletionWaiter::Wait(record);
      if (error) {
         throw boost::system::system_error(error);
      }
      // A stream socket reports end of file as an error, never as 0 bytes.
      LATTIX_ASSERT(count != 0 || buffer.size() == 0);
      return count;
   }

   void AsyncReadSome(const MutableBuffer& buffer, const IoHandler& handler) override
   {
      LockGuard guard(*this);
      GetStream().async_read_some(buffer, IoObjectDetail::MakeLockedCompletion(this, handler));
   }

   void AsyncWaitReadable(const WaitHandler&) override { throw NotSupportedException(); }
   void AsyncWaitWritable(const WaitHandler&) override { throw NotSupportedException(); }

   int GetNativeHandle() override
   {
      LockGuard guard(*this);
      return GetNativeHandleLocked();
   }

   void GetBindingInfo(const std::type_info*&, Ref<BindingInfo>&, Ref<BindingInfo>&) override
   {
      throw NotSupportedException();
   }

   bool TakeIfType(const std::type_info& expected, Ref<BindingInfo>& local, Ref<BindingInfo>& remote) override
   {
      const std::type_info* type = nullptr;
      Ref<BindingInfo> foundLocal;
      Ref<BindingInfo> foundRemote;
      GetBindingInfo(type, foundLocal, foundRemote);
      if (type == nullptr || *type != expected) {
         return false;
      }
      local = foundLocal;
      remote = foundRemote;
      return true;
   }

   // A TLS session over this object's stream, sharing this object's lock.
   void CreateSslStreamObject(boost::asio::ssl::context& context, Ref<SslStreamObject>& out) override
   {
      if constexpr (IoObjectDetail::IsTlsStream<S>::value) {
         (void)context;
         (void)out;
         throw NotSupportedException();
      } else {
         LockGuard guard(*this);
         SslStreamObjectImpl<S>::Create(GetStream(), context, this, out);
      }
   }

   std::string ToString() const override
   {
      StreamIoObjectImpl& self = const_cast<StreamIoObjectImpl&>(*this);
      return self.FormatDescription(self.GetNativeHandle());
   }

protected:
   template <typename... StreamArguments>
   explicit StreamIoObjectImpl(StreamArguments&&... streamArguments)
      : LockableObjectImpl(kIoObjectLockRank), stream_(std::forward<StreamArguments>(streamArguments)...)
   {
   }

   // The stream closes an open descriptor silently before the lock goes.
   ~StreamIoObjectImpl() override = default;

   // The caller holds the object's lock.
   S& GetStream()
   {
      LATTIX_ASSERT(IsLockedByCurrentThread());
      return stream_;
   }

   int GetNativeHandleLocked()
   {
      LATTIX_ASSERT(IsLockedByCurrentThread());
      return IoObjectDetail::StreamAccess<S>::NativeHandle(stream_);
   }

   // "<io_obj p:0x..., h:..., local, remote>"; a kind without binding infos
   // describes itself with empty parts.
   std::string FormatDescription(int handle)
   {
      std::string local;
      std::string remote;
      try {
         const std::type_info* type = nullptr;
         Ref<BindingInfo> localInfo;
         Ref<BindingInfo> remoteInfo;
         GetBindingInfo(type, localInfo, remoteInfo);
         local = localInfo.IsNull() ? "" : localInfo->ToString();
         remote = remoteInfo.IsNull() ? "" : remoteInfo->ToString();
      } catch (const NotSupportedException&) {
      }
      const char* separator = !local.empty() && !remote.empty() ? ", " : "";
      return FormatToString("<io_obj p:0x%1, h:%2, %3%4%5>", static_cast<const void*>(this), handle, local,
                            separator, remote);
   }

   static void LogWithTwoArgs(Service::Logger* logger, int32_t level, const char* format, const std::string& text,
                              const boost::system::error_code& error)
   {
      Service::LogTyped(logger, level, format, text, error);
   }

   // One reactor wait for readability or writability; the handler runs on an
   // IO thread without the lock, and no reference to the object is held.
   void StartReadinessWait(bool readable, const WaitHandler& handler)
   {
      LockGuard guard(*this);
      GetStream().async_wait(readable ? S::wait_read : S::wait_write, WaitHandler(handler));
   }

private:
   // Under the lock: one receive when the stream is already non-blocking.
   // True when it decided the call (a count, or a thrown error).
   bool TryReadAtOnce(const MutableBuffer& buffer, std::size_t& count)
   {
      if constexpr (IoObjectDetail::TriesSystemCallFirst<S>::value) {
         if (!stream_.non_blocking()) {
            return false;
         }
         boost::system::error_code error;
         count = stream_.read_some(buffer, error);
         if (error == boost::asio::error::would_block) {
            return false;
         }
         if (error) {
            throw boost::system::system_error(error);
         }
         return true;
      } else {
         (void)buffer;
         (void)count;
         return false;
      }
   }

   // Under the lock: one send when the stream is already non-blocking and no
   // asynchronous write is pending, so that bytes never pass queued ones.
   // False when nothing was sent (the caller writes asynchronously); true with
   // written set, or with the error of the send.
   bool SendOnceAtOnce(const ConstBuffer& buffer, std::size_t& written, boost::system::error_code& error)
   {
      if constexpr (IoObjectDetail::TriesSystemCallFirst<S>::value) {
         if (pendingWrites_ != 0 || !stream_.non_blocking()) {
            return false;
         }
         written = stream_.write_some(buffer, error);
         if (error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
             error == boost::asio::error::interrupted) {
            error.clear();
            return false;
         }
         return true;
      } else {
         (void)buffer;
         (void)written;
         (void)error;
         return false;
      }
   }

   // Under the lock: for a synchronous write on a stream socket, one send that
   // does not block, whatever the socket's mode, unless an asynchronous write
   // is pending. Same result as SendOnceAtOnce.
   template <typename Buffers>
   bool SendOnceForWrite(const Buffers& buffers, std::size_t& written, boost::system::error_code& error)
   {
      if constexpr (IoObjectDetail::IsStreamSocket<S>::value) {
         if (pendingWrites_ != 0 || !stream_.is_open()) {
            return false;
         }
         written = IoObjectDetail::SendWithoutBlocking(stream_.native_handle(), buffers, error);
         if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
            error.clear();
            return false;
         }
         return true;
      } else {
         (void)buffers;
         (void)written;
         (void)error;
         return false;
      }
   }

   // Under the lock: the whole of buffers in order after every pending write.
   template <typename Buffers, typename Handler>
   void StartAsyncWrite(const Buffers& buffers, Handler handler)
   {
      boost::asio::async_write(stream_, buffers,
                               IoObjectDetail::MakeLockedCompletion(this, std::move(handler), &pendingWrites_));
      // The completion needs the lock, which is still held.
      ++pendingWrites_;
   }

   // Under the lock: a whole buffer or an error calls the handler here, lock
   // held; a part continues asynchronously from where it stopped.
   bool TryWriteAtOnce(const ConstBuffer& buffer, const IoHandler& handler)
   {
      std::size_t written = 0;
      boost::system::error_code error;
      if (!SendOnceAtOnce(buffer, written, error)) {
         return false;
      }
      if (error || written == buffer.size()) {
         handler(error, written);
         return true;
      }
      IoHandler counted = [handler, written](const boost::system::error_code& result, std::size_t more) {
         handler(result, written + more);
      };
      StartAsyncWrite(buffer + written, counted);
      return true;
   }

   // Returns once every byte is written: what one send on a stream socket takes
   // at once needs no completion; the rest is written asynchronously and
   // waited for, on a stream socket only when the thread's write gate lets it
   // (else would_block, with part of the bytes perhaps sent).
   template <typename Buffers>
   void WriteAndWait(const Buffers& buffers)
   {
      SyncWaitLock& record = InitSyncWaitLock();
      boost::system::error_code error;
      std::size_t count = 0;
      bool wait = true;
      GateWait gated;
      {
         LockGuard guard(*this);
         std::size_t written = 0;
         if (SendOnceForWrite(buffers, written, error)) {
            wait = !error && written < boost::asio::buffer_size(buffers);
         }
         if constexpr (IoObjectDetail::IsStreamSocket<S>::value) {
            WriteWaitGate* gate = wait ? GetWriteWaitGate() : nullptr;
            if (gate != nullptr && !gate->BeginWait()) {
               // The rest waits for the peer, and the caller may not wait with it.
               wait = false;
               error = boost::asio::error::would_block;
            } else {
               gated.gate = gate;
            }
         }
         if (wait) {
            StartAsyncWrite(IoObjectDetail::SkipBytes(buffers, written),
                            IoObjectDetail::SyncCompletion{&error, &count, &record});
         }
      }
      if (wait) {
         CompletionWaiter::Wait(record);
      }
      if (error) {
         throw boost::system::system_error(error);
      }
   }

   // A wait that a write gate allowed, ended with its scope.
   struct GateWait {
      WriteWaitGate* gate = nullptr;
      GateWait() = default;
      GateWait(const GateWait&) = delete;
      GateWait& operator=(const GateWait&) = delete;
      ~GateWait()
      {
         if (gate != nullptr) {
            gate->EndWait();
         }
      }
   };

   S stream_;
   // Asynchronous writes started and not yet completed; under the lock.
   int pendingWrites_ = 0;
};

} // namespace System
} // namespace Lattix

// The TLS object the template above creates.
#include "lattix/asio/SslStreamObjectImpl.h"
