#pragma once

#include <cstdint>
#include <string>

#include "lattix/asio/GenericClientSocket.h"
#include "lattix/asio/systemInt/TCPNativeOptionsImpl.h"
#include "lattix/system/TCPClientSocket.h"

namespace Lattix {
namespace System {

class WorkQueue;

// The framework's TCP client stream: connects to a host and port through a
// TCPAddressResolver and applies the client keep-alive configuration after an
// asynchronous connect. Create it on a pool thread.
class TCPClientSocketAsio : public TCPClientSocket, public TCPNativeOptionsImpl<GenericClientSocket> {
public:
   // Completions run on the creating thread's current work queue.
   TCPClientSocketAsio();
   explicit TCPClientSocketAsio(WorkQueue* queue);

   void Connect(const std::string& host, int32_t port) override;
   void AsyncConnect(const std::string& host, int32_t port, const ConnectHandler& handler) override;
   void SetReceiveBufferSize(int32_t size) override;
   void SetSendBufferSize(int32_t size) override;
   void SetSocketSetupCallback(const SocketSetupCallback& callback) override;
   void SetConnectFailureGate(const TCPClientSocket::FailureGate& gate) override;
   void Bind(const std::string& localAddress, int32_t localPort) override;

protected:
   ~TCPClientSocketAsio() override = default;
};

} // namespace System
} // namespace Lattix
