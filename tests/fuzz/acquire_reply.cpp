// Reads arbitrary bytes as the payload of an acquire reply, as the master does
// before it hands a slave's protected list to the datastore: no crash, a reply
// is taken only when its count fills it exactly, and every slot of a taken list
// is either free or a protected VM on the reply's datastore that the path map
// names once.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using Ivex::Cluster::ClusterManagerImpl;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"ClusterManagerImpl::ReadAcquireDatastoreReply"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool started = [] {
      OvoFuzz::StartApp("acquire-reply-fuzz");
      return true;
   }();
   (void)started;
   // The dispatch passes on nothing shorter than the fixed fields.
   if (size < 536) {
      return 0;
   }
   const char* payload = reinterpret_cast<const char*>(data);
   ClusterManagerImpl::AcquireReply reply;
   if (!ClusterManagerImpl::ReadAcquireDatastoreReply(payload, static_cast<uint32_t>(size), reply)) {
      return 0;
   }
   uint32_t count = 0;
   std::memcpy(&count, payload + 532, 4);
   if (536 + 856 * static_cast<uint64_t>(count) != size || reply.path.size() > 512) {
      abort();
   }
   if (!reply.list) {
      return 0;
   }
   if (reply.list->slots.size() != count) {
      abort();
   }
   size_t used = 0;
   for (size_t slot = 0; slot < reply.list->slots.size(); ++slot) {
      if (!reply.list->slots[slot]) {
         continue;
      }
      ++used;
      if (!reply.list->slots[slot]->isProtected) {
         abort();
      }
   }
   if (used != reply.list->pathToIndex.size()) {
      abort();
   }
   const std::string root = reply.path + "/";
   for (const auto& entry : reply.list->pathToIndex) {
      if (entry.second < 0 || static_cast<size_t>(entry.second) >= reply.list->slots.size() ||
          !reply.list->slots[static_cast<size_t>(entry.second)] || entry.first.size() > 512 ||
          entry.first.compare(0, root.size(), root) != 0 || entry.first.size() == root.size()) {
         abort();
      }
   }
   return 0;
}
