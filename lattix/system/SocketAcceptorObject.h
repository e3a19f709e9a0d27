#pragma once

#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"

namespace Lattix {
namespace System {

class StreamSocketObject;

// The IO object of one listening socket. The throwing operations throw
// boost::system::system_error with asio's code and location word.
class SocketAcceptorObject : public virtual LockableObject {
public:
   using AcceptHandler = std::function<void(const boost::system::error_code&)>;
   // Makes the closed peer socket object of one accept.
   using SocketFactory = std::function<void(Ref<StreamSocketObject>&)>;

   virtual void Open() = 0;
   // Never throws; a failure is logged.
   virtual void Close() = 0;
   // Backlog 128.
   virtual void BindAndListen() = 0;
   virtual void SetReceiveBufferSize(int32_t bytes) = 0;
   virtual void SetSendBufferSize(int32_t bytes) = 0;
   // Accepts one connection into peer, a closed socket object of the acceptor's
   // protocol. Holds no reference: the caller keeps the acceptor and the peer
   // alive, and leaves the peer alone, until the handler has run.
   virtual void AsyncAccept(StreamSocketObject* peer, const AcceptHandler& handler) = 0;
   virtual void GetBindingInfo(Ref<BindingInfo>& out) = 0;
   // A raw setsockopt on the listening descriptor: 0, or -1 with errno set.
   virtual int SetNativeOption(int level, int optionName, const void* value, int valueLength) = 0;

protected:
   virtual ~SocketAcceptorObject() = default;
};

} // namespace System
} // namespace Lattix
