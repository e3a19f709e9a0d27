/*
 * Turns the management server's list of protected VMs into one protect list per datastore, and
 * hands each to its datastore or keeps it in protectedVmMap_ while that datastore is unknown. On
 * the way back, datastore lock changes update the protected and desired VMs in the inventory, and
 * a master also places the VMs that name a preferred failover host. Power-on lists of partitioned
 * slaves are queued by one call and passed to the inventory by another. Separately, a template
 * merges insertions and deletions into an array by index. clusterLock_ guards the kept lists, and
 * changeListLock_ the queue.
 */
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxClock.h"
#include "lattix/main/Panic.h"

// The management server's protection, turned into per-datastore protect
// lists; the lock-state changes and the partitioned slaves' power-on lists
// handed to the inventory; the indexed array update of the VM metadata.
namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::VmStateChange;

namespace {

// Start times and clock readings are in microseconds, while the failover delay is in seconds.
constexpr int64_t kMicrosPerSecond = 1000000;

// The root path of a VM id below "/ulmo/volumes/<datastore>/"; false for any
// other id (the management server's or a peer's data, never trusted).
bool FindRootPath(const std::string& vmId, std::string& root)
{
   if (!IsBelowDatastoreRoot(vmId)) {
      return false;
   }
   root = GetDatastoreRootPath(vmId);
   return true;
}

template <class T>
Lattix::Optional<T> ToOptional(const std::optional<T>& value)
{
   // An empty input gives an empty result, which the protection change carries as a removal rather
   // than as nothing to do.
   return value ? Lattix::Optional<T>(*value) : Lattix::Optional<T>();
}

std::string ValueText(const Ivex::DictionaryEntry& entry) { return entry.GetName(); }

std::string ValueText(const Ivex::VmCompatibility& entry)
{
   std::string text;
   // Two hex digits and the terminator snprintf writes. A byte of 10 becomes "0a", so the text has
   // two characters for each byte of the mask.
   char digits[3];
   for (uint8_t byte : entry.GetCompatMask()) {
      std::snprintf(digits, sizeof(digits), "%02x", byte);
      text += digits;
   }
   return text;
}

// The argument only selects the overload by its type and is never dereferenced, so
// ApplyArrayUpdate can pass a null pointer.
const char* TypeName(const Ivex::DictionaryEntry*) { return "DictionaryEntry"; }
const char* TypeName(const Ivex::VmCompatibility*) { return "VmCompatibility"; }

} // namespace

// The management server's protect lists

