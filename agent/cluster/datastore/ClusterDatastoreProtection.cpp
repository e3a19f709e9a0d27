#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "agent/interfaces/Msg.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

namespace {

constexpr int32_t kAcquireReplyType = 20;
constexpr size_t kAcquireReplyFixedLength = 536;
constexpr size_t kMaxPathLength = 512;

// The transport's bound counts the message header too.
bool FitsOneMessage(size_t slots)
{
   return sizeof(MsgLib::MsgHdr) + kAcquireReplyFixedLength + ProtectedList::kEntrySize * slots <=
          static_cast<size_t>(MsgLib::kMaxMsgLength);
}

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
      if (!FitsOneMessage(slots)) {
         // The master's reader would drop the connection: a failed send.
         ClusterLog(LOG_ERROR, "Protected list of %1 slots for %2 does not fit in a message to the master", slots,
                    path_);
         return 1;
      }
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
   // The host calls go without datastoreLock.
   const std::string kelpdMoId = GetKelpdMoId();
   std::vector<std::pair<std::string, std::string>> entries;
   try {
      manager->ReadLodexMetadata(kelpdMoId, entries);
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
      manager->RemoveLodexMetadata(kelpdMoId, stale);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_VERBOSE, "Error invoking UpdateMetadata in kelpd: %1, will retry after next read",
                 failure.what());
   }
}

// Protection state.

