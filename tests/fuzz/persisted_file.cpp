// Reads arbitrary bytes as a persisted compressed file and uncompresses what
// was found: no crash, no allocation beyond what the file could hold, and the
// text has exactly the stated length or is refused.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "common/InstallPaths.h"
#include "tests/fuzz/FuzzApp.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;

std::string directory;

void StartApp()
{
   directory = OvoFuzz::StartApp("persisted-file-fuzz");
   SetInstallRoot(directory);
}

ClusterPersistence& GetPersistence()
{
   // Kept for the whole run, reachable from this static.
   static Lattix::Ref<ClusterPersistence>* persistence = [] {
      StartApp();
      auto* held = new Lattix::Ref<ClusterPersistence>(new ClusterPersistence);
      return held;
   }();
   return **persistence;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   ClusterPersistence& persistence = GetPersistence();
   {
      std::ofstream file(directory + "/clusterconfig", std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
   }
   bool found = false;
   int32_t error = -1;
   Lattix::Ref<OVOData> value;
   persistence.ReadFromFile("clusterconfig", true, found, error, value);
   // Found exactly when the file holds the length word; the rest is the stream.
   if (found != (size >= 4) || (found && (error != 0 || value->GetLength() != size - 4)) ||
       (size == 0 && error != 0)) {
      abort();
   }
   if (!found) {
      return 0;
   }
   std::string text;
   if (Ivex::Cluster::UncompressText(*value, text) && text.size() != value->GetUncompressedLength()) {
      abort();
   }
   return 0;
}