void ClusterManagerImpl::UpdateVmProtectionList(const Ref<Ivex::VmProtectionList>& protectionList,
                                                const Ref<Plexo::DataArray<Ivex::DictionaryEntry>>& removed,
                                                const Ref<VmMetadataUtils::QuickDictionary>& dictionary,
                                                int64_t version, bool fullUpdate, bool skipUnprotectingVMs)
{
   LATTIX_ASSERT(protectionList && removed && dictionary);
   ClusterLog(LOG_VERBOSE, "UpdateVmProtectionList version: %1 full update: %2 skipUnprotectingVMs: %3", version,
              fullUpdate, skipUnprotectingVMs);
   // Keyed by VM id, so duplicates collapse, and sorted, which lets SplitByDatastore handle
   // neighbouring ids of one datastore together.
   std::map<std::string, bool> changes;
   const Plexo::Array<int32_t>* indexes = protectionList->GetVms();
   for (int32_t i = 0; indexes != nullptr && i < indexes->GetLength(); ++i) {
      std::string vmId;
      if (!dictionary->FindVmName(indexes->GetAt(i), vmId) || vmId.empty()) {
         ClusterLog(LOG_ERROR, "UpdateVmProtectionList: no VM id for protection index %1 - skipped",
                    indexes->GetAt(i));
         continue;
      }
      changes[vmId] = true;
   }
   // A full update names just the protected VMs, and being absent means unprotected, so it must
   // come with no removals. In a partial update removals are entered last and win over a
   // protection of the same VM.
   LATTIX_ASSERT(!fullUpdate || removed->GetLength() == 0);
   for (int32_t i = 0; i < removed->GetLength(); ++i) {
      changes[removed->GetAt(i)->GetName()] = false;
   }

   ProtectListMap changeSet;
   // An empty partial update changes nothing and ends here. An empty full update goes on with an
   // empty changeSet, so the loops below give each known datastore an empty list and clear
   // protectedVmMap_.
   if (changes.empty()) {
      if (!fullUpdate) {
         ClusterLog(LOG_VERBOSE, "Empty protection changeset received during a partial update. Ignoring.");
         return;
      }
      ClusterLog(LOG_VERBOSE, "Empty protection changeset received during a full update. Setting the protection "
                              "state for all vms to unprotected.");
   } else {
      SplitByDatastore(changes, version, fullUpdate, changeSet);
   }

   // Held to the end, so that a datastore cannot be looked up as unknown and its list kept while
   // another thread holding this lock changes the tables in between.
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   for (const auto& entry : changeSet) {
      ClusterDatastore* datastore = FindDatastore(entry.first);
      if (datastore != nullptr) {
         ClusterLog(LOG_VERBOSE, "Setting protect list for datastore %1", entry.first);
         datastore->SetProtectList(entry.second, false);
         continue;
      }
      ClusterLog(LOG_VERBOSE, "UpdateVmProtectionList: Didn't find datastore %1", entry.first);
      // For an unknown datastore a full update replaces the kept list, while a partial one is
      // merged into it, since its changes mean nothing without the earlier state.
      if (fullUpdate) {
         protectedVmMap_[entry.first] = entry.second;
      } else {
         UpdateProtectVmMap(entry.first, *entry.second);
      }
   }
   if (!fullUpdate) {
      return;
   }
   for (const auto& entry : datastores_) {
      if (changeSet.count(entry.first) == 0) {
         ClusterLog(LOG_VERBOSE, "datastore %1 in path map not in full update", entry.first);
         // A datastore the full update does not name has no protected VMs, so it gets an empty
         // full list. skipUnprotectingVMs is passed on only here; datastores named in the update
         // get false.
         entry.second->SetProtectList(Ref<DWProtectList>(new DWProtectList(version, true)), skipUnprotectingVMs);
      }
   }
   for (auto position = protectedVmMap_.begin(); position != protectedVmMap_.end();) {
      if (changeSet.count(position->first) != 0) {
         ++position;
         continue;
      }
      ClusterLog(LOG_VERBOSE, "datastore %1 in _protectedVmMap not in full update", position->first);
      // erase returns the next position. Advancing the erased iterator instead would be undefined.
      position = protectedVmMap_.erase(position);
   }
}

void ClusterManagerImpl::SplitByDatastore(const std::map<std::string, bool>& changes, int64_t version,
                                          bool fullUpdate, ProtectListMap& out)
{
   ClusterLog(LOG_VERBOSE, "change list has %1 entries", static_cast<uint64_t>(changes.size()));
   std::string previousRoot;
   DWProtectList* list = nullptr;
   for (const auto& change : changes) {
      const std::string& vmId = change.first;
      ClusterLog(LOG_TRIVIA, "vm %1 protected %2", vmId, change.second);
      // The root is worked out again only when the id leaves the previous one. The slash test
      // keeps similar names apart: after "/ulmo/volumes/ds1", the id "/ulmo/volumes/ds10/a" shares
      // the prefix but has '0' and not '/' next, so it gets its own list.
      if (list != nullptr && vmId.size() > previousRoot.size() &&
          vmId.compare(0, previousRoot.size(), previousRoot) == 0 && vmId[previousRoot.size()] == '/') {
         ClusterLog(LOG_VERBOSE, "reusing %1 for %2", previousRoot, vmId);
      } else {
         std::string root;
         if (!FindRootPath(vmId, root)) {
            ClusterLog(LOG_ERROR, "UpdateVmProtectionList: VM id %1 is not on a datastore - skipped", vmId);
            // One bad id is skipped and the rest go on. list and previousRoot still belong
            // together, so the next id may reuse them.
            continue;
         }
         Ref<DWProtectList>& entry = out[root];
         if (!entry) {
            ClusterLog(LOG_VERBOSE, "new datastore %1", root);
            entry = new DWProtectList(version, fullUpdate);
         }
         list = entry.Get();
         previousRoot = root;
      }
      // Holds because UpdateVmProtectionList allows no removals in a full update.
      LATTIX_ASSERT(!fullUpdate || change.second);
      list->vms[vmId] = change.second;
   }
}

