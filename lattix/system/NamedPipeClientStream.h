#pragma once

#include <functional>

#include "lattix/system/Stream.h"

namespace Lattix {

class Exception;

namespace System {

// A byte stream to the UNIX-domain socket at the path it was made for.
// Connecting is single-shot.
class NamedPipeClientStream : public virtual Stream {
public:
   // Called on a worker with null on success.
   using ConnectHandler = std::function<void(NamedPipeClientStream*, Exception*)>;

   // Blocks until connected; throws the failure.
   virtual void Connect() = 0;
   // State errors reach the handler; off a pool thread it throws WrongThreadException.
   virtual void AsyncConnect(const ConnectHandler& handler) = 0;

protected:
   ~NamedPipeClientStream() override = default;
};

} // namespace System
} // namespace Lattix
