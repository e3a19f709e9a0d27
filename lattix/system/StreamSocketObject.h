#pragma once

#include <cstdint>

#include "lattix/system/StreamIoObject.h"

namespace Lattix {
namespace System {

// The IO object of one stream socket. The synchronous operations throw
// boost::system::system_error with asio's code and location word.
class StreamSocketObject : public virtual StreamIoObject {
public:
   // Opens the socket and binds it to its local endpoint unless that is the default one.
   virtual void Open() = 0;
   virtual void SetReceiveBufferSize(int32_t bytes) = 0;
   virtual void SetSendBufferSize(int32_t bytes) = 0;
   // Connects to the remote endpoint, opening the socket first when it is closed;
   // on success the descriptor is non-blocking before the handler runs.
   virtual void AsyncConnect(const WaitHandler& handler) = 0;

protected:
   ~StreamSocketObject() override = default;
};

} // namespace System
} // namespace Lattix