namespace {

using VmProtectionState = ClusterDatastore::VmProtectionState;
using VmProtectionChange = ClusterDatastore::VmProtectionChange;

constexpr size_t kMaxIdLength = 128;

// An attribute update: a value is taken; carried without one the attribute is cleared.
template <class T>
bool MergeUpdate(Lattix::Optional<T>& current, const VmProtectionChange::Field<T>& update)
{
   if (!update.carried) {
      return false;
   }
   if (!update.value.IsSet()) {
      const bool wasSet = current.IsSet();
      current.Reset();
      return wasSet;
   }
   const bool differs = current != update.value;
   current = update.value;
   return differs;
}

// An optional value: a present one is taken; an absent one keeps the current value.
template <class T>
bool MergeOptional(Lattix::Optional<T>& current, const VmProtectionChange::Field<T>& update)
{
   if (!update.carried || !update.value.IsSet()) {
      return false;
   }
   const bool differs = current != update.value;
   current = update.value;
   return differs;
}

bool MergeTriState(int8_t& current, int8_t update)
{
   if (update < 0) {
      return false;
   }
   const bool differs = current != update;
   current = update;
   return differs;
}

template <class T>
Lattix::Optional<T> FromStd(const std::optional<T>& value)
{
   return value ? Lattix::Optional<T>(*value) : Lattix::Optional<T>();
}

// The inventory's protection values of a VM as a state; false when it does not know the VM.
bool ReadInventoryValues(DatastoreManager* manager, const std::string& vmPath, VmProtectionState& out)
{
   InventoryVm vm;
   if (!manager->GetVmProtectionValues(vmPath, vm)) {
      return false;
   }
   out.memReservation = FromStd(vm.memReservation);
   out.cpuReservation = FromStd(vm.cpuReservation);
   out.staticMemOverhead = FromStd(vm.memOverhead);
   out.vmFdId = FromStd(vm.vmFdId);
   out.stmVMFailoverPreferredHostId = FromStd(vm.stmVMFailoverPreferredHostId);
   out.stmStartTimeUSecs = FromStd(vm.stmStartTimeUSecs);
   out.agentVmType = FromStd(vm.agentVmType);
   out.pmemFailoverEnabled = vm.pmemFailoverEnabled;
   return true;
}

// The state's values against the inventory's (CompareWithInventory): true when they differ.
bool CompareWithInventory(DatastoreManager* manager, const std::string& vmPath, const VmProtectionState& state,
                          VmProtectionState& newValues)
{
   Ref<VmProtectionState> inventory(new VmProtectionState);
   const bool known = ReadInventoryValues(manager, vmPath, *inventory);
   return state.CompareWithInventory(vmPath, known ? inventory.Get() : nullptr, newValues);
}

// The 128-byte areas of a record; a longer value is never written.
bool FitsRecord(const std::string& vmPath, const VmProtectionState& state)
{
   if (state.vmFdId.IsSet() && state.vmFdId.GetValue().size() > kMaxIdLength) {
      ClusterLog(LOG_ERROR, "vmFdId of vm %1 too long (%2 > %3)", vmPath, state.vmFdId.GetValue().size(),
                 kMaxIdLength);
      return false;
   }
   const Lattix::Optional<std::string>& preferred = state.stmVMFailoverPreferredHostId;
   if (preferred.IsSet() && preferred.GetValue().size() > kMaxIdLength) {
      ClusterLog(LOG_ERROR, "stmVMFailoverPreferredHostId of vm %1 too long (%2 > %3)", vmPath,
                 preferred.GetValue().size(), kMaxIdLength);
      return false;
   }
   return true;
}

void CopyState(const VmProtectionState& from, VmProtectionState& to)
{
   to.version = from.version;
   to.isProtected = from.isProtected;
   to.generation = from.generation;
   to.memReservation = from.memReservation;
   to.cpuReservation = from.cpuReservation;
   to.staticMemOverhead = from.staticMemOverhead;
   to.vmFdId = from.vmFdId;
   to.stmVMFailoverPreferredHostId = from.stmVMFailoverPreferredHostId;
   to.stmStartTimeUSecs = from.stmStartTimeUSecs;
   to.agentVmType = from.agentVmType;
   to.pmemFailoverEnabled = from.pmemFailoverEnabled;
}

Ref<VmProtectionState> CopyOf(const VmProtectionState& state)
{
   Ref<VmProtectionState> copy(new VmProtectionState);
   CopyState(state, *copy);
   return copy;
}

void CopyAttributeUpdates(const VmProtectionChange& from, VmProtectionChange& to)
{
   to.memReservation = from.memReservation;
   to.cpuReservation = from.cpuReservation;
   to.staticMemOverhead = from.staticMemOverhead;
   to.vmFdId = from.vmFdId;
   to.stmVMFailoverPreferredHostId = from.stmVMFailoverPreferredHostId;
   to.stmStartTimeUSecs = from.stmStartTimeUSecs;
   to.agentVmType = from.agentVmType;
   to.pmemFailoverEnabled = from.pmemFailoverEnabled;
}

template <class T>
std::string ShownUpdate(const VmProtectionChange::Field<T>& field)
{
   if (!field.value.IsSet()) {
      return "null";
   }
   std::ostringstream text;
   text << field.value.GetValue();
   return text.str();
}

int64_t ShownTime(const Lattix::Optional<int64_t>& time) { return time.IsSet() ? time.GetValue() : -1; }

} // namespace

void ClusterDatastore::QueueVmProtectionChange(const Ref<VmProtectionChange>& change)
{
   Report("QueueVmProtectionChange", {change ? change->cfgPath : std::string()});
   if (!change) {
      return;
   }
   const std::string& vmPath = change->cfgPath;
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (!protectedListInfo_) {
      ClusterLog(LOG_VERBOSE, "Dropping change for vm %1 for unlocked datastore %2", vmPath, path_);
      return;
   }
   auto pending = pendingChanges_.find(vmPath);
   if (pending != pendingChanges_.end()) {
      if ((pending->second->flags & VmProtectionChange::kUnprotect) != 0) {
         ClusterLog(LOG_VERBOSE, "There is a pending unprotect change for vm %1 datastore %2", vmPath, path_);
         return;
      }
      AddPendingProtect(vmPath, pending->second->version, 0, change.Get());
      return;
   }
   auto slot = protectedListInfo_->pathToIndex.find(vmPath);
   if (slot != protectedListInfo_->pathToIndex.end()) {
      const VmProtectionState* state = protectedListInfo_->slots[slot->second].Get();
      AddPendingProtect(vmPath, state != nullptr ? state->version : 0, 0, change.Get());
      return;
   }
   ClusterLog(LOG_VERBOSE, "Dropping change for not found vm %1", vmPath);
}

