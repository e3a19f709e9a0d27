#include <cstring>
#include <exception>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "agent/cluster/msg/Msg.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Cluster {

namespace {

constexpr int32_t kAcquireReplyType = 20;
constexpr size_t kAcquireReplyFixedLength = 536;
constexpr size_t kMaxPathLength = 512;

} // namespace

std::vector<char> ClusterDatastore::BuildProtectedListPayload(const std::string& path, const ProtectedListInfo& list)
{
   LATTIX_ASSERT(path.size() <= kMaxPathLength);
   const size_t count = list.slots.size();
   std::vector<char> payload(kAcquireReplyFixedLength + ProtectedList::kEntrySize * count, 0);
   char* data = payload.data();
   const int32_t pathLength = static_cast<int32_t>(path.size());
   const int32_t slotCount = static_cast<int32_t>(count);
   std::memcpy(data + 8, &list.protectionListVersion, sizeof list.protectionListVersion);
   std::memcpy(data + 16, path.data(), path.size());
   std::memcpy(data + 528, &pathLength, sizeof pathLength);
   std::memcpy(data + 532, &slotCount, sizeof slotCount);

   std::vector<const std::string*> pathOfSlot(count, nullptr);
   for (const auto& entry : list.pathToIndex) {
      if (entry.second >= 0 && static_cast<size_t>(entry.second) < count) {
         pathOfSlot[entry.second] = &entry.first;
      }
   }
   for (size_t slot = 0; slot < count; ++slot) {
      const VmProtectionState* state = list.slots[slot].Get();
      if (state == nullptr || pathOfSlot[slot] == nullptr) {
         continue;
      }
      uint8_t* entry = reinterpret_cast<uint8_t*>(data + kAcquireReplyFixedLength + ProtectedList::kEntrySize * slot);
      if (!ProtectedList::EncodeEntry(*pathOfSlot[slot], *state, entry, ProtectedList::kEntrySize)) {
         // Too long for its entry: sent as a free slot.
         ClusterLog(LOG_ERROR, "Bad protectedList entry %1", slot);
      }
   }
   return payload;
}

int32_t ClusterDatastore::SendProtectedListToMaster()
{
   Ref<MsgConnection> peer;
   std::vector<char> payload;
   size_t mapped = 0;
   size_t slots = 0;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (!protectedListInfo_ || !remotePeer_) {
         return 1;
      }
      peer = remotePeer_;
      mapped = protectedListInfo_->pathToIndex.size();
      slots = protectedListInfo_->slots.size();
      payload = BuildProtectedListPayload(path_, *protectedListInfo_);
   }
   ClusterLog(LOG_VERBOSE, "Sending protected list to master");
   ClusterLog(LOG_VERBOSE, "pathToIndex.size() is %1, vector.size() is %2", mapped, slots);
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), kAcquireReplyType));
   std::memcpy(message->GetData(), payload.data(), payload.size());
   try {
      peer->Send(message);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_VERBOSE, "Failed sending protectedList to master %1: %2", peer->GetPeerName(), failure.what());
      return 1;
   }
   return 0;
}

void ClusterDatastore::CleanupLodexMetadata()
{
   ClusterLog(LOG_INFO, "Cleaning up previous domain info from Lodex HA metadata %1 ", path_);
   DatastoreManager* manager = Manager();
   if (!manager->HasInventoryDatastore(path_)) {
      // A datastore gone from the inventory since the read has nothing to clean.
      ClusterLog(LOG_ERROR, "Unable to find %1 in the inventory", path_);
      return;
   }
   const std::string faultDomainId = manager->GetFaultDomainId();
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   std::vector<std::pair<std::string, std::string>> entries;
   try {
      manager->ReadLodexMetadata(kelpdMoId_, entries);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_ERROR, "Error Reading the HA Metadata from Lodex datastore: %1", failure.what());
      return;
   }
   std::vector<std::string> stale;
   for (const auto& entry : entries) {
      Ref<LodexVmProtectionRec> header(new LodexVmProtectionRec);
      if (!DeserializeLodexRecordHeader(*header, entry.second)) {
         continue;
      }
      if (header->faultDomainId != faultDomainId) {
         stale.push_back(entry.first);
      }
   }
   if (stale.empty()) {
      return;
   }
   try {
      manager->RemoveLodexMetadata(kelpdMoId_, stale);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_VERBOSE, "Error invoking UpdateMetadata in kelpd: %1, will retry after next read",
                 failure.what());
   }
}

} // namespace Cluster
} // namespace Ivex
