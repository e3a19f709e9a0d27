#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/ServerSocket.h"

namespace Lattix {
namespace System {

// A listening TCP socket: one acceptor per endpoint of the host and port.
class TCPServerSocket : public virtual ServerSocket {
public:
   // "localhost" (any case) listens on the loopback addresses only. Throws on failure.
   virtual void Listen(const std::string& host, int32_t port) = 0;
   // The binding of the acceptor with the highest priority; null before Listen.
   virtual void GetLocalBinding(Ref<TCPBindingInfo>& out) = 0;
   // On every acceptor; InvalidStateException "TCP server socket not bound" before Listen.
   virtual void SetReceiveBufferSize(int32_t size) = 0;
   virtual void SetSendBufferSize(int32_t size) = 0;
   // Raw setsockopt on every acceptor; the result (0 or -1) of the last one.
   virtual int32_t SetSocketOption(int32_t level, int32_t optionName, const void* value,
                                   int32_t length) = 0;

protected:
   ~TCPServerSocket() override = default;
};

} // namespace System
} // namespace Lattix
