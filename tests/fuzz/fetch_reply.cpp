// Feeds arbitrary payloads to the persistence as fetch replies (message type 6)
// and checks that the handler only sees a consistent reply whose stated
// uncompressed length deflate could have made, and that uncompressing it
// gives exactly that length or fails.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "tests/fuzz/FuzzApp.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;

size_t handedOn = 0;

ClusterPersistence& GetPersistence()
{
   // Kept for the whole run, reachable from this static.
   static Lattix::Ref<ClusterPersistence>* persistence = [] {
      OvoFuzz::StartApp("fetch-reply-fuzz");
      auto* held = new Lattix::Ref<ClusterPersistence>(new ClusterPersistence);
      ClusterPersistence* made = held->Get();
      for (int32_t type = 0; type < ClusterPersistence::kTypeCount; ++type) {
         made->RegisterType(
            type,
            [](int32_t fetchedType, int64_t version, const char* data, uint32_t length, bool compressed,
               uint32_t uncompressedLength) {
               ++handedOn;
               if (fetchedType < 0 || fetchedType >= ClusterPersistence::kTypeCount || version == 0 ||
                   compressed != (uncompressedLength != 0) ||
                   uncompressedLength > Ivex::Cluster::kMaxDeflateRatio * length ||
                   uncompressedLength > 0x7FFFFFFFu) {
                  abort();
               }
               if (!compressed) {
                  return;
               }
               OVOData value(data, length, true, uncompressedLength);
               std::string text;
               if (Ivex::Cluster::UncompressText(value, text) && text.size() != uncompressedLength) {
                  abort();
               }
            },
            [](int32_t, int64_t, const ClusterPersistence::ReplyBuilder&, Lattix::Ref<MsgLib::Msg>&) {});
      }
      return held;
   }();
   return **persistence;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   ClusterPersistence& persistence = GetPersistence();
   if (size > static_cast<size_t>(MsgLib::kMaxMsgLength) - sizeof(MsgLib::MsgHdr)) {
      return 0;
   }
   Lattix::Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(size), 6));
   if (size != 0) {
      std::memcpy(message->GetData(), data, size);
   }
   size_t before = handedOn;
   persistence.ReadComplete(nullptr, message.Get());
   // Only a reply of the exact length, a listed type and a version is handed on.
   if (handedOn != before) {
      if (size < 32) {
         abort();
      }
      int32_t dataLength = 0;
      int64_t actual = 0;
      std::memcpy(&actual, data + 16, 8);
      std::memcpy(&dataLength, data + 24, 4);
      if (static_cast<int64_t>(dataLength) + 32 != static_cast<int64_t>(size) || actual == 0) {
         abort();
      }
   }
   return 0;
}
