#pragma once

#include <cstdint>
#include <string>

#include "lattix/asio/GenericServerSocket.h"
#include "lattix/system/TCPServerSocket.h"

namespace Lattix {
namespace System {

// The framework's listening TCP socket. Accepted streams are TCP streams with
// the server keep-alive configuration applied. Create it on a pool thread.
class TCPServerSocketAsio : public TCPServerSocket, public GenericServerSocket {
public:
   TCPServerSocketAsio() = default;

   void Accept(Ref<Stream>& out) override;
   void AsyncAccept(const AcceptHandler& handler) override;
   void AsyncAcceptEx(const AcceptedHandler& acceptHandler, const StreamHandler& streamHandler) override;
   void Close() override;

   void Listen(const std::string& host, int32_t port) override;
   void GetLocalBinding(Ref<TCPBindingInfo>& out) override;
   void SetReceiveBufferSize(int32_t size) override;
   void SetSendBufferSize(int32_t size) override;
   int32_t SetSocketOption(int32_t level, int32_t optionName, const void* value, int32_t length) override;

protected:
   ~TCPServerSocketAsio() override = default;

   void CreateAcceptedStream(StreamSocketObject* socketObject, WorkQueue* queue,
                             Ref<Stream>& out) override;
};

} // namespace System
} // namespace Lattix
