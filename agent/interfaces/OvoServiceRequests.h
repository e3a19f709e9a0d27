#pragma once

#include <cstdint>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {

// The agent's API object "ovoService" as the other modules reach it: the
// state dumps they ask for and the placement request it publishes.
class OvoServiceRequests : public virtual Lattix::Object {
public:
   enum DumpReason : int32_t {
      DUMP_USER = 0,
      DUMP_FAILOVER_START = 1,
      DUMP_FAILOVER_END = 2,
      DUMP_ISOLATION = 3,
      DUMP_PARTITION = 4,
   };

   // A dump with the reason to the dump log, soon; returns at once. Before
   // Init the request is only recorded.
   virtual void RequestDump(int32_t reason) = 0;
   // Publishes the request as "vmPlacementRequest"; always true.
   virtual bool SetPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) = 0;
   // Null before the first publication.
   virtual Lattix::Ref<Ivex::PlacementRequest> GetVmPlacementRequest() = 0;

protected:
   virtual ~OvoServiceRequests() = default;
};

// GetOvoService's object (a service built alone when none is installed).
Lattix::Ref<OvoServiceRequests> GetOvoServiceRequests();

} // namespace Ivex
