// Reads arbitrary bytes as the payload of a key-value store proposal, as a
// slave does before it applies one: no crash, a payload is taken only when its
// declared store length fills it exactly, and the store read from it is one.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/cluster/ClusterManagerImpl.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/system/ThreadHooks.h"
#include "tests/support/ApiTypes.h"

namespace {

using Ivex::Cluster::ClusterManagerImpl;

void StartApp()
{
   char directory[] = "/tmp/kv-proposal-fuzz-XXXXXX";
   if (mkdtemp(directory) == nullptr) {
      abort();
   }
   std::string path = std::string(directory) + "/ovo.cfg";
   std::ofstream(path) << "<ConfigRoot><log><directory>" << directory
                       << "</directory><name>ovo</name><outputToConsole>false</outputToConsole><level>error</level>"
                       << "</log></ConfigRoot>";
   Lattix::System::RegisterThreadHooks(&YoxTls::OnThreadStart, &YoxTls::OnThreadExit);
   Lattix::Service::CreateApp();
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::OpenConfigFile(path, config);
   config->Load();
   Lattix::Service::GetApp()->Init(config.Get());
   YoxEarlyInit::SetupLogging("ovo");
   YoxMutex::InitStatics();
   OvoTest::StartApiTypes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool started = [] {
      StartApp();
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
