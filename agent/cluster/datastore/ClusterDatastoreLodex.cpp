/*
 * Stores the protection of VMs on a Lodex datastore as one metadata record per VM and reads it
 * back. UpdateLodexProtection turns a batch of changes into record writes and removals;
 * RescanLodexProtection reads the records into a new ProtectedListInfo and puts it in place of the
 * current one. Both gather state under datastoreLock_, make the metadata call without it and take
 * it again to apply the outcome, looking up again what may have changed meanwhile. A failed update
 * stays in pendingChanges_ and is retried after a delay or, for other faults, once the waiting set
 * lodexRetryWait_ is cleared.
 */
#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxClock.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

namespace {

// Fault names as they arrive in LodexMetadataResult. They are compared exactly; a fault other than
// these two is treated as inaccessible metadata.
const char kNotFound[] = "NotFound";
const char kTimedout[] = "Timedout";

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

// The record of a protect, from the VM's new state.
Ref<ClusterDatastore::LodexVmProtectionRec> RecordOf(const ClusterDatastore::VmProtectionState& state,
                                                     const std::string& faultDomainId)
{
   Ref<ClusterDatastore::LodexVmProtectionRec> rec(new ClusterDatastore::LodexVmProtectionRec);
   rec->version = ClusterDatastore::LodexVmProtectionRec::kRecordVersion;
   rec->faultDomainId = faultDomainId;
   rec->protectionListVersion = static_cast<int64_t>(state.version);
   rec->memReservation = state.memReservation;
   rec->cpuReservation = state.cpuReservation;
   rec->staticMemOverhead = state.staticMemOverhead;
   rec->vmFdId = state.vmFdId;
   rec->stmVMFailoverPreferredHostId = state.stmVMFailoverPreferredHostId;
   rec->stmStartTimeUSecs = state.stmStartTimeUSecs;
   rec->agentVmType = state.agentVmType;
   rec->pmemFailoverEnabled = state.pmemFailoverEnabled;
   return rec;
}

// The reverse of RecordOf. A removed protection has no record, so the existence of one is what
// makes the state protected. The fault domain is not carried over; the reader checks it
// beforehand.
Ref<ClusterDatastore::VmProtectionState> StateOf(const ClusterDatastore::LodexVmProtectionRec& rec)
{
   Ref<ClusterDatastore::VmProtectionState> state(new ClusterDatastore::VmProtectionState);
   state->version = static_cast<uint64_t>(rec.protectionListVersion);
   state->isProtected = true;
   state->memReservation = rec.memReservation;
   state->cpuReservation = rec.cpuReservation;
   state->staticMemOverhead = rec.staticMemOverhead;
   state->vmFdId = rec.vmFdId;
   state->stmVMFailoverPreferredHostId = rec.stmVMFailoverPreferredHostId;
   state->stmStartTimeUSecs = rec.stmStartTimeUSecs;
   state->agentVmType = rec.agentVmType;
   state->pmemFailoverEnabled = rec.pmemFailoverEnabled;
   return state;
}

// Gives the bare fault name when there is no text, otherwise both, as in "Timedout: no answer".
std::string FaultOf(const LodexMetadataResult& result)
{
   return result.faultText.empty() ? result.fault : result.fault + ": " + result.faultText;
}

} // namespace

