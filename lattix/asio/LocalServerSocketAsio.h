#pragma once

#include <cstdint>
#include <string>

#include "lattix/asio/GenericServerSocket.h"
#include "lattix/system/NamedPipeServer.h"

namespace Lattix {
namespace System {

// The framework's listening UNIX-domain socket; it listens from its
// construction on. Accepted streams are plain generic streams. Create it on a
// pool thread.
class LocalServerSocketAsio : public NamedPipeServer, public GenericServerSocket {
public:
   // Bit 3 of flags (kWorldAccess) opens the socket file to everybody; the
   // other bits are ignored. A failed listen throws out of the constructor.
   static constexpr int32_t kWorldAccess = 8;

   LocalServerSocketAsio(const std::string& path, int32_t flags);

   void Accept(Ref<Stream>& out) override;
   void AsyncAccept(const AcceptHandler& handler) override;
   void AsyncAcceptEx(const AcceptedHandler& acceptHandler, const StreamHandler& streamHandler) override;
   // Removes the socket file.
   void Close() override;

protected:
   ~LocalServerSocketAsio() override = default;

private:
   const std::string path_;
};

} // namespace System
} // namespace Lattix
