// Feeds arbitrary payloads to the persistence as fetch replies (message type 6)
// on the master's connection, which every type's fetch went on, and checks
// that the handler only sees a consistent reply whose stated uncompressed
// length deflate could have made, and that uncompressing it gives exactly that
// length or fails.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "agent/interfaces/MasterConnection.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzPeerConnection.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/TestClock.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::OVOData;

using Lattix::Ref;

const char* const kMaster = "host-m";

size_t handedOn = 0;

// The cluster manager's part: this host is a slave of host-m, whose
// connection every fetch goes on.
class SlaveManager : public Ivex::Cluster::PersistenceManager {
public:
   void QueueRetryIo(bool, const std::string&, const std::function<void()>& item) override { item(); }
   void GetMaster(Ref<Ivex::Cluster::MasterConnection>& out) override { out = master; }
   bool GetHostInfo(const std::string& hostId, Ref<Ivex::HostInfo>& out) override
   {
      if (hostId != kMaster) {
         return false;
      }
      out = host;
      return true;
   }

   Ref<OvoFuzz::PeerConnection> connection{new OvoFuzz::PeerConnection};
   Ref<Ivex::Cluster::MasterConnection> master{new Ivex::Cluster::MasterConnection(connection.Get(), kMaster)};
   Ref<Ivex::HostInfo> host{Ivex::HostInfo::Create()};
};

SlaveManager* manager = nullptr;

ClusterPersistence& GetPersistence()
{
   // Kept for the whole run, reachable from these statics.
   static Lattix::Ref<ClusterPersistence>* persistence = [] {
      OvoFuzz::StartApp("fetch-reply-fuzz");
      OvoTest::StartApiTypes();
      // The time stands still: no fetch times out between two inputs.
      new OvoTest::TestClock;
      manager = new SlaveManager;
      auto* held = new Lattix::Ref<ClusterPersistence>(new ClusterPersistence(manager, 2));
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

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"ClusterPersistence::HandleFetchReply"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   ClusterPersistence& persistence = GetPersistence();
   // A fetch of every type waits on the master's connection, each newer than
   // the one before so that it replaces any a reply left pending.
   static int64_t version = 0;
   ++version;
   for (int32_t type = 0; type < ClusterPersistence::kTypeCount; ++type) {
      persistence.VersionChange(type, version, kMaster, "127.0.0.1", 8182);
   }
   if (size > static_cast<size_t>(MsgLib::kMaxMsgLength) - sizeof(MsgLib::MsgHdr)) {
      return 0;
   }
   Lattix::Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(size), 6));
   if (size != 0) {
      std::memcpy(message->GetData(), data, size);
   }
   size_t before = handedOn;
   persistence.ReadComplete(manager->connection.Get(), message.Get());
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
