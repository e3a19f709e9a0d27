/*
 * Empties OpenSSL's error queue for the calling thread, oldest entry first, so that a leftover
 * error is not taken for the result of a later TLS call.
 */
#include "lattix/ssl/DanglingSslErrors.h"

#include <cstdint>

#include <openssl/err.h>

#include "lattix/main/Logger.h"
#include "lib/ssl/SSLBinding.h"

namespace Lattix {
namespace Ssl {

void DrainDanglingSslErrors()
{
   if (!SSL_IsLoaded()) {
      return;
   }
   int32_t count = 0;
   for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error(), ++count) {
      Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
      if (logger == nullptr || !LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         // The error is already off the queue here, so draining goes on even when nothing can be
         // logged.
         continue;
      }
      char text[256];
      ERR_error_string_n(error, text, sizeof text);
      Service::Logger::Log(logger, Service::LOG_ERROR, "Found dangling SSL error: [%1] %2", count,
                           static_cast<const char*>(text));
   }
}

} // namespace Ssl
} // namespace Lattix
