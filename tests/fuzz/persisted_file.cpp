// Reads arbitrary bytes as one of the four persisted files and what is in it,
// as the agent does at start: the first byte picks the file ("hostlist",
// "clusterconfig", "vmmetadata", "kvstore"), the rest is its content. The
// host list goes through its loader; the others are read as compressed files,
// uncompressed and handed to the deserialiser of their type, which falls back
// to the configuration form when the text is not the SOAP one. No crash, no
// allocation beyond what the file could hold, a compressed text has exactly
// the stated length or is refused, and a loaded host list has an id and no
// empty entry.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "agent/cluster/ClusterSerialization.h"
#include "agent/cluster/LoadHostList.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "common/InstallPaths.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/ApiTypes.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;

const char* const kFiles[] = {"hostlist", "clusterconfig", "vmmetadata", "kvstore"};

std::string directory;

ClusterPersistence& GetPersistence()
{
   // Kept for the whole run, reachable from this static.
   static Lattix::Ref<ClusterPersistence>* persistence = [] {
      directory = OvoFuzz::StartApp("persisted-file-fuzz");
      OvoTest::StartApiTypes();
      SetInstallRoot(directory);
      return new Lattix::Ref<ClusterPersistence>(new ClusterPersistence);
   }();
   return **persistence;
}

void LoadHostList(ClusterPersistence& persistence)
{
   std::string hostId;
   Lattix::Ref<Ivex::Cluster::ClusterHostList> hostList;
   bool found = false;
   int32_t error = -1;
   Ivex::Cluster::LoadHostList(persistence, kFiles[0], hostId, hostList, found, error);
   if (found && (!hostList || hostId.empty() || hostId.find_first_of(" \t\n\v\f\r") != std::string::npos ||
                 Ivex::Cluster::HasEmptyEntry(hostList->GetHostList()->GetHosts()))) {
      abort();
   }
}

template <class T>
void Deserialize(const std::string& text)
{
   try {
      Ivex::Cluster::DeserializeObject<T>(text);
   } catch (const std::exception&) {
      // Refused with its line, as the loader does.
   }
}

// Found exactly when the file holds the length word; the rest is the stream.
void LoadCompressed(ClusterPersistence& persistence, int32_t type, size_t size)
{
   bool found = false;
   int32_t error = -1;
   Lattix::Ref<OVOData> value;
   persistence.ReadFromFile(kFiles[type], true, found, error, value);
   if (found != (size >= 4) || (found && (error != 0 || value->GetLength() != size - 4)) ||
       (size == 0 && error != 0)) {
      abort();
   }
   if (!found) {
      return;
   }
   std::string text;
   if (!Ivex::Cluster::UncompressText(*value, text)) {
      return;
   }
   if (text.size() != value->GetUncompressedLength()) {
      abort();
   }
   switch (type) {
   case ClusterPersistence::CLUSTER_CONFIG:
      Deserialize<Ivex::ConfigInfoEx>(text);
      return;
   case ClusterPersistence::VM_METADATA:
      Deserialize<Ivex::VirtualMachineMetadata>(text);
      return;
   default:
      Deserialize<Ivex::KvStore>(text);
      return;
   }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   // The host list through its loader, and a file of each text form through its deserialiser.
   OvoFuzz::CheckSeedsReach({{"hostlist-soap", {"LoadHostList", "Yox::FromSoapText"}},
                             {"clusterconfig-config-form", {"Yox::FromConfigText"}},
                             {"vmmetadata-soap", {"Yox::FromSoapText"}}});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   ClusterPersistence& persistence = GetPersistence();
   const int32_t type = data[0] % ClusterPersistence::kTypeCount;
   {
      std::ofstream file(directory + "/" + kFiles[type], std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
   }
   if (type == ClusterPersistence::HOSTLIST) {
      LoadHostList(persistence);
   } else {
      LoadCompressed(persistence, type, size - 1);
   }
   return 0;
}
