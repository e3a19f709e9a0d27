#pragma once

#include "lattix/main/Exception.h"

namespace Lattix {
namespace Ssl {

// SSLException for a packed OpenSSL error code: OpenSSL's text and the code's socket-error hint.
SSLException MakeSSLException(unsigned long errorCode);
// The same for the oldest error queued on the calling thread; the rest of the queue is dropped,
// so it cannot be read as a later operation's error.
[[noreturn]] void ThrowQueuedSSLError();

} // namespace Ssl
} // namespace Lattix
