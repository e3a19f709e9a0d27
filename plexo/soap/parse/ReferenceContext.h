#pragma once

#include <cstdint>
#include <string>

namespace Plexo {
namespace Soap {
namespace Parse {

// How the readers complete references that carry no serverGuid attribute.
struct ReferenceContext {
   enum Mode : int32_t {
      // The reference stays without a server GUID.
      NO_SERVER_GUID = 0,
      // The reference gets the default server GUID.
      DEFAULT_SERVER_GUID = 1,
   };

   int32_t mode = NO_SERVER_GUID;
   std::string defaultServerGuid;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