// Writes or removes the records for a batch of changes. Must be called without datastoreLock_ held
// for the metadata call's sake, as it takes the lock in short sections. A protect may reserve a
// slot before the call, and each path that does not finish the change has to give that slot back,
// or it would stay occupied by a VM without a record.
void ClusterDatastore::UpdateLodexProtection(const ChangeBatch& batch)
{
   LATTIX_ASSERT(IsLodexQuiet());
   const int64_t now = Now();
   const std::string faultDomainId = Manager()->GetFaultDomainId();
   std::vector<LodexMetadataInput> inputs;
   // By VM path: what finishes the change, and whether its slot was reserved by this batch.
   std::unordered_map<std::string, Ref<ProtectionCompletion>> completions;
   std::unordered_map<std::string, bool> reserved;
   for (const Ref<VmProtectionChange>& change : batch) {
      const std::string& vmPath = change->cfgPath;
      {
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         // Parked after a fault that time alone does not cure; skipped here, the change stays
         // pending until the waiting set is cleared.
         if (lodexRetryWait_.count(vmPath) != 0) {
            ClusterLog(LOG_TRIVIA, "Will retry VM %1 after object accessibility changes", vmPath);
            continue;
         }
         // The delay applies only to changes flagged after a timeout. A new change for another VM
         // is sent at once.
         if (now < lodexRetryTime_ && (change->flags & VmProtectionChange::kLodexRetry) != 0) {
            ClusterLog(LOG_TRIVIA, "Too early to retry failed update for VM %1", vmPath);
            continue;
         }
      }
      const bool protect = (change->flags & VmProtectionChange::kProtect) != 0;
      Ref<VmProtectionState> newState;
      int32_t slot = -1;
      bool changed = false;
      bool isNew = false;
      if (protect) {
         // Also tells through isNew whether the slot was reserved just now; a slot the VM already
         // had must survive a failed update.
         if (!PrepareVmProtection(*change, newState, slot, changed, isNew)) {
            continue;
         }
      } else {
         slot = FindUnprotectIndex(*change);
      }
      // Nothing to store or remove, so the change is finished here without a metadata call.
      if (slot == -1) {
         ClusterLog(LOG_TRIVIA, "No changes to save for vm %1 for lodex", vmPath);
         if (protect) {
            FinishProtect(change, newState, slot, changed);
         } else {
            FinishUnprotect(change, slot);
         }
         continue;
      }
      // A protect stores the new state; an unprotect what its change carries.
      Ref<LodexVmProtectionRec> rec =
         protect ? RecordOf(*newState, faultDomainId)
                 : Ref<LodexVmProtectionRec>(new LodexVmProtectionRec(*change, faultDomainId));
      LodexMetadataInput input;
      // The result comes back under this key, not under the VM path, and is translated again after
      // the call.
      input.key = MakeEmptyDatastorePath(vmPath);
      input.text = SerializeLodexProtectionRecord(*rec);
      input.remove = !protect;
      inputs.push_back(input);
      completions[vmPath] = new ProtectionCompletion(change, slot, newState, changed);
      reserved[vmPath] = isNew;
   }
   // Every change was skipped or finished above, so the host is not called.
   if (inputs.empty()) {
      return;
   }

   std::vector<LodexMetadataResult> results;
   bool called = true;
   // Called without datastoreLock_. If it throws, it is unknown what was stored: no change is
   // finished, all stay pending and go out again on a later pass.
   try {
      Manager()->UpdateLodexMetadata(inputs, results);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_VERBOSE, "Error invoking UpdateMetadata in kelpd: %1, will retry next iteration", failure.what());
      called = false;
   }
   // Keys back to VM paths before the lock: the lookup takes the monitor's.
   std::vector<std::string> resolved;
   // A key that is no datastore path resolves to nothing, as an unknown one does.
   for (const LodexMetadataResult& result : results) {
      std::string vmPath;
      try {
         vmPath = Manager()->ResolveDatastorePath(result.key, false);
      } catch (const std::exception&) {
      }
      // Appended even when empty, so that resolved and results keep the same indexes.
      resolved.push_back(vmPath);
   }

   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // A VM whose update did not go through gives its reserved slot back.
   auto freeSlot = [this, &completions, &reserved](const std::string& vmPath) {
      const Ref<ProtectionCompletion>& completion = completions[vmPath];
      if (reserved[vmPath]) {
         ClusterLog(LOG_TRIVIA, "Clearing protection index of %1 for failed VM update %2", completion->slot, vmPath);
         FreeReservedSlot(completion->slot, completion->newState);
      }
   };
   if (!called) {
      for (const auto& completion : completions) {
         freeSlot(completion.first);
      }
      return;
   }
   // Moved only when it has run out, otherwise frequent updates of other VMs would push the retry
   // ahead of itself. With a delay of 30 seconds and a retry time of 110, a call at 100 leaves it
   // at 110 and one at 110 moves it to 140.
   if (lodexRetryTime_ <= now) {
      lodexRetryTime_ = now + times_.lodexMetadataRetryDelay;
   }
   const int64_t delaySeconds = times_.lodexMetadataRetryDelay / 1000000;
   for (size_t index = 0; index < results.size(); ++index) {
      const LodexMetadataResult& result = results[index];
      const std::string& vmPath = resolved[index];
      // An empty path and a path not in this batch are treated alike. So is a second result for
      // the same VM, since the first one erased its entry.
      auto found = vmPath.empty() ? completions.end() : completions.find(vmPath);
      if (found == completions.end()) {
         ClusterLog(LOG_ERROR, "Error parsing returned vmID: %1, ignoring", result.key);
         continue;
      }
      Ref<ProtectionCompletion> completion = found->second;
      // Only a protect carries a new state, so its absence marks an unprotect.
      const bool protect = !completion->newState.IsNull();
      // Removing a record that does not exist has reached its goal and counts as success; the same
      // fault on a protect is a failure.
      if (result.fault.empty() || (!protect && result.fault == kNotFound)) {
         if (protect) {
            FinishProtectLocked(completion->change, completion->newState, completion->slot, completion->changed);
         } else {
            FinishUnprotectLocked(completion->change, completion->slot);
         }
         completions.erase(found);
         continue;
      }
      const char* operation = protect ? "updating" : "removing";
      // Looked up again because the lock was not held during the call and the change may have been
      // finished or dropped.
      auto pending = pendingChanges_.find(vmPath);
      if (pending == pendingChanges_.end()) {
         // Finished or dropped meanwhile: the next change brings its own update.
         ClusterLog(LOG_ERROR, "Should have found a matching entry for %1 - wait for new entry", vmPath);
      } else if (result.fault == kTimedout) {
         // The flag makes the next attempt wait for lodexRetryTime_.
         pending->second->flags |= VmProtectionChange::kLodexRetry;
         ClusterLog(LOG_WARNING, "Retry condition (%1) when %2 metadata for %3 - will retry in approx %4 sec",
                    result.fault, operation, vmPath, delaySeconds);
      } else {
         // From here on the VM waits in lodexRetryWait_ and not for a time, so the flag of an
         // earlier timeout is taken away; once the set is cleared, the update goes out without
         // delay.
         pending->second->flags &= ~VmProtectionChange::kLodexRetry;
         ClusterLog(LOG_WARNING,
                    "Metadata inaccessible when %1 metadata for %2: %3 - will retry when cluster membership changes",
                    operation, vmPath, FaultOf(result));
         lodexRetryWait_.insert(vmPath);
      }
      // Before the erase, because freeSlot finds the completion by path and would otherwise insert
      // an empty entry and use it.
      freeSlot(vmPath);
      completions.erase(found);
   }
   // Changes the host left unanswered stay pending.
   for (const auto& completion : completions) {
      freeSlot(completion.first);
   }
}