void ClusterManagerImpl::UpdateProtectVmMap(const std::string& path, const DWProtectList& update)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   ClusterLog(LOG_VERBOSE, "UpdateProtectVmMap: Looking for %1", path);
   Ref<DWProtectList>& kept = protectedVmMap_[path];
   if (!kept) {
      ClusterLog(LOG_VERBOSE, "UpdateProtectVmMap Adding %1", path);
      // A kept list is marked full even when it starts from a partial update, since it stands for
      // the whole known state of that datastore and not for a change to it.
      kept = new DWProtectList(update.version, true);
   }
   UpdateDwProtectList(*kept, update);
}

void ClusterManagerImpl::UpdateDwProtectList(DWProtectList& target, const DWProtectList& update)
{
   // The target holds only protected VMs: a false entry erases the id instead of being stored. A
   // target of a and b, updated with b false and c true, ends as a and c, with the update's
   // version. Erasing an id that is not there does nothing.
   for (const auto& vm : update.vms) {
      ClusterLog(LOG_TRIVIA, "UpdateDWProtectList vm %1 protected %2", vm.first, vm.second);
      if (vm.second) {
         target.vms[vm.first] = true;
      } else {
         target.vms.erase(vm.first);
      }
   }
   target.version = update.version;
}

void ClusterManagerImpl::LogDwProtectList(const DWProtectList& list)
{
   // Saves walking the whole list when its lines would not be logged.
   if (!LATTIX_LOG_ENABLED(GetClusterLogger(), LOG_TRIVIA)) {
      return;
   }
   ClusterLog(LOG_TRIVIA, "DWProtectlist: fullUpdate %1 version %2", list.fullUpdate, list.version);
   for (const auto& vm : list.vms) {
      ClusterLog(LOG_TRIVIA, "VM %1 protected %2", vm.first, vm.second);
   }
}

bool ClusterManagerImpl::GetKeptProtectList(const std::string& path, Ref<DWProtectList>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   auto kept = protectedVmMap_.find(path);
   if (kept == protectedVmMap_.end()) {
      return false;
   }
   // Hands out a reference to the kept list, not a copy, and leaves the entry in the map. When
   // nothing is kept for the path, out is untouched.
   out = kept->second;
   return true;
}

// Attributes of protected VMs

void ClusterManagerImpl::UpdateVmProtectionAttributes(const VmStateChange& change)
{
   if (!change.HasProtectionAttributes()) {
      return;
   }
   ClusterLog(LOG_TRIVIA, "vm %1 @ host %2", change.id, change.host.empty() ? std::string("LocalHost") : change.host);
   std::string root;
   if (!FindRootPath(change.id, root)) {
      ClusterLog(LOG_ERROR, "UpdateVmProtectionAttributes: VM id %1 is not on a datastore - skipped", change.id);
      return;
   }
   ClusterDatastore* datastore = FindDatastore(root);
   if (datastore == nullptr) {
      ClusterLog(LOG_VERBOSE, "Couldn't find datastore %1 for VM %2", root, change.id);
      return;
   }
   Ref<ClusterDatastore::VmProtectionChange> protection(new ClusterDatastore::VmProtectionChange);
   protection->cfgPath = change.id;
   // A present field carries its value or its removal.
   if (change.memRes) {
      // The outer optional says whether the field changed and the inner one whether it still has a
      // value. An outer value with an empty inner one thus carries a removal, while an absent
      // outer one leaves the field out of the change.
      protection->memReservation.Carry(ToOptional(*change.memRes));
   }
   if (change.cpuRes) {
      protection->cpuReservation.Carry(ToOptional(*change.cpuRes));
   }
   if (change.overhead) {
      // This field and the fault domain id have a single optional, so they can carry a new value
      // but not a removal.
      protection->staticMemOverhead.Carry(ToOptional(change.overhead));
   }
   if (change.vmFaultDomainId) {
      protection->vmFdId.Carry(ToOptional(change.vmFaultDomainId));
   }
   if (change.stmVMFailoverPreferredHostId) {
      protection->stmVMFailoverPreferredHostId.Carry(ToOptional(*change.stmVMFailoverPreferredHostId));
   }
   if (change.stmStartTimeUSecs) {
      protection->stmStartTimeUSecs.Carry(ToOptional(*change.stmStartTimeUSecs));
   }
   if (change.agentVmType) {
      protection->agentVmType.Carry(ToOptional(*change.agentVmType));
   }
   // A tri-state has its own unset value, so that takes the place of the optional test used above.
   if (change.pmemFailoverEnabled != Inventory::TRI_STATE_UNSET) {
      protection->pmemFailoverEnabled = change.pmemFailoverEnabled;
   }
   datastore->QueueVmProtectionChange(protection);
}

