#pragma once

#include <functional>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {

class Exception;

namespace System {

class Stream;

// The listening side of stream connections. Handlers run on workers; the
// exception and the stream are valid only during the call.
class ServerSocket : public virtual Object {
public:
   using AcceptHandler = std::function<void(ServerSocket*, Exception*, Stream*)>;
   using AcceptedHandler = std::function<void(ServerSocket*, Exception*)>;
   using StreamHandler = std::function<void(Stream*, Exception*)>;

   // Blocks until a connection is accepted; throws on failure.
   virtual void Accept(Ref<Stream>& out) = 0;
   // One accept may be pending; state errors reach the handler, never the caller.
   virtual void AsyncAccept(const AcceptHandler& handler) = 0;
   // The accept handler runs first, then the stream handler, with the same exception.
   virtual void AsyncAcceptEx(const AcceptedHandler& acceptHandler,
                              const StreamHandler& streamHandler) = 0;
   // A pending accept ends with CanceledException; no accepts afterwards.
   virtual void Close() = 0;

protected:
   virtual ~ServerSocket() = default;
};

} // namespace System
} // namespace Lattix
