/*
 * Turns packed OpenSSL error codes into exceptions; the queued error is read before the queue is
 * cleared, as clearing first would lose it.
 */
#include "lattix/ssl/SSLError.h"

#include <openssl/err.h>

#include "lattix/main/StringUtils.h"

namespace Lattix {
namespace Ssl {

SSLException MakeSSLException(unsigned long errorCode)
{
   char text[256] = {};
   ERR_error_string_n(errorCode, text, sizeof text);
   return SSLException(text, GetSocketErrorHint(static_cast<int>(errorCode)));
}

void ThrowQueuedSSLError()
{
   SSLException error = MakeSSLException(ERR_get_error());
   ERR_clear_error();
   throw error;
}

} // namespace Ssl
} // namespace Lattix
