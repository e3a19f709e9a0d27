#include <cstring>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/common/OvoConfigStore.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

// The persisted objects as records of the host configuration store.

namespace Ivex {
namespace Cluster {

OvoConfigStore* ClusterPersistence::ConfigStore() const
{
   return configStore_ != nullptr ? configStore_ : OvoConfigStore::GetInstance();
}

int32_t ClusterPersistence::WriteToConfigStore(const StoreInfo& store)
{
   const OVOData& data = *store.data;
   ClusterLog(LOG_VERBOSE, "Write to ConfigStoreDB for type=%1 Length=%2, UnCompressedLength=%3.",
              TypeToString(store.type), data.GetLength(), data.GetUncompressedLength());
   // A compressed value goes as the compressed file's layout: length word, then the stream.
   std::vector<char> blob;
   if (data.IsCompressed()) {
      blob.resize(static_cast<size_t>(data.GetLength()) + 4);
      const uint32_t length = data.GetUncompressedLength();
      for (int i = 0; i < 4; ++i) {
         blob[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
      }
      if (data.GetLength() != 0) {
         std::memcpy(&blob[4], data.GetBuffer(), data.GetLength());
      }
   }
   const void* blobBytes = blob.empty() ? nullptr : blob.data();
   const uint32_t blobLength = static_cast<uint32_t>(blob.size());
   OvoConfigStore* configStore = ConfigStore();
   bool written = false;
   switch (store.type) {
   case CLUSTER_CONFIG:
      written = configStore->WriteClusterData(blobBytes, blobLength);
      ClusterLog(LOG_VERBOSE, "Wrote blob of length=%1 to CLUSTER_CONFIG store.", blobLength);
      break;
   case VM_METADATA:
      written = configStore->WriteVmMetadata(blobBytes, blobLength);
      ClusterLog(LOG_VERBOSE, "Wrote blob of length=%1 to VM_METADATA store.", blobLength);
      break;
   case HOSTLIST:
      written = configStore->WriteHostList(data.ToText());
      ClusterLog(LOG_VERBOSE, "Wrote data of length=%1 to HOST_LIST store.", data.GetLength());
      break;
   default:
      // The key-value store is not kept in the configuration store; the skipped write counts as done.
      ClusterLog(LOG_VERBOSE, "Skip writing to ConfigStore for type=%1.", TypeToString(store.type));
      return 0;
   }
   return written ? 0 : 1;
}

void ClusterPersistence::ReadFromConfigStore(int32_t type, bool compressed, bool& found, Ref<OVOData>& data)
{
   found = false;
   OvoConfigStore* configStore = ConfigStore();
   if (!configStore->IsEnabled()) {
      return;
   }
   LATTIX_ASSERT(IsValidType(type));
   if (type == KV_STORE) {
      ClusterLog(LOG_INFO, "Type=%1 is not supported.", TypeToString(type));
      return;
   }
   LATTIX_ASSERT(compressed == (type != HOSTLIST));
   std::vector<char> bytes;
   uint32_t length = 0;
   if (type == HOSTLIST) {
      std::string text;
      configStore->ReadHostList(text, length);
      bytes.assign(text.begin(), text.end());
      length = static_cast<uint32_t>(bytes.size());
   } else if (type == CLUSTER_CONFIG) {
      configStore->ReadClusterData(bytes, length);
   } else {
      configStore->ReadVmMetadata(bytes, length);
   }
   if (length > bytes.size()) {
      length = static_cast<uint32_t>(bytes.size());
   }
   if (length == 0) {
      static const char* const kEmpty[] = {"ConfigStoreDB has empty HOSTLIST.", "ConfigStoreDB has empty CLUSTER_CONFIG.",
                                           "ConfigStoreDB has empty VM_METADATA."};
      ClusterLog(LOG_INFO, kEmpty[type]);
      return;
   }
   ClusterLog(LOG_VERBOSE, "Data of length:%1 is read from ConfigStoreDB for persistenceType=%2.", length,
              TypeToString(type));
   // No value of any type fits in four bytes: a compressed one needs the length
   // word and a stream, a host list its host id line and the list.
   if (length <= 4) {
      ClusterLog(LOG_INFO, "ConfigStoreDB value of length=%1 for %2 holds no value.", length, TypeToString(type));
      return;
   }
   if (!compressed) {
      data = new OVOData(bytes.data(), length, false, 0);
      found = true;
      return;
   }
   const unsigned char* word = reinterpret_cast<const unsigned char*>(bytes.data());
   const uint32_t uncompressedLength = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                                       static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
   ClusterLog(LOG_VERBOSE, "Compressed blob of length=%1 has UnCompressedLength=%2.", length - 4,
              uncompressedLength);
   data = new OVOData(bytes.data() + 4, length - 4, true, uncompressedLength);
   found = true;
}

} // namespace Cluster
} // namespace Ivex