void ClusterDatastore::AddPendingProtect(const std::string& vmPath, uint64_t version, int32_t flags,
                                         const VmProtectionChange* updates)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   Ref<VmProtectionChange> change(new VmProtectionChange);
   change->cfgPath = vmPath;
   change->version = version;
   change->flags = flags | VmProtectionChange::kProtect;
   if (updates != nullptr) {
      CopyAttributeUpdates(*updates, *change);
   }
   auto pending = pendingChanges_.find(vmPath);
   if (pending != pendingChanges_.end()) {
      const VmProtectionChange& previous = *pending->second;
      // A newer update must not lose the preferred host or start time the older one carried.
      if (previous.stmVMFailoverPreferredHostId.carried && !change->stmVMFailoverPreferredHostId.carried) {
         change->stmVMFailoverPreferredHostId = previous.stmVMFailoverPreferredHostId;
         ClusterLog(LOG_VERBOSE, "Pending protection change for vm %1 contains stmVMFailoverPreferredHostId: %2",
                    vmPath, ShownUpdate(previous.stmVMFailoverPreferredHostId));
      }
      if (previous.stmStartTimeUSecs.carried && !change->stmStartTimeUSecs.carried) {
         change->stmStartTimeUSecs = previous.stmStartTimeUSecs;
         ClusterLog(LOG_VERBOSE, "Pending protection change for vm %1 contains stmStartTimeUSecs: %2", vmPath,
                    ShownUpdate(previous.stmStartTimeUSecs));
      }
   }
   pendingChanges_[vmPath] = change;
   if (protectedListInfo_ && protectedListInfo_->reported && (flags & VmProtectionChange::kRequested) != 0) {
      protectedListInfo_->requestedProtectSet.insert(vmPath);
   }
}

void ClusterDatastore::QueueUnprotect(const std::string& vmPath, uint64_t version)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   Ref<VmProtectionChange> change(new VmProtectionChange);
   change->cfgPath = vmPath;
   change->version = version;
   change->flags = VmProtectionChange::kUnprotect;
   pendingChanges_[vmPath] = change;
   if (protectedListInfo_ && protectedListInfo_->reported) {
      protectedListInfo_->requestedUnprotectSet.insert(vmPath);
   }
}

void ClusterDatastore::VerifyAllVms()
{
   ClusterLog(LOG_VERBOSE, "Verifying protected state of all vms");
   Ref<ProtectedListInfo> list;
   std::vector<std::pair<std::string, Ref<VmProtectionState>>> protectedVms;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      list = protectedListInfo_;
      if (!list) {
         return;
      }
      // Copies: a reconciliation writes the stored states under the lock.
      for (const auto& entry : list->pathToIndex) {
         if (const VmProtectionState* stored = list->slots[entry.second].Get()) {
            protectedVms.emplace_back(entry.first, CopyOf(*stored));
         }
      }
   }
   // The inventory is asked without the lock.
   DatastoreManager* manager = Manager();
   std::vector<Ref<VmProtectionChange>> outOfDate;
   for (const auto& entry : protectedVms) {
      ClusterLog(LOG_TRIVIA, "Verifying vm %1", entry.first);
      Ref<VmProtectionState> current(new VmProtectionState);
      if (!CompareWithInventory(manager, entry.first, *entry.second, *current)) {
         continue;
      }
      ClusterLog(LOG_VERBOSE, "vm %1 has out-of-date info", entry.first);
      Ref<VmProtectionChange> change(new VmProtectionChange);
      change->cfgPath = entry.first;
      change->version = entry.second->version;
      change->flags = VmProtectionChange::kProtect;
      change->memReservation.Carry(current->memReservation);
      change->cpuReservation.Carry(current->cpuReservation);
      change->staticMemOverhead.Carry(current->staticMemOverhead);
      change->vmFdId.Carry(current->vmFdId);
      change->stmVMFailoverPreferredHostId.Carry(current->stmVMFailoverPreferredHostId);
      change->stmStartTimeUSecs.Carry(current->stmStartTimeUSecs);
      change->agentVmType.Carry(current->agentVmType);
      change->pmemFailoverEnabled = current->pmemFailoverEnabled;
      outOfDate.push_back(change);
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (protectedListInfo_ != list) {
      // Released meanwhile: the changes belonged to that list.
      return;
   }
   for (const Ref<VmProtectionChange>& change : outOfDate) {
      if (pendingChanges_.count(change->cfgPath) != 0) {
         ClusterLog(LOG_VERBOSE, "vm %1 has change already pending", change->cfgPath);
         continue;
      }
      pendingChanges_[change->cfgPath] = change;
   }
   list->allVmsVerified = true;
}