// Fills newList from the stored records and returns true on failure, not on success. Only a
// missing datastore or a failed call fails the whole read; a bad record is logged and skipped. VMs
// without a usable record keep the slot that newList came with, as nothing is removed here.
bool ClusterDatastore::ReadLodexProtectionInfo(ProtectedListInfo& newList)
{
   DatastoreManager* manager = Manager();
   if (!manager->HasInventoryDatastore(path_)) {
      ClusterLog(LOG_ERROR, "Unable to find %1 in the inventory", path_);
      return true;
   }
   std::vector<LodexMetadataResult> results;
   try {
      manager->RetrieveLodexMetadata(GetKelpdMoId(), results);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_ERROR, "Error Reading the protection list from local datastore: %1", failure.what());
      return true;
   }
   const std::string faultDomainId = manager->GetFaultDomainId();
   bool foreign = false;
   int64_t smallest = std::numeric_limits<int64_t>::max();
   for (const LodexMetadataResult& result : results) {
      std::string vmPath;
      // The try sits inside the loop so that one malformed key or record does not cost the others.
      try {
         vmPath = Manager()->ResolveDatastorePath(result.key, false);
         if (vmPath.empty()) {
            ClusterLog(LOG_ERROR, "Error parsing returned vmID: %1, ignoring", result.key);
            continue;
         }
         if (!result.fault.empty()) {
            ClusterLog(LOG_ERROR, "error reading protection info for %1: %2, ignoring", vmPath, FaultOf(result));
            continue;
         }
         const std::string text = result.text ? *result.text : std::string();
         Ref<LodexVmProtectionRec> rec(new LodexVmProtectionRec);
         // The header alone is parsed first: it is enough to recognise a record of another fault
         // domain, whose remainder is then not read.
         if (!DeserializeLodexRecordHeader(*rec, text)) {
            ClusterLog(LOG_ERROR, "error parsing protection info for %1: %2", vmPath,
                       result.text ? *result.text : std::string("<unset>"));
            continue;
         }
         if (rec->faultDomainId != faultDomainId) {
            ClusterLog(LOG_ERROR, "Fault domain ID mismatch: %1: %2", rec->faultDomainId, faultDomainId);
            foreign = true;
            continue;
         }
         if (!DeserializeLodexProtectionRecord(*rec, text)) {
            ClusterLog(LOG_ERROR, "error parsing protection info for %1: %2", vmPath,
                       result.text ? *result.text : std::string("<unset>"));
            continue;
         }
         const int32_t slot = GetProtectionIndex(newList, vmPath);
         newList.slots[slot] = StateOf(*rec);
         newList.pathToIndex[vmPath] = slot;
         // Passed to the caller of UpdateLockState on its next pass. The VM is taken out of the
         // opposite set so that it is not reported both ways.
         if (newList.reported) {
            newList.protectedChangeSet.insert(vmPath);
            newList.unprotectedChangeSet.erase(vmPath);
         }
         smallest = std::min(smallest, rec->protectionListVersion);
         ClusterLog(LOG_TRIVIA, "Read protection info for %1", vmPath);
      } catch (const std::exception& failure) {
         ClusterLog(LOG_ERROR, "Exception parsing returned vmID %1: %2, ignoring", result.key, failure.what());
      }
   }
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // The list takes the lowest version among the records read, so 7, 5 and 9 give 5. The
      // maximum is the mark for no record and becomes 0.
      newList.protectionListVersion = smallest == std::numeric_limits<int64_t>::max() ? 0 : smallest;
      // I/O may have started or ended since newList was copied, and EndIO relies on the count.
      if (protectedListInfo_) {
         newList.ioCount = protectedListInfo_->ioCount;
      }
   }
   if (foreign) {
      Ref<ClusterDatastore> self(this);
      // Queued, so the records of other fault domains are cleaned up apart from this read; the
      // captured reference keeps the datastore object alive until then.
      manager->QueueRetryIo(false, path_, [self]() { self->CleanupLodexMetadata(); });
   }
   return false;
}