bool ClusterManagerImpl::VerifyVmProtection(const std::set<std::string>& vms, const std::string& path,
                                            const std::optional<int64_t>& stmStartTimeUSecs,
                                            const std::optional<std::string>& preferredHostId)
{
   // With no VMs there is nothing to disprove, so the answer is true even for an unknown path.
   // With at least one VM, an unknown datastore gives false.
   if (vms.empty()) {
      return true;
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   auto position = datastores_.find(path);
   if (position == datastores_.end()) {
      ClusterLog(LOG_WARNING, "Couldn't find datastore %1 while verifying protection for VMs", path);
      return false;
   }
   return position->second->VerifyVmProtectionAttributes(vms, stmStartTimeUSecs, preferredHostId);
}

// The master's protection step

void ClusterManagerImpl::UpdateProtectedVms(const std::unordered_map<std::string, Ref<DatastoreLockChange>>& changes)
{
   if (changes.empty()) {
      return;
   }
   std::map<std::string, int32_t> states;
   for (const auto& change : changes) {
      states[change.first] = change.second->lockState;
   }
   ClusterLog(LOG_VERBOSE, "Updating inventory manager with %1 datastores", static_cast<uint64_t>(states.size()));
   // The lock states of all changed datastores go to the inventory in one call, before any VM is
   // touched. A datastore that is neither unlocked nor locked here gets no further update.
   inventory_->UpdateDatastoreLockStates(states);
   for (const auto& entry : changes) {
      const DatastoreLockChange& change = *entry.second;
      if (change.lockState == UNLOCKED) {
         // For an unlocked datastore the VM sets come from the change itself, so this works even
         // if the datastore is no longer known. The locked case below asks the datastore for its
         // current sets instead.
         inventory_->SetVmsProtected(change.protectedVms, false);
         inventory_->SetVmsDesireProtected(change.pendingVms, false);
         continue;
      }
      if (change.lockState != LOCKED_HERE) {
         continue;
      }
      ClusterDatastore* datastore = FindDatastore(entry.first);
      if (datastore == nullptr) {
         continue;
      }
      std::vector<InventoryVm> vms;
      std::set<std::string> protect;
      std::set<std::string> unprotect;
      datastore->GetProtectedVms(vms, protect, unprotect);
      inventory_->SetDatastoreProtectedVms(entry.first, vms);
      if (inventory_->GetClusterRole() == Notifications::CLUSTER_MASTER) {
         PlaceStmVms(vms);
      }
      inventory_->SetVmsDesireProtected(protect, true);
      inventory_->SetVmsDesireProtected(unprotect, false);
   }
}

void ClusterManagerImpl::PlaceStmVms(const std::vector<InventoryVm>& vms)
{
   const int64_t delay = inventory_->GetStmFailoverDelay();
   std::map<int64_t, std::set<std::string>> groups;
   for (const InventoryVm& vm : vms) {
      // VMs without a preferred host are not placed here. The others are grouped by start time,
      // since those sharing one also share a delay and can go in one call; -1 stands for a missing
      // start time.
      if (vm.stmVMFailoverPreferredHostId) {
         groups[vm.stmStartTimeUSecs.value_or(-1)].insert(vm.vmId);
      }
   }
   for (const auto& group : groups) {
      if (group.first == -1) {
         ClusterLog(LOG_VERBOSE, "stmStartTimeUSecs is empty in protection list. Placing Vms with no delay.");
         // The delay compares UTC times because the start time is one, but PlaceVms is given the
         // current monotonic time along with the delay.
         inventory_->PlaceVms(group.second, 0, GetYoxClock()->GetMonotonicTimeMicros());
         continue;
      }
      const int64_t groupDelay = StmPlacementDelay(delay, group.first, GetYoxClock()->GetUtcTimeMicros());
      inventory_->PlaceVms(group.second, groupDelay, GetYoxClock()->GetMonotonicTimeMicros());
   }
}

int64_t ClusterManagerImpl::StmPlacementDelay(int64_t delay, int64_t startTime, int64_t now)
{
   const int64_t diff = now - startTime;
   // A start time in the future means the clocks disagree, so the elapsed time is unusable and the
   // full delay applies.
   if (diff < 0) {
      ClusterLog(LOG_ERROR, "curUtcTime (%1) < protectionList UTC time (%2). Hosts are not time-synced. Placing "
                            "VMs with %3 secs delay",
                 now, startTime, delay);
      return delay;
   }
   if (diff > delay * kMicrosPerSecond) {
      ClusterLog(LOG_VERBOSE, "curUtcTime (%1), protectionList UTC time (%2), diffUtcTime (in secs): %3 : Enough "
                              "delay has passed since STM start time. Placing Vms with no delay.",
                 now, startTime, diff / kMicrosPerSecond);
      return 0;
   }
   // Whole seconds are taken off, so the wait is rounded up rather than down. With a delay of 30
   // and 10500000 microseconds elapsed, 10 seconds count and 20 remain. At exactly 30 seconds this
   // also gives 0, the same as the branch above.
   const int64_t remaining = delay - diff / kMicrosPerSecond;
   ClusterLog(LOG_VERBOSE, "curUtcTime (%1), protectionList UTC time (%2), diffUtcTime (in secs): %3 : Placing "
                           "Vms with %4 delay.",
              now, startTime, diff / kMicrosPerSecond, remaining);
   return remaining;
}

// Power-on lists of partitioned slaves

void ClusterManagerImpl::QueueSlavePowerOnListChange(const Ref<SlavePowerOnListChange>& change)
{
   YoxMutex::ScopedLock hold(changeListLock_.Get());
   slavePowerOnListChanges_.push_back(change);
}

void ClusterManagerImpl::ProcessSlavePowerOnListChanges()
{
   std::list<Ref<SlavePowerOnListChange>> changes;
   {
      YoxMutex::ScopedLock hold(changeListLock_.Get());
      // Swapping empties the queue in one step, so changeListLock_ is not held while clusterLock_
      // is taken or the inventory is called. Changes queued from now on wait for the next call.
      changes.swap(slavePowerOnListChanges_);
   }
   for (const Ref<SlavePowerOnListChange>& change : changes) {
      const std::string hostId = change->slave->GetHostId();
      ClusterLog(LOG_VERBOSE, "ProcessSlavePowerOnListChanges host %1 listVersion=%2 isolated=%3 poweredOnVms=%4",
                 hostId, change->listVersion, change->isolated, static_cast<uint64_t>(change->poweredOnVms.size()));
      for (const std::string& vm : change->poweredOnVms) {
         ClusterLog(LOG_TRIVIA, "ProcessSlavePowerOnListChanges %1", vm);
      }
      Ref<ClusterSlave> record;
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         if (!masterRole_->FindSlaveLocked(hostId, record)) {
            record = nullptr;
         }
      }
      // The pointers are compared as well as the id: if the host has since been given a new slave
      // record, a list queued by the old one is dropped.
      if (!record || record.Get() != change->slave.Get()) {
         ClusterLog(LOG_VERBOSE, "ProcessSlavePowerOnListChanges: Slave %1 not found or doesn't match", hostId);
         continue;
      }
      // Only a slave that is partitioned now is reported, whatever its state was when the change
      // was queued.
      if (record->GetState() != SLAVE_PARTITIONED) {
         continue;
      }
      change->hostId = hostId;
      inventory_->QueuePartitionedHostChange(Ref<PartitionedHostStateChange>(change.Get()));
   }
}