bool ClusterDatastore::VerifyVmProtectionAttributes(const std::set<std::string>& vmIds,
                                                    const std::optional<int64_t>& startTime,
                                                    const std::optional<std::string>& preferredHost)
{
   std::vector<std::string> arguments(vmIds.begin(), vmIds.end());
   arguments.push_back(startTime ? std::to_string(*startTime) : std::string("-"));
   arguments.push_back(preferredHost ? *preferredHost : std::string("-"));
   const std::optional<int32_t> answer = Report("VerifyVmProtectionAttributes", arguments);
   if (answer) {
      return *answer != 0;
   }
   const Lattix::Optional<int64_t> givenTime = FromStd(startTime);
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (!protectedListInfo_) {
      return false;
   }
   for (const std::string& vm : vmIds) {
      ClusterLog(LOG_TRIVIA,
                 "Verifying attributes (stmStartTimeUSecs and  stmVMFailoverPreferredHostId) for VM %1 from "
                 "ProtectionList",
                 vm);
      auto slot = protectedListInfo_->pathToIndex.find(vm);
      if (slot == protectedListInfo_->pathToIndex.end() || !protectedListInfo_->slots[slot->second]) {
         return false;
      }
      const VmProtectionState& state = *protectedListInfo_->slots[slot->second];
      if (state.stmStartTimeUSecs != givenTime) {
         return false;
      }
      if (!preferredHost) {
         ClusterLog(LOG_VERBOSE, "Attribute (stmStartTimeUSecs=%1) for VM %2 has been verified",
                    ShownTime(state.stmStartTimeUSecs), vm);
         continue;
      }
      if (state.stmVMFailoverPreferredHostId != *preferredHost) {
         return false;
      }
      ClusterLog(LOG_VERBOSE,
                 "Attributes (stmStartTimeUSecs=%1, stmVMFailoverPreferredHostId=%2) for VM %3 have been verified",
                 ShownTime(state.stmStartTimeUSecs), *preferredHost, vm);
   }
   return true;
}

int32_t ClusterDatastore::GetProtectionIndex(ProtectedListInfo& list, const std::string& vmPath)
{
   auto slot = list.pathToIndex.find(vmPath);
   if (slot != list.pathToIndex.end()) {
      return slot->second;
   }
   for (size_t index = 0; index < list.slots.size(); ++index) {
      // Reused, a slot read as damaged would no longer show the damage that
      // forces the next reconciliation: until a complete list is reconciled,
      // new VMs go elsewhere.
      const bool damaged = list.forceReconcile && list.damagedSlots.count(static_cast<int32_t>(index)) != 0;
      if (!list.slots[index] && !damaged) {
         ClusterLog(LOG_TRIVIA, "returning protection index of %1 for new VM %2", index, vmPath);
         return static_cast<int32_t>(index);
      }
   }
   // The table never runs out: the file grows with it.
   list.slots.emplace_back();
   return static_cast<int32_t>(list.slots.size() - 1);
}

