#pragma once

#include <string>

#include "lattix/main/AtomicRef.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLContextImpl.h"
#include "lattix/system/ServerSocket.h"

namespace Lattix {
namespace Ssl {

// A listening socket whose accepted connections are TLS streams on which the
// server handshake has completed. The context can be replaced while it listens.
class SSLServerSocketImpl : public System::ServerSocket, public ObjectImpl {
public:
   SSLServerSocketImpl(System::ServerSocket* wrapped, SSLContextImpl* context);

   // "SSL(<wrapped socket>)".
   std::string ToString() const override;

   void Accept(Ref<System::Stream>& out) override;
   void AsyncAccept(const AcceptHandler& handler) override;
   void AsyncAcceptEx(const AcceptedHandler& acceptHandler, const StreamHandler& streamHandler) override;
   void Close() override;

   // For accepts whose plain connection completes afterwards; null throws InvalidArgumentException.
   void SetContext(SSLContextImpl* context);
   Ref<SSLContextImpl> GetContext() const { return context_.Get(); }

protected:
   ~SSLServerSocketImpl() override;

private:
   class AsyncOp;

   // A TLS stream over the accepted plain stream, made with the current context.
   Ref<SSLStream> WrapAccepted(System::Stream* plain);

   Ref<System::ServerSocket> wrapped_;
   AtomicRef<SSLContextImpl> context_;
};

} // namespace Ssl
} // namespace Lattix
