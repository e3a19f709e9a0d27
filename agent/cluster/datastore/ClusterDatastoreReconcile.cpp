/*
 * Brings the protected list into line with a protect list of the management server. A list is
 * reconciled either when it arrives, or later from protectList_ once protectedListInfo_ exists.
 * Both routes first raise the generation, then let one pass stamp the VMs named as protected and
 * hand on changes through AddPendingProtect and QueueUnprotect, and, for a complete list, may end
 * with a pass that unprotects the VMs whose stamp is old. The versions of list and slot decide
 * which side is believed, and the passes run under datastoreLock_.
 */
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

// Reconciliation of the protected list with the management server's protect list.

namespace Ivex {
namespace Cluster {

void ClusterDatastore::SetProtectList(const Ref<DWProtectList>& list, bool skipUnprotecting)
{
   Report("SetProtectList", {list ? std::to_string(list->version) : std::string(),
                             list ? std::string(list->fullUpdate ? "1" : "0") : std::string(),
                             skipUnprotecting ? "1" : "0"});
   if (!list) {
      return;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   ClusterLog(LOG_VERBOSE, "New DW protect list for %1 (fullUpdate %2 version %3 skipUnprotectingVMs %4)", path_,
              list->fullUpdate, list->version, skipUnprotecting);
   if (protectedListInfo_) {
      // Raised before the pass, so that an equal stamp means the VM was named this time. Going
      // from 4 to 5, a VM the list protects gets 5, and one still at 4 is what UnprotectMissingVms
      // looks for.
      ++protectedListInfo_->generation;
      ReconcileProtectList(*list);
      if (list->fullUpdate) {
         // Both conditions are needed to skip: a full list of version 3 still unprotects the
         // missing VMs even with skipUnprotecting set.
         if (list->version == 0 && skipUnprotecting) {
            ClusterLog(LOG_VERBOSE, "Skipping check that might unprotect VMs on :%1", path_);
         } else {
            UnprotectMissingVms(list->version, false);
         }
      }
   }
   if (!list->fullUpdate && !protectList_) {
      // Nothing to merge into: the partial list stands alone (never treated as complete).
      protectList_ = list;
      return;
   }
   MergeDwProtectList(list);
}

void ClusterDatastore::ReconcileStoredProtectList()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (!protectList_ || !protectedListInfo_) {
      return;
   }
   const DWProtectList& stored = *protectList_;
   // With 7 stored and 9 on disk the list is older and is passed over unless forceReconcile is
   // set; with 9 and 9 it is reconciled.
   const bool older = stored.version < protectedListInfo_->protectionListVersion;
   if (older && !protectedListInfo_->forceReconcile) {
      ClusterLog(LOG_INFO, "On-disk version %1 > DW version %2 - using on-disk version",
                 protectedListInfo_->protectionListVersion, stored.version);
      return;
   }
   // A slot freed as damaged may have held a VM the list still protects:
   // only the management server's list tells, whatever the versions say.
   if (older) {
      ClusterLog(LOG_INFO,
                 "Damaged slots of the protected list of %1 were read as free - reconciling with DW version %2",
                 path_, stored.version);
   }
   ++protectedListInfo_->generation;
   ReconcileProtectList(stored);
   // Only a complete list tells which VMs are no longer protected; an older
   // one cannot tell it of VMs protected since.
   if (stored.fullUpdate && !older) {
      UnprotectMissingVms(stored.version, true);
   }
}

void ClusterDatastore::ReconcileProtectList(const DWProtectList& list)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(protectedListInfo_);
   ProtectedListInfo& info = *protectedListInfo_;
   ClusterLog(LOG_VERBOSE, "Reconciling protection list (DW version %1 on disk version %2) for %3", list.version,
              info.protectionListVersion, path_);
   // Only a complete list tells what a slot read as damaged held: a partial
   // one leaves the next reconciliation forced, and the damage on disk.
   if (list.fullUpdate) {
      info.forceReconcile = false;
   }
   const uint64_t listVersion = static_cast<uint64_t>(list.version);
   const int32_t verifyRequest = VmProtectionChange::kVerify | VmProtectionChange::kRequested;
   for (const auto& entry : list.vms) {
      const std::string& vm = entry.first;
      const bool protect = entry.second;
      auto slot = info.pathToIndex.find(vm);
      VmProtectionState* state = slot != info.pathToIndex.end() ? info.slots[slot->second].Get() : nullptr;
      if (state != nullptr && protect) {
         // Stamped before the versions are compared: a VM skipped as out of order was still named,
         // and must not look missing to UnprotectMissingVms.
         state->generation = info.generation;
         ClusterLog(LOG_TRIVIA, "vm %1 still protected", vm);
         // A slot with isProtected cleared skips the version check and is requested again. For a
         // protected one, disk version 13 against list version 12 is skipped, while 12 against 12
         // still queues a request to verify.
         if (state->isProtected) {
            if (list.version < static_cast<int64_t>(state->version)) {
               ClusterLog(LOG_VERBOSE,
                          "The version on disk (%1) for VM %2 is greater than version from DW (%3).Out of order "
                          "protect request!!",
                          state->version, vm, list.version);
               continue;
            }
            ClusterLog(LOG_TRIVIA,
                       "The version on disk (%1) for VM %2 is less than or equal to version from DW (%3)",
                       state->version, vm, list.version);
         }
         ClusterLog(LOG_VERBOSE, "Processing protect request for protected vm %1", vm);
         AddPendingProtect(vm, listVersion, verifyRequest, nullptr);
      } else if (state != nullptr) {
         if (list.fullUpdate) {
            // A full list names protected VMs only.
            ClusterLog(LOG_ERROR, "Unprotected entry for vm %1 in a full DW protect list - skipping", vm);
         } else if (static_cast<int64_t>(state->version) > list.version) {
            ClusterLog(LOG_TRIVIA, "Existing protected vm %1 update is more recent than DW's, skipping", vm);
         } else if (static_cast<int64_t>(state->version) < list.version) {
            // Needs a strictly newer list: slot version 5 against list version 6 unprotects, 7
            // against 6 is skipped and 6 against 6 keeps the VM.
            QueueUnprotect(vm, listVersion);
            ClusterLog(LOG_VERBOSE, "Unprotect existing vm %1", vm);
         } else {
            // Contradictory: the VM stays protected until a newer list settles it.
            ClusterLog(LOG_ERROR, "Both on-datastore and DW protection list version identical for %1: %2", vm,
                       list.version);
         }
      } else if (protect) {
         AddPendingProtect(vm, listVersion, verifyRequest, nullptr);
         if (IsLodexQuiet() && info.reported) {
            // Reported protected only once its metadata is written.
            info.protectedChangeSet.erase(vm);
            info.unprotectedChangeSet.insert(vm);
         }
         ClusterLog(LOG_VERBOSE, "VM %1 is new or being re-protected", vm);
      } else {
         // No slot state does not mean nothing is under way: a protect still in pendingChanges_
         // would be carried out later unless it is replaced here. A pending change without
         // kProtect is left as it is.
         auto pending = pendingChanges_.find(vm);
         if (pending == pendingChanges_.end()) {
            ClusterLog(LOG_VERBOSE, "New unprotected vm %1 isn't protected - dropping", vm);
         } else if ((pending->second->flags & VmProtectionChange::kProtect) != 0) {
            ClusterLog(LOG_VERBOSE, "Replacing pending protect for vm %1 with unprotect", vm);
            QueueUnprotect(vm, listVersion);
         }
      }
   }
}

// Relies on the caller having raised the generation and run ReconcileProtectList with the same
// complete list; with a partial list, VMs it merely leaves out would be unprotected. The loop
// walks pathToIndex while QueueUnprotect runs, so that call must not erase the visited entry.
void ClusterDatastore::UnprotectMissingVms(int64_t version, bool clearIsProtected)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(protectedListInfo_);
   ProtectedListInfo& info = *protectedListInfo_;
   for (const auto& entry : info.pathToIndex) {
      VmProtectionState* state = info.slots[entry.second].Get();
      if (state == nullptr || state->generation == info.generation) {
         continue;
      }
      ClusterLog(LOG_VERBOSE, "vm %1 doesn't appear in latest DWProtectList - unprotecting", entry.first);
      QueueUnprotect(entry.first, static_cast<uint64_t>(version));
      if (clearIsProtected) {
         // A later reconciliation that names the VM as protected then skips the version check and
         // requests it again.
         state->isProtected = false;
      }
   }
}

} // namespace Cluster
} // namespace Ivex