// The indexed array update of the VM metadata

template <class Entry>
void ClusterManagerImpl::ApplyArrayUpdate(const Plexo::DataArray<Entry>* current,
                                          const Plexo::DataArray<Entry>* insertions,
                                          const Plexo::DataArray<Ivex::DictionaryEntry>* deletions,
                                          Ref<Plexo::DataArray<Entry>>& out)
{
   LATTIX_ASSERT(current != nullptr && insertions != nullptr && deletions != nullptr);
   const char* typeName = TypeName(static_cast<const Entry*>(nullptr));
   ClusterLog(LOG_TRIVIA, "Updating array of %1 of size %2 with %3 insertions and %4 deletions.", typeName,
              current->GetLength(), insertions->GetLength(), deletions->GetLength());
   // Holding Refs, the map keeps the entries alive while the arrays are merged, and its key order
   // gives the result in ascending index order. If current has one index twice, the later entry
   // stays.
   std::map<int32_t, Ref<Entry>> indexed;
   for (int32_t i = 0; i < current->GetLength(); ++i) {
      indexed[current->GetAt(i)->GetIndex()] = current->GetAt(i);
   }
   for (int32_t i = 0; i < deletions->GetLength(); ++i) {
      const Ivex::DictionaryEntry* deletion = deletions->GetAt(i);
      ClusterLog(LOG_TRIVIA, "Removing entry (%1, '%2') from the array.", deletion->GetIndex(), ValueText(*deletion));
      // Only the index decides; the deletion's text is just logged. An index that is not present
      // is ignored.
      indexed.erase(deletion->GetIndex());
   }
   // Insertions come after deletions, so an index in both ends up with the new entry. From 0:a,
   // 1:b, 2:c, deleting 1 and inserting 1:x and 3:d gives 0:a, 1:x, 2:c, 3:d.
   for (int32_t i = 0; i < insertions->GetLength(); ++i) {
      Entry* insertion = insertions->GetAt(i);
      Ref<Entry>& slot = indexed[insertion->GetIndex()];
      if (!slot) {
         ClusterLog(LOG_TRIVIA, "Adding entry at %1 with value '%2'.", insertion->GetIndex(), ValueText(*insertion));
      } else {
         ClusterLog(LOG_TRIVIA, "Updating existing entry at %1 from '%2' to '%3'.", insertion->GetIndex(),
                    ValueText(*slot), ValueText(*insertion));
      }
      slot = insertion;
   }
   Ref<Plexo::DataArray<Entry>> result(Plexo::DataArray<Entry>::Create());
   for (const auto& entry : indexed) {
      result->Append(entry.second.Get());
   }
   // Assigned only once the result is complete, so out may be the very reference that holds
   // current.
   out = result;
   ClusterLog(LOG_VERBOSE, "Updated array of %1 now has size %2.", typeName, result->GetLength());
}

// The template's body is in this source file, so other files can link only to the instantiations
// listed here. A new entry type needs its own line, and TypeName and ValueText overloads.
template void ClusterManagerImpl::ApplyArrayUpdate<Ivex::DictionaryEntry>(
   const Plexo::DataArray<Ivex::DictionaryEntry>*, const Plexo::DataArray<Ivex::DictionaryEntry>*,
   const Plexo::DataArray<Ivex::DictionaryEntry>*, Ref<Plexo::DataArray<Ivex::DictionaryEntry>>&);
template void ClusterManagerImpl::ApplyArrayUpdate<Ivex::VmCompatibility>(
   const Plexo::DataArray<Ivex::VmCompatibility>*, const Plexo::DataArray<Ivex::VmCompatibility>*,
   const Plexo::DataArray<Ivex::DictionaryEntry>*, Ref<Plexo::DataArray<Ivex::VmCompatibility>>&);

} // namespace Cluster
} // namespace Ivex