bool ClusterDatastore::PrepareVmProtection(const VmProtectionChange& change, Ref<VmProtectionState>& newState,
                                           int32_t& slot, bool& changed, bool& isNew)
{
   const std::string& vmPath = change.cfgPath;
   changed = false;
   isNew = false;
   slot = -1;
   if (vmPath.size() > kMaxPathLength) {
      ClusterLog(LOG_ERROR, "cfgpath too long (%1 > %2)", vmPath.size(), kMaxPathLength);
      DropRefusedChange(change);
      return false;
   }
   ClusterLog(LOG_VERBOSE, "Protecting vm %1", vmPath);
   // A copy of the stored state, taken under the lock: a reconciliation
   // writes the stored one (its generation) while this runs without it.
   Ref<VmProtectionState> current;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (!protectedListInfo_) {
         return false;
      }
      auto found = protectedListInfo_->pathToIndex.find(vmPath);
      if (found != protectedListInfo_->pathToIndex.end()) {
         slot = found->second;
         if (const VmProtectionState* stored = protectedListInfo_->slots[slot].Get()) {
            current = CopyOf(*stored);
         }
      }
   }
   DatastoreManager* manager = Manager();
   newState = new VmProtectionState;
   if (current) {
      ClusterLog(LOG_TRIVIA, "VM %1 is already protected", vmPath);
      CopyState(*current, *newState);
      if ((change.flags & VmProtectionChange::kVerify) != 0) {
         // Seeded with the state's values: a VM the inventory does not know keeps them.
         Ref<VmProtectionState> inventory(new VmProtectionState);
         CopyState(*current, *inventory);
         changed = CompareWithInventory(manager, vmPath, *current, *inventory);
         newState->memReservation = inventory->memReservation;
         newState->cpuReservation = inventory->cpuReservation;
         newState->staticMemOverhead = inventory->staticMemOverhead;
         newState->vmFdId = inventory->vmFdId;
         ClusterLog(changed ? LOG_VERBOSE : LOG_TRIVIA, "Verified vm %1 changed %2", vmPath, changed);
      } else {
         changed |= MergeUpdate(newState->memReservation, change.memReservation);
         changed |= MergeUpdate(newState->cpuReservation, change.cpuReservation);
         changed |= MergeOptional(newState->staticMemOverhead, change.staticMemOverhead);
         changed |= MergeOptional(newState->vmFdId, change.vmFdId);
      }
      changed |= MergeUpdate(newState->stmStartTimeUSecs, change.stmStartTimeUSecs);
      changed |= MergeUpdate(newState->stmVMFailoverPreferredHostId, change.stmVMFailoverPreferredHostId);
      changed |= MergeUpdate(newState->agentVmType, change.agentVmType);
      changed |= MergeTriState(newState->pmemFailoverEnabled, change.pmemFailoverEnabled);
      if (!changed && current->isProtected) {
         ClusterLog(LOG_TRIVIA, "No change to vm %1", vmPath);
         slot = -1;
         return true;
      }
      if (!changed) {
         ClusterLog(LOG_VERBOSE, "vm %1 to be protected marked as !isProtected", vmPath);
      } else {
         ClusterLog(LOG_TRIVIA, "VM %1 had reservation/overhead change", vmPath);
      }
   } else if (!ReadInventoryValues(manager, vmPath, *newState)) {
      ClusterLog(LOG_WARNING, "vm %1 isn't in inventory - protecting with unset reservation and overhead values",
                 vmPath);
   }
   newState->version = change.version;
   newState->isProtected = true;
   newState->generation = 0;
   // Only the list file has fixed areas; Lodex metadata takes ids of any length.
   if (!IsLodexQuiet() && !FitsRecord(vmPath, *newState)) {
      DropRefusedChange(change);
      newState = nullptr;
      slot = -1;
      return false;
   }
   if (current) {
      return true;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (!protectedListInfo_) {
      newState = nullptr;
      return false;
   }
   // Reserved at once: the next new VM of the batch must not get this slot.
   slot = GetProtectionIndex(*protectedListInfo_, vmPath);
   protectedListInfo_->slots[slot] = newState;
   isNew = true;
   return true;
}

