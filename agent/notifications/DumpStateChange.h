#pragma once

#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Notifications {

// A state dump being written: every listening module writes its section to
// the writer on the publishing thread.
class DumpStateChange : public Lattix::ObjectImpl {
public:
   enum Reason : int32_t {
      USER = 0,
      FAILOVER_START = 1,
      FAILOVER_END = 2,
      ISOLATION = 3,
      PARTITION = 4,
   };

   // The publisher's writer; it outlives the dispatch.
   Lattix::Writer* writer = nullptr;
   // Reason.
   int32_t reason = USER;
};

} // namespace Notifications
} // namespace Ivex
