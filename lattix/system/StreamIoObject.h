#pragma once

#include <cstddef>
#include <functional>
#include <typeinfo>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
} // namespace ssl
} // namespace asio
} // namespace boost

namespace Lattix {
namespace System {

class SslStreamObject;

// The IO object that owns one asio stream (socket, descriptor or TLS stream).
// Synchronous operations throw boost::system::system_error; asynchronous ones
// report every I/O error to their handler, which runs on an IO thread without
// the object's lock.
class StreamIoObject : public virtual LockableObject {
public:
   using ConstBuffer = boost::asio::const_buffer;
   using MutableBuffer = boost::asio::mutable_buffer;
   using ConstBufferSequence = std::vector<boost::asio::const_buffer>;
   // (error, bytes transferred)
   using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
   using WaitHandler = std::function<void(const boost::system::error_code&)>;

   virtual bool IsOpen() = 0;
   // Never throws; a failure is logged.
   virtual void Close() = 0;
   // Returns when the whole buffer is written.
   virtual void Write(const ConstBuffer& buffer) = 0;
   virtual void AsyncWrite(const ConstBuffer& buffer, const IoHandler& handler) = 0;
   // The vector is copied; the bytes it points to must stay until the handler ran.
   virtual void Write(const ConstBufferSequence& buffers) = 0;
   virtual void AsyncWrite(const ConstBufferSequence& buffers, const IoHandler& handler) = 0;
   // One receive of at least one byte (0 only for an empty buffer); end of file is an error.
   virtual std::size_t ReadSome(const MutableBuffer& buffer) = 0;
   virtual void AsyncReadSome(const MutableBuffer& buffer, const IoHandler& handler) = 0;
   // NotSupportedException where the object kind has no readiness waits.
   virtual void AsyncWaitReadable(const WaitHandler& handler) = 0;
   virtual void AsyncWaitWritable(const WaitHandler& handler) = 0;
   // -1 when closed.
   virtual int GetNativeHandle() = 0;
   // The binding kind and both ends; NotSupportedException where the kind has none.
   virtual void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                               Ref<BindingInfo>& remote) = 0;
   // When the binding kind is expected, stores both ends and returns true;
   // otherwise leaves local and remote untouched.
   virtual bool TakeIfType(const std::type_info& expected, Ref<BindingInfo>& local,
                           Ref<BindingInfo>& remote) = 0;
   // A TLS IO object over this object's stream.
   virtual void CreateSslStreamObject(boost::asio::ssl::context& context, Ref<SslStreamObject>& out) = 0;

protected:
   virtual ~StreamIoObject() = default;
};

} // namespace System
} // namespace Lattix
