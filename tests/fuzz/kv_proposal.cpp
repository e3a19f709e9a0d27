// Reads arbitrary bytes as the payload of a key-value store proposal, as a
// slave does before it applies one: no crash, a payload is taken only when its
// declared store length fills it exactly, and the store read from it is one.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/cluster/ClusterManagerImpl.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/ApiTypes.h"

using Ivex::Cluster::ClusterManagerImpl;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"Yox::DeserializeObjectFromXml"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool started = [] {
      OvoFuzz::StartApp("kv-proposal-fuzz");
      OvoTest::StartApiTypes();
      return true;
   }();
   (void)started;
   const char* payload = reinterpret_cast<const char*>(data);
   const uint32_t length = static_cast<uint32_t>(size);
   ClusterManagerImpl::KvStoreProposal proposal;
   if (!ClusterManagerImpl::ReadKvStoreProposal(payload, length, proposal)) {
      uint32_t declared = 0;
      if (size >= 4) {
         std::memcpy(&declared, payload, 4);
      }
      if (size >= 16 && 16 + static_cast<uint64_t>(declared) == size) {
         abort();
      }
      return 0;
   }
   if (16 + static_cast<uint64_t>(proposal.storeLength) != size) {
      abort();
   }
   Lattix::Ref<Ivex::KvStore> store =
      ClusterManagerImpl::DeserializeKvStoreProposal(payload + 16, proposal.storeLength);
   if (store) {
      // Every pair of the store can be read.
      const Plexo::DataArray<Ivex::KeyValue>* pairs = store->GetKeyValues();
      for (int32_t index = 0; pairs != nullptr && index < pairs->GetLength(); ++index) {
         if (pairs->GetAt(index) == nullptr) {
            abort();
         }
      }
   }
   return 0;
}
