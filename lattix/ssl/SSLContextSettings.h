#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Config.h"

namespace Lattix {
namespace Ssl {

// What a new context is configured with, worked out from the C library's defaults, the
// "lattix/ssl" settings and LATTIX_SSL_DISABLED_PROTOCOLS.
struct SSLContextSettings {
   uint64_t options = 0;  // the whole OpenSSL option word
   std::string protocolList;
   std::string cipherList;
   std::string curvesList;
};

// The view may be null (no settings); disabledProtocols is the environment variable's value,
// null when it is unset.
SSLContextSettings ReadContextSettings(Service::Config::View* view, const char* disabledProtocols);

} // namespace Ssl
} // namespace Lattix
