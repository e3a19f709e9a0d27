#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

// The agent's API object, as far as placement uses it: the management
// server's placement calls and the published placement request. The rest of
// the object comes with the management service.
class OvoServiceImpl : public Lattix::ObjectImpl {
public:
   enum DumpReason : int32_t {
      DUMP_USER = 0,
      DUMP_FAILOVER_START = 1,
      DUMP_FAILOVER_END = 2,
      DUMP_ISOLATION = 3,
      DUMP_PARTITION = 4,
   };

   // Management-server calls; each passes the call check first and does
   // nothing without a placement service.
   void SetPlacementUpdate(Ivex::PlacementUpdate* update);
   void SetHeartBeat();
   void SetFallbackToSPE(const std::string& reason);

   // Publishes the request as the vmPlacementRequest property; always true.
   bool SetPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request);
   // A new request with the published one's requestId, entries and
   // visibleHosts; null before any publication.
   Lattix::Ref<Ivex::PlacementRequest> GetVmPlacementRequest();
   // Counts publications; a property-collector client waits for it to pass a
   // version it has seen (real time: the publisher is another thread).
   uint64_t GetPlacementRequestVersion();
   bool WaitForPlacementRequestVersion(uint64_t after, int64_t timeoutMillis);

   // One state dump with the reason, written later.
   void RequestDump(int32_t reason);
   // The reasons requested so far, in order.
   std::vector<int32_t> GetRequestedDumps();

private:
   // The service's own check of an API call; passes every call until the
   // management service's login exists.
   void CheckCall();

   std::mutex writeLock;
   std::condition_variable published;
   Lattix::Ref<Ivex::PlacementRequest> vmPlacementRequest;
   uint64_t placementRequestVersion = 0;
   std::vector<int32_t> requestedDumps;
};

namespace Ivex {
// The process-wide API object; created on first use.
Lattix::Ref<OvoServiceImpl> GetOvoService();
// Tests install their own; null makes the next GetOvoService create one.
void SetOvoService(const Lattix::Ref<OvoServiceImpl>& service);
} // namespace Ivex