void ClusterDatastore::DropRefusedChange(const VmProtectionChange& change)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   auto pending = pendingChanges_.find(change.cfgPath);
   if (pending != pendingChanges_.end() && pending->second.Get() == &change) {
      pendingChanges_.erase(pending);
   }
}

int32_t ClusterDatastore::FindUnprotectIndex(const VmProtectionChange& change)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (protectedListInfo_) {
      auto found = protectedListInfo_->pathToIndex.find(change.cfgPath);
      if (found != protectedListInfo_->pathToIndex.end()) {
         ClusterLog(LOG_VERBOSE, "Unprotecting vm %1 @ %2", change.cfgPath, found->second);
         return found->second;
      }
   }
   ClusterLog(LOG_VERBOSE, "vm %1 isn't protected", change.cfgPath);
   return -1;
}

void ClusterDatastore::FinishProtectLocked(const Ref<VmProtectionChange>& change,
                                           const Ref<VmProtectionState>& newState, int32_t slot, bool changed)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   const std::string& vmPath = change->cfgPath;
   ClusterLog(LOG_VERBOSE, "Finished protecting VM %1", vmPath);
   if (!protectedListInfo_) {
      return;
   }
   ProtectedListInfo& list = *protectedListInfo_;
   if (slot != -1) {
      if (static_cast<size_t>(slot) >= list.slots.size()) {
         list.slots.resize(static_cast<size_t>(slot) + 1);
      }
      list.slots[slot] = newState;
      list.pathToIndex[vmPath] = slot;
      if (list.reported && !changed) {
         list.protectedChangeSet.insert(vmPath);
         list.unprotectedChangeSet.erase(vmPath);
      }
   }
   auto pending = pendingChanges_.find(vmPath);
   if (pending == pendingChanges_.end()) {
      return;
   }
   if (pending->second == change) {
      pendingChanges_.erase(pending);
   } else {
      ClusterLog(LOG_VERBOSE, "vm protection was updated for %1", vmPath);
   }
}

void ClusterDatastore::FinishProtect(const Ref<VmProtectionChange>& change, const Ref<VmProtectionState>& newState,
                                     int32_t slot, bool changed)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   FinishProtectLocked(change, newState, slot, changed);
}

void ClusterDatastore::FinishUnprotectLocked(const Ref<VmProtectionChange>& change, int32_t slot)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   const std::string& vmPath = change->cfgPath;
   if (!protectedListInfo_) {
      return;
   }
   ProtectedListInfo& list = *protectedListInfo_;
   if (slot != -1) {
      list.pathToIndex.erase(vmPath);
      ClusterLog(LOG_TRIVIA, "Clearing protection index of %1 for VM %2", slot, vmPath);
      if (static_cast<size_t>(slot) < list.slots.size()) {
         list.slots[slot] = nullptr;
      }
      if (list.reported) {
         list.unprotectedChangeSet.insert(vmPath);
         list.protectedChangeSet.erase(vmPath);
      }
   }
   auto pending = pendingChanges_.find(vmPath);
   if (pending != pendingChanges_.end() && pending->second == change) {
      pendingChanges_.erase(pending);
   }
}

void ClusterDatastore::FinishUnprotect(const Ref<VmProtectionChange>& change, int32_t slot)
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   FinishUnprotectLocked(change, slot);
}

std::map<std::string, Ref<ClusterDatastore::VmProtectionChange>> ClusterDatastore::GetPendingChangesForTest()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return std::map<std::string, Ref<VmProtectionChange>>(pendingChanges_.begin(), pendingChanges_.end());
}

} // namespace Cluster
} // namespace Ivex