// Reads the stored protection for two callers. During an acquisition it builds the first list and
// returns with acquiring_ still set, leaving completion to the acquiring code. As the job queued
// by UpdateLockState it replaces the current list and goes on to UpdateProtectedList. False means
// that the list was not replaced.
bool ClusterDatastore::RescanLodexProtection()
{
   ClusterLog(LOG_TRIVIA, "Rescanning Lodex %1 in case protection object availability changed", path_);
   // Filled privately and swapped in only after a successful read, so others never see a half-read
   // list and a failure leaves the old one intact.
   Ref<ProtectedListInfo> newList(new ProtectedListInfo);
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (!protectedListInfo_) {
         // An acquisition reads into a fresh list; otherwise the lock is gone.
         if (!acquiring_) {
            return false;
         }
         newList->path = path_;
      } else {
         const ProtectedListInfo& current = *protectedListInfo_;
         newList->path = current.path;
         newList->protectedChangeSet = current.protectedChangeSet;
         newList->unprotectedChangeSet = current.unprotectedChangeSet;
         newList->generation = current.generation;
         newList->protectionListVersion = current.protectionListVersion;
         newList->reported = current.reported;
         newList->ioCount = current.ioCount;
         newList->remoteUpdateState = current.remoteUpdateState;
         newList->ioStartTime = current.ioStartTime;
         newList->releasing = current.releasing;
         newList->slots = current.slots;
         newList->pathToIndex = current.pathToIndex;
      }
   }
   ClusterLog(LOG_VERBOSE, "Reading Protection list for %1", path_);
   bool failed = true;
   try {
      failed = ReadLodexProtectionInfo(*newList);
      if (!failed) {
         ClusterLog(LOG_VERBOSE, "Protection list read complete for %1", path_);
      }
   } catch (const std::exception& failure) {
      ClusterLog(LOG_ERROR, "Failed to read protection list: %1 will retry on next pass through CheckDatastore()",
                 failure.what());
      failed = true;
   }
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (failed) {
         // The job from UpdateLockState was counted by BeginIo and must be ended here. An
         // acquisition has no list to count on yet. As recheckProtection_ is not cleared, the next
         // pass that finds the list idle rescans.
         if (!acquiring_) {
            EndIO();
         }
         return false;
      }
      // A release reported during the read must not be reported again by the new list.
      if (protectedListInfo_ && protectedListInfo_->releasing) {
         newList->releasing = true;
      }
      protectedListInfo_ = newList;
      if (acquiring_) {
         ReconcileStoredProtectList();
         return true;
      }
      // The records may differ from what is wanted, so the wanted list is applied to them again.
      // Without one, the VMs found protected are themselves taken as requested.
      if (protectList_) {
         ReconcileProtectList(*protectList_);
      } else if (newList->reported) {
         newList->requestedProtectSet = newList->protectedChangeSet;
      }
      recheckProtection_.store(false);
   }
   // Called after the block above has let go of datastoreLock_.
   UpdateProtectedList();
   return true;
}

} // namespace Cluster
} // namespace Ivex
