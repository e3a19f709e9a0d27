#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/system/Stream.h"
#include "lattix/system/TCPNativeOptions.h"

namespace Lattix {

class Exception;

namespace System {

// The framework's outgoing TCP stream. Connecting is single-shot; the setters
// and Bind are allowed only before the connect.
class TCPClientSocket : public virtual Stream, public virtual TCPNativeOptions {
public:
   // Called on a worker with null on success.
   using ConnectHandler = std::function<void(TCPClientSocket*, Exception*)>;
   // Gets each attempt's descriptor before it connects; a negative result fails the connect.
   using SocketSetupCallback = std::function<int32_t(int32_t)>;
   // Whether a line goes out, and after which prefix.
   using FailureGate = std::function<bool(std::string& prefix)>;

   // Blocks until connected; throws the failure of the last attempt.
   virtual void Connect(const std::string& host, int32_t port) = 0;
   // Never throws state errors: they reach the handler.
   virtual void AsyncConnect(const std::string& host, int32_t port,
                             const ConnectHandler& handler) = 0;
   virtual void SetReceiveBufferSize(int32_t size) = 0;
   virtual void SetSendBufferSize(int32_t size) = 0;
   virtual void SetSocketSetupCallback(const SocketSetupCallback& callback) = 0;
   // Before the connect: each of its failure lines on "IO.Connection", the
   // address resolution's too, goes out only when the gate lets it, after the
   // gate's prefix (a caller's throttle per peer). Without one, each goes out.
   virtual void SetConnectFailureGate(const FailureGate& gate) = 0;
   // An empty address is 0.0.0.0; a negative port is 0.
   virtual void Bind(const std::string& localAddress, int32_t localPort) = 0;

protected:
   ~TCPClientSocket() override = default;
};

} // namespace System
} // namespace Lattix
