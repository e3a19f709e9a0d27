#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "common/YoxClock.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

// The update pass: pending protection changes applied to the protected list.

namespace Ivex {
namespace Cluster {

namespace {

// The header block with version and count at offset 0.
int WriteHeaderBlock(ClusterFileIO::File& file, int64_t version, int32_t count, const std::string& datastorePath)
{
   uint8_t block[ProtectedList::kBlockSize];
   ProtectedList::EncodeHeader(version, count, block);
   int error = file.WriteAt(0, block, static_cast<int>(ProtectedList::kBlockSize));
   if (error != 0) {
      ClusterLog(LOG_WARNING, "Failed to write header for datastore %1 - releasing datastore", datastorePath);
   }
   return error;
}

} // namespace

void ClusterDatastore::UpdateProtectedList()
{
   Ref<ProtectedListInfo> list;
   bool verify = false;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      list = protectedListInfo_;
      if (!list) {
         ClusterLog(LOG_WARNING, "_protectedListInfo is NULL");
         return;
      }
      verify = !list->allVmsVerified;
   }
   if (verify) {
      VerifyAllVms();
   }
   ClusterLog(LOG_TRIVIA, "Updating protectedList file for %1", path_);
   ChangeBatch batch;
   bool proxied = false;
   // The changes of a forced reconciliation are all in this batch.
   bool reconciled = false;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      batch.reserve(pendingChanges_.size());
      for (const auto& pending : pendingChanges_) {
         batch.push_back(pending.second);
      }
      proxied = !proxySlave_.IsNull();
      reconciled = !list->forceReconcile && !list->damagedSlots.empty();
   }
   if (IsLodexDatastore()) {
      UpdateLodexProtection(batch);
   } else if (!proxied) {
      if (SyncProtectedList(batch) && reconciled) {
         FreeDamagedSlots(list);
      }
   } else if (SendRemoteProtectionUpdates(batch)) {
      // The reply ends the I/O.
      return;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // A list installed since belongs to another acquisition and its own I/O.
   if (!protectedListInfo_ || protectedListInfo_ == list) {
      EndIO();
   }
}

bool ClusterDatastore::SyncProtectedList(const ChangeBatch& batch)
{
   Ref<ProtectedListInfo> list;
   size_t slotsOnDisk = 0;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      list = protectedListInfo_;
      if (!list) {
         return false;
      }
      slotsOnDisk = list->slots.size();
   }
   CompletionList completions;
   int64_t version = 0;
   bool complete = true;
   for (const Ref<VmProtectionChange>& change : batch) {
      version = std::max(version, static_cast<int64_t>(change->version));
      const bool saved = (change->flags & VmProtectionChange::kProtect) != 0 ? SaveVmProtection(change, completions)
                                                                          : SaveVmUnprotection(change, completions);
      if (!saved) {
         complete = false;
         break;
      }
   }
   if (completions.empty()) {
      return complete;
   }
   bool grew = false;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      grew = list->slots.size() != slotsOnDisk;
   }
   // Records beyond the header's count would be lost to the next reader, so
   // a grown table rewrites the header even when the version stays; the new
   // blocks are on disk before the header that counts them.
   int32_t error = grew ? SyncListFile(list) : 0;
   if (error == 0) {
      error = WriteProtectedListHeader(version, grew);
   }
   if (error == 0) {
      ClusterLog(LOG_TRIVIA, "Syncing protected list with %1 changes for datastore %2", completions.size(), path_);
      error = SyncListFile(list);
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (error != 0) {
      releasing_ = true;
   }
   RecordIoResult(error, nullptr);
   if (error == 0 && protectedListInfo_ == list) {
      for (const Ref<ProtectionCompletion>& completion : completions) {
         if ((completion->change->flags & VmProtectionChange::kProtect) != 0) {
            FinishProtectLocked(completion->change, completion->newState, completion->slot, completion->changed);
         } else {
            FinishUnprotectLocked(completion->change, completion->slot);
         }
      }
   }
   nextVerifyTime_ = GetYoxClock()->GetMonotonicTimeMicros() + times_.lockVerifyTime;
   return error == 0 && complete;
}

