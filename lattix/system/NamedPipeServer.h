#pragma once

#include "lattix/system/ServerSocket.h"

namespace Lattix {
namespace System {

// A UNIX-domain socket listening at a path from its creation until Close,
// which removes the socket file.
class NamedPipeServer : public virtual ServerSocket {
protected:
   ~NamedPipeServer() override = default;
};

} // namespace System
} // namespace Lattix
