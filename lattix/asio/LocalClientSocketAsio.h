#pragma once

#include <string>

#include "lattix/asio/GenericClientSocket.h"
#include "lattix/system/NamedPipeClientStream.h"

namespace Lattix {
namespace System {

class WorkQueue;

// The framework's UNIX-domain client stream: connects to its path through a
// fresh LocalAddressResolver per connect. Create it on a pool thread.
class LocalClientSocketAsio : public NamedPipeClientStream, public GenericClientSocket {
public:
   // Completions run on the creating thread's current work queue.
   explicit LocalClientSocketAsio(const std::string& path);
   LocalClientSocketAsio(const std::string& path, WorkQueue* queue);

   void Connect() override;
   void AsyncConnect(const ConnectHandler& handler) override;

protected:
   ~LocalClientSocketAsio() override = default;

private:
   const std::string path_;
};

} // namespace System
} // namespace Lattix