void ClusterDatastore::FreeDamagedSlots(const Ref<ProtectedListInfo>& list)
{
   std::vector<int32_t> freed;
   Ref<ClusterFileIO::File> file;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (protectedListInfo_ != list || list->forceReconcile || !list->file) {
         return;
      }
      // A slot in use again was written whole by a pass.
      for (const int32_t slot : list->damagedSlots) {
         if (static_cast<size_t>(slot) < list->slots.size() && !list->slots[slot]) {
            freed.push_back(slot);
         }
      }
      file = list->file;
   }
   int32_t error = 0;
   for (const int32_t slot : freed) {
      error = ProtectedList::ClearProtectionRecord(*file, slot, path_);
      if (error != 0) {
         break;
      }
   }
   if (error == 0 && !freed.empty()) {
      error = SyncListFile(list);
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   RecordIoResult(error, nullptr);
   if (error != 0) {
      releasing_ = true;
      return;
   }
   ClusterLog(LOG_VERBOSE, "Freed %1 damaged slots of the protected list of %2", freed.size(), path_);
   list->damagedSlots.clear();
}

int32_t ClusterDatastore::SyncListFile(const Ref<ProtectedListInfo>& list)
{
   const int32_t error = list->file ? list->file->Sync() : EBADF;
   if (error != 0) {
      ClusterLog(LOG_WARNING, "Failed to sync protected list for datastore %1 - releasing datastore", path_);
   }
   return error;
}

bool ClusterDatastore::SaveVmProtection(const Ref<VmProtectionChange>& change, CompletionList& completions)
{
   Ref<VmProtectionState> newState;
   int32_t slot = -1;
   bool changed = false;
   bool isNew = false;
   if (!PrepareVmProtection(*change, newState, slot, changed, isNew)) {
      // Refused: it left the pending changes and holds up no other.
      return true;
   }
   if (slot == -1) {
      ClusterLog(LOG_TRIVIA, "No changes to save for vm %1", change->cfgPath);
   } else {
      Ref<ClusterFileIO::File> file;
      {
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         if (protectedListInfo_) {
            file = protectedListInfo_->file;
         }
      }
      const int32_t error =
         file ? ProtectedList::WriteProtectionRecord(*file, change->cfgPath, *newState, slot, path_) : EBADF;
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      RecordIoResult(error, nullptr);
      if (error != 0) {
         releasing_ = true;
         if (isNew) {
            FreeReservedSlot(slot, newState);
         }
         return false;
      }
   }
   completions.push_back(new ProtectionCompletion(change, slot, newState, changed));
   return true;
}

bool ClusterDatastore::SaveVmUnprotection(const Ref<VmProtectionChange>& change, CompletionList& completions)
{
   const int32_t slot = FindUnprotectIndex(*change);
   if (slot != -1) {
      Ref<ClusterFileIO::File> file;
      {
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         if (protectedListInfo_) {
            file = protectedListInfo_->file;
         }
      }
      const int32_t error = file ? ProtectedList::ClearProtectionRecord(*file, slot, path_) : EBADF;
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      RecordIoResult(error, nullptr);
      if (error != 0) {
         releasing_ = true;
         return false;
      }
      ClusterLog(LOG_VERBOSE, "unprotected vm at index %1", slot);
   }
   completions.push_back(new ProtectionCompletion(change, slot, nullptr, false));
   return true;
}

int32_t ClusterDatastore::WriteProtectedListHeader(int64_t version, bool countChanged)
{
   Ref<ProtectedListInfo> list;
   Ref<ClusterFileIO::File> file;
   int32_t count = 0;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      list = protectedListInfo_;
      if (!list) {
         return EBADF;
      }
      // Attribute updates carry older versions: the header's version never goes down.
      if (version <= list->protectionListVersion && !countChanged) {
         return 0;
      }
      version = std::max(version, list->protectionListVersion);
      file = list->file;
      count = static_cast<int32_t>(list->slots.size());
   }
   const int32_t error = file ? WriteHeaderBlock(*file, version, count, path_) : EBADF;
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (error != 0) {
      releasing_ = true;
      return error;
   }
   list->protectionListVersion = version;
   return 0;
}

void ClusterDatastore::FreeReservedSlot(int32_t slot, const Ref<VmProtectionState>& reserved)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (!protectedListInfo_ || slot < 0 || static_cast<size_t>(slot) >= protectedListInfo_->slots.size() ||
       protectedListInfo_->slots[slot] != reserved) {
      return;
   }
   std::vector<Ref<VmProtectionState>>& slots = protectedListInfo_->slots;
   // An appended slot goes again: the file holds no block for it.
   if (static_cast<size_t>(slot) + 1 == slots.size()) {
      slots.pop_back();
   } else {
      slots[slot] = nullptr;
   }
}

} // namespace Cluster
} // namespace Ivex
