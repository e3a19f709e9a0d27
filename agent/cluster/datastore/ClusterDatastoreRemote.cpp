/*
 * Carries protection changes from the master to a proxy slave and the result back. On the master,
 * SendRemoteProtectionUpdates turns a batch into records and parks them in remoteUpdateList;
 * ProcessProtectionChangeReply matches the answer to that list by position and finishes the first
 * ones the slave reports as good. On the slave, ApplyProtectionChangeRequest reads the same
 * records, writes them to the list file, syncs it and replies. Sending and applying hold
 * datastoreLock_ in short spans, so their final steps check that protectedListInfo_ is still the
 * list they began with.
 */
#include <algorithm>
#include <cerrno>
#include <exception>
#include <istream>
#include <list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "agent/interfaces/Msg.h"
#include "agent/common/OvoUtil.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

namespace {

constexpr size_t kMaxPathLength = ProtectedList::kMaxPathLength;
constexpr size_t kMaxIdLength = ProtectedList::kMaxIdLength;

template <class T>
void WriteNumberItem(std::ostream& out, const Lattix::Optional<T>& value)
{
   if (value.IsSet()) {
      out << " 1 " << static_cast<int64_t>(value.GetValue());
   } else {
      out << " 0";
   }
}

// Sent without a flag: an unset string goes out as an empty one, and the receiver cannot tell the
// two apart.
void WriteStringItem(std::ostream& out, const Lattix::Optional<std::string>& value)
{
   out << ' ';
   WriteString(value.IsSet() ? value.GetValue() : std::string(), out);
}

// One record of a type 21 request, with its leading blank.
std::string RecordText(const ClusterDatastore::RemoteUpdate& update)
{
   // Slot 3 at version 7 gives the path, then " 3 1 7" and the values for a protect, or " 3 0 7"
   // and nothing more for an unprotect. ApplyProtectionChangeRequest reads the items in this
   // order, so both must change together.
   std::ostringstream out;
   out << ' ';
   WriteString(update.change->cfgPath, out);
   out << ' ' << update.slot << (update.newState ? " 1" : " 0") << ' ' << update.change->version;
   if (update.newState) {
      const ClusterDatastore::VmProtectionState& state = *update.newState;
      WriteNumberItem(out, state.memReservation);
      WriteNumberItem(out, state.cpuReservation);
      WriteNumberItem(out, state.staticMemOverhead);
      WriteStringItem(out, state.vmFdId);
      WriteStringItem(out, state.stmVMFailoverPreferredHostId);
      WriteNumberItem(out, state.stmStartTimeUSecs);
      WriteNumberItem(out, state.agentVmType);
      if (state.pmemFailoverEnabled < 0) {
         out << " 0";
      } else {
         out << " 1 " << (state.pmemFailoverEnabled != 0 ? 1 : 0);
      }
   }
   return out.str();
}

// The text of a type 21 message around its records: the path, the I/O error
// flag and the blank before the records (ClusterManagerImpl's leading items).
size_t LeadingLength(const std::string& path) { return std::to_string(path.size()).size() + 1 + path.size() + 3; }

// "1 <value>" or "0"; false when the stream failed.
template <class T>
bool ReadNumberItem(std::istream& in, Lattix::Optional<T>& value, MsgConnection* peer, const char* name)
{
   int32_t set = 0;
   in >> set;
   if (!ClusterDatastore::CheckStream(in, peer, name)) {
      return false;
   }
   if (set == 0) {
      return true;
   }
   int64_t number = 0;
   in >> number;
   if (!ClusterDatastore::CheckStream(in, peer, name)) {
      return false;
   }
   value = static_cast<T>(number);
   return true;
}

// A string of at most limit bytes; false when it is missing or longer.
bool ReadBoundedString(std::istream& in, size_t limit, std::string& out)
{
   return ReadString(in, out) && out.size() <= limit;
}

} // namespace

// Master: sending a batch through the proxy slave and its reply.

size_t ClusterDatastore::WriteProtectionChangeRecords(int32_t numRecords, const std::list<Ref<RemoteUpdate>>& updates,
                                                      size_t room, std::ostream& out)
{
   // The count is written before the records: room for the largest one.
   const size_t counts = std::to_string(numRecords).size() + 1 + std::to_string(updates.size()).size();
   // Sized for the most that can be written: 120 slots and 15 updates need 3 + 1 + 2 = 6 bytes,
   // and a smaller final count cannot need more.
   size_t used = counts;
   std::string records;
   size_t written = 0;
   for (const Ref<RemoteUpdate>& update : updates) {
      const std::string text = RecordText(*update);
      if (used + text.size() > room) {
         // Stops instead of trying a smaller later record: the caller takes the result as the
         // length of a prefix of updates, and the reply counts finished records from the front.
         break;
      }
      used += text.size();
      records += text;
      ++written;
   }
   out << numRecords << ' ' << written << records;
   return written;
}

// Returns true once the message was handed to the slave's Send. False may also mean that there was
// nothing to send, since changes that need no record are finished on the way.
bool ClusterDatastore::SendRemoteProtectionUpdates(const ChangeBatch& batch)
{
   LATTIX_ASSERT(!IsLodexQuiet());
   Ref<ProtectedListInfo> list;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      list = protectedListInfo_;
   }
   if (!list) {
      return false;
   }
   std::list<Ref<RemoteUpdate>> updates;
   // The new VMs' reserved slots, given back when their record is not sent.
   std::vector<bool> reserved;
   for (const Ref<VmProtectionChange>& change : batch) {
      if ((change->flags & VmProtectionChange::kProtect) != 0) {
         Ref<VmProtectionState> newState;
         int32_t slot = -1;
         bool changed = false;
         bool isNew = false;
         if (!PrepareVmProtection(*change, newState, slot, changed, isNew)) {
            continue;
         }
         // Slot -1 means no record has to be written, so the change is finished here and never
         // reaches the slave.
         if (slot == -1) {
            FinishProtect(change, newState, slot, changed);
            continue;
         }
         updates.push_back(new RemoteUpdate(change, newState, slot, changed));
         // One entry per update, pushed in the same order, so that an index means the same record
         // in both.
         reserved.push_back(isNew);
      } else {
         const int32_t slot = FindUnprotectIndex(*change);
         if (slot == -1) {
            FinishUnprotect(change, slot);
            continue;
         }
         updates.push_back(new RemoteUpdate(change, nullptr, slot, false));
         reserved.push_back(false);
      }
   }
   if (updates.empty()) {
      return false;
   }

   int32_t numRecords = 0;
   bool ioError = false;
   std::string slaveName;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // Read after the slots are chosen, so that the count covers them; the slave drops a request
      // naming a slot at or beyond it.
      numRecords = static_cast<int32_t>(list->slots.size());
      ioError = GetIOError() != 0;
      slaveName = proxySlave_ ? proxySlave_->GetHostId() : std::string();
   }
   // The whole message must stay within the transport's bound; the records
   // that do not fit stay pending for the next pass.
   const size_t room = static_cast<size_t>(MsgLib::kMaxMsgLength) - sizeof(MsgLib::MsgHdr) - LeadingLength(path_);
   std::ostringstream records;
   // For a path of 20 bytes LeadingLength takes 2 + 1 + 20 + 3 = 26 bytes off the room, before any
   // record is counted.
   const size_t written = WriteProtectionChangeRecords(numRecords, updates, room, records);
   if (written < updates.size()) {
      ClusterLog(LOG_VERBOSE, "Protection change request for %1 carries %2 of %3 records; the rest wait", path_,
                 written, updates.size());
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // With 40 updates and 25 written, the walk covers entries 25 to 39. A slot goes back only if
      // it was reserved for a new VM and the list is still the same, since its number means
      // nothing in another list. This must run before the resize drops those entries.
      auto update = std::next(updates.begin(), static_cast<std::ptrdiff_t>(written));
      for (size_t index = written; index < reserved.size(); ++index, ++update) {
         if (reserved[index] && protectedListInfo_ == list) {
            FreeReservedSlot((*update)->slot, (*update)->newState);
         }
      }
      updates.resize(written);
      // A slot given back at the end shrinks the table the request names.
      if (static_cast<int32_t>(list->slots.size()) != numRecords) {
         numRecords = static_cast<int32_t>(list->slots.size());
         records.str(std::string());
         // With fewer slots and fewer updates the counts take no more room than before, so the
         // same records fit again.
         WriteProtectionChangeRecords(numRecords, updates, room, records);
      }
   }
   if (updates.empty()) {
      return false;
   }
   ClusterLog(LOG_VERBOSE, "Sending update to %1 for %2 via proxy route", slaveName, path_);
   Ref<MsgLib::Msg> message = ClusterManagerImpl::MakeProtectionChangeMsg(path_, ioError, records.str());

   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (protectedListInfo_ != list) {
      // Released meanwhile: the changes wait for the next holder.
      return false;
   }
   // Stored before the send, under the lock the reply handler takes as well: a fast reply waits
   // and then finds its updates.
   list->remoteUpdateList = updates;
   if (!StartRemoteIO()) {
      return false;
   }
   if (!proxySlave_) {
      ClusterLog(LOG_VERBOSE, "Failed sending request to slave: _slave is null");
      AbortRemoteIO();
      return false;
   }
   try {
      proxySlave_->Send(message);
   } catch (const std::exception& failure) {
      ClusterLog(LOG_VERBOSE, "Failed sending request to slave: %1", failure.what());
      AbortRemoteIO();
      return false;
   }
   return true;
}

// Clearing the list first makes a reply that still arrives count as unasked in
// ProcessProtectionChangeReply. The changes themselves are not finished here.
void ClusterDatastore::AbortRemoteIO()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (protectedListInfo_) {
      protectedListInfo_->remoteUpdateList.clear();
   }
   EndRemoteUpdate();
   Release(true);
}

void ClusterDatastore::ProcessProtectionChangeReply(MsgConnection* connection, std::istream& reply)
{
   Report("ProcessProtectionChangeReply");
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (!proxySlave_) {
      ClusterLog(LOG_ERROR, "No slave");
      return;
   }
   // The null test comes first: a slave whose GetConnection() is null too would otherwise match.
   if (connection == nullptr || proxySlave_->GetConnection() != connection) {
      ClusterLog(LOG_ERROR, "Slave mismatch");
      return;
   }
   const std::string slaveName = proxySlave_->GetHostId();
   Ref<RemoteMountHost> mountHost = FindMountHost(slaveName);
   if (!mountHost) {
      // What the slave wrote is on disk; the datastore goes once the reply is done.
      ClusterLog(LOG_ERROR, "Slave %1 no longer mounts datastore %2", slaveName, path_);
   }
   const size_t outstanding = protectedListInfo_ ? protectedListInfo_->remoteUpdateList.size() : 0;
   ClusterLog(LOG_VERBOSE, "From %1 remoteUpdateList %2", slaveName, outstanding);
   // outstanding is 0 when there is no protectedListInfo_ at all, which keeps the second test and
   // the reference below from touching a null one.
   if (outstanding == 0 || protectedListInfo_->remoteUpdateState == 0) {
      // A late or unasked reply: nothing waits for it.
      ClusterLog(LOG_VERBOSE, "Dropping protection change reply from %1 for %2: no request outstanding", slaveName,
                 path_);
      return;
   }
   ProtectedListInfo& list = *protectedListInfo_;
   const int32_t count = static_cast<int32_t>(outstanding);
   int32_t success = 0;
   int32_t error = 0;
   // Stays at count when the slave reports success, which finishes the whole list without reading
   // further. For 5 updates and a reply of success 0, error 5, goodCount 3, the first three are
   // finished and the last two are logged as failed.
   int32_t goodCount = count;
   reply >> success;
   if (CheckStream(reply, nullptr, "success") && success == 0) {
      reply >> error;
      if (CheckStream(reply, nullptr, "error")) {
         if (error != 0) {
            ClusterLog(LOG_VERBOSE, "Slave %1 returned error %2", slaveName, error);
         }
         reply >> goodCount;
         if (!CheckStream(reply, nullptr, "goodCount")) {
            goodCount = 0;
         } else if (goodCount < 0 || goodCount >= count) {
            ClusterLog(LOG_WARNING, "Bad good count (%1, %2) from protection change reply", goodCount, count);
         }
      } else {
         goodCount = 0;
      }
   } else if (reply.fail()) {
      // An unreadable reply finishes nothing and lets the datastore go.
      success = 0;
      goodCount = 0;
   }
   int32_t index = 0;
   for (const Ref<RemoteUpdate>& update : list.remoteUpdateList) {
      if (index < goodCount) {
         ClusterLog(LOG_VERBOSE, "Protection change complete for %1", update->change->cfgPath);
         if (update->newState) {
            FinishProtectLocked(update->change, update->newState, update->slot, update->changed);
         } else {
            FinishUnprotectLocked(update->change, update->slot);
         }
      } else {
         ClusterLog(LOG_VERBOSE, "Protection change failed for %1", update->change->cfgPath);
      }
      ++index;
   }
   if (mountHost) {
      RecordIoResult(error, mountHost.Get());
   }
   list.remoteUpdateList.clear();
   if (success == 0 || !mountHost) {
      // Set before EndRemoteUpdate and EndIO run. A failed or unreadable reply is enough, even
      // with error 0, and so is a slave that no longer mounts the datastore.
      releasing_ = true;
   }
   EndRemoteUpdate();
   EndIO();
}

// Slave: a request of the master applied to the list file.

void ClusterDatastore::ApplyProtectionChangeRequest(MsgConnection* connection, const Ref<ProtectedListInfo>& accepted,
                                                    const std::shared_ptr<std::istream>& stream)
{
   // Works in three stages: check that the list is still held for the sender, apply the records
   // one by one, then sync and answer. The records are written to the file without datastoreLock_,
   // which is taken for the changes in memory.
   Report("ApplyProtectionChangeRequest");
   std::istream& in = *stream;
   Ref<ProtectedListInfo> list;
   Ref<ClusterFileIO::File> file;
   size_t slotsBefore = 0;
   bool held = false;
   bool answer = false;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      list = protectedListInfo_;
      // The lock check that ran since may have found the lock lost, and a
      // list acquired since may be another's: the file is written only while
      // it is still held for the master that sent the request.
      held = list && list == accepted && !releasing_ && !list->releasing && connection != nullptr &&
             connection == remotePeer_.Get();
      // Kept apart from held: a list that is being released is no longer written, yet its master
      // still gets a refusal unless the release was already reported.
      answer = list && list == accepted && !releaseReported_;
      if (held) {
         file = list->file;
         slotsBefore = list->slots.size();
      }
   }
   if (!held) {
      ClusterLog(LOG_VERBOSE, "Remote protection failed - datastore %1 no longer held for the master", path_);
      if (answer && connection != nullptr) {
         std::stringstream refusal;
         WriteString(path_, refusal);
         Manager()->SendProtectionChangeReply(connection, false, 0, 0, refusal);
      }
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (protectedListInfo_ == accepted) {
         EndIO();
      }
      return;
   }
   // A malformed request: no reply, the I/O ended, the sender cut off.
   auto drop = [this, connection, &list]() {
      {
         // A list installed since has I/O counts of its own.
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         if (protectedListInfo_ == list) {
            EndIO();
         }
      }
      if (connection != nullptr) {
         connection->Close();
      }
   };
   std::stringstream reply;
   WriteString(path_, reply);

   int32_t numRecords = -1;
   int32_t count = -1;
   in >> numRecords >> count;
   if (in.fail() || numRecords < 0 || count < 0) {
      ClusterLog(LOG_ERROR, "Invalid value for numRecords (%1) or count (%2)", numRecords, count);
      drop();
      return;
   }
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      list->slots.resize(static_cast<size_t>(numRecords));
      for (auto entry = list->pathToIndex.begin(); entry != list->pathToIndex.end();) {
         // Entries of cut slots must go, or they would point past the end: shrinking from 12 to 10
         // erases slots 10 and 11 and keeps 9. erase returns the next entry, which is why the loop
         // has no step of its own.
         entry = entry->second >= numRecords ? list->pathToIndex.erase(entry) : std::next(entry);
      }
   }

   int64_t largestVersion = 0;
   int32_t good = 0;
   int32_t error = 0;
   bool stopped = false;
   bool writeFailed = false;
   // A bad record ends the work in one of three ways: drop() sends no reply at all, stopped keeps
   // and syncs the records already applied, and writeFailed skips the sync but still reports the
   // error.
   for (int32_t record = 0; record < count && !stopped; ++record) {
      std::string vmPath;
      // The slave's record areas are fixed: an over-long value is as good as missing.
      if (!ReadBoundedString(in, kMaxPathLength, vmPath)) {
         ClusterLog(LOG_WARNING, "Missing cfgPath - dropping request");
         // If the third of 5 records lacks its path, good stays 2: those two are still synced and
         // reported, and the master finishes them.
         stopped = true;
         break;
      }
      int32_t slot = -1;
      in >> slot;
      // Checked before any use, as the slot places the record in the file and indexes list->slots.
      if (in.fail() || slot < 0 || slot >= numRecords) {
         ClusterLog(LOG_WARNING, "Bad index - dropping request");
         drop();
         return;
      }
      int32_t protect = 0;
      in >> protect;
      if (!CheckStream(in, connection, "vmProtected")) {
         drop();
         return;
      }
      int64_t version = 0;
      in >> version;
      if (!CheckStream(in, connection, "version")) {
         drop();
         return;
      }
      // Goes into the header at the end; unprotects count too, so a batch that only removes VMs
      // still brings its version along.
      largestVersion = std::max(largestVersion, version);
      if (protect != 0) {
         // Filled completely before anything is written, so a record cut short leaves neither file
         // nor memory half changed.
         Ref<VmProtectionState> state(new VmProtectionState);
         state->version = static_cast<uint64_t>(version);
         state->isProtected = true;
         if (!ReadNumberItem(in, state->memReservation, connection, "memReservation") ||
             !ReadNumberItem(in, state->cpuReservation, connection, "cpuReservation") ||
             !ReadNumberItem(in, state->staticMemOverhead, connection, "staticMemOverhead")) {
            drop();
            return;
         }
         std::string text;
         if (!ReadBoundedString(in, kMaxIdLength, text)) {
            ClusterLog(LOG_WARNING, "Missing vmFdId");
            stopped = true;
            break;
         }
         state->vmFdId = text;
         if (!ReadBoundedString(in, kMaxIdLength, text)) {
            ClusterLog(LOG_WARNING, "Missing stmVMFailoverPreferredHostId");
            stopped = true;
            break;
         }
         state->stmVMFailoverPreferredHostId = text;
         // Read into a wider optional because the state keeps this flag in an int8_t where -1
         // means not set; a nonzero value becomes 1.
         Lattix::Optional<int64_t> pmem;
         if (!ReadNumberItem(in, state->stmStartTimeUSecs, connection, "stmStartTimeUSecs") ||
             !ReadNumberItem(in, state->agentVmType, connection, "agentVmType") ||
             !ReadNumberItem(in, pmem, connection, "pmemFailoverEnabled")) {
            drop();
            return;
         }
         if (pmem.IsSet()) {
            state->pmemFailoverEnabled = pmem.GetValue() != 0 ? 1 : 0;
         }
         // The file is written before the memory is changed, so after an error the slot and
         // pathToIndex still hold the old state. A missing file is treated as a failed write.
         const int32_t err =
            file ? ProtectedList::WriteProtectionRecord(*file, vmPath, *state, slot, path_) : EBADF;
         if (err != 0) {
            ClusterLog(LOG_WARNING, "Failed to protect vm %1", EscapePeerText(vmPath));
            error = err;
            writeFailed = true;
            break;
         }
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         list->slots[slot] = state;
         list->pathToIndex[vmPath] = slot;
      } else {
         const int32_t err = file ? ProtectedList::ClearProtectionRecord(*file, slot, path_) : EBADF;
         if (err != 0) {
            ClusterLog(LOG_WARNING, "Failed to unprotect vm %1", EscapePeerText(vmPath));
            error = err;
            writeFailed = true;
            break;
         }
         ClusterLog(LOG_VERBOSE, "unprotected vm %1 at index %2", EscapePeerText(vmPath), slot);
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         list->pathToIndex.erase(vmPath);
         ClusterLog(LOG_TRIVIA, "Clearing protection index of %1 for VM %2  ", slot, EscapePeerText(vmPath));
         list->slots[slot] = nullptr;
      }
      ++good;
   }

   // After a failed write neither header nor sync is attempted. good keeps its count, so with the
   // third write failing the master is told of 2 good records and the error.
   if (!writeFailed) {
      auto sync = [this, &file]() {
         const int32_t err = file ? file->Sync() : EBADF;
         if (err != 0) {
            ClusterLog(LOG_WARNING,
                       "Failed to sync protected list file for datastore %1 - master will release the datastore",
                       path_);
         }
         return err;
      };
      // New blocks are on disk before the header that counts them.
      error = static_cast<size_t>(numRecords) > slotsBefore ? sync() : 0;
      if (error == 0) {
         // The second argument is true for a table that grew or shrank. Going from 10 to 12 slots
         // runs sync, header, sync; staying at 10 runs header, sync.
         error = WriteProtectedListHeader(largestVersion, static_cast<size_t>(numRecords) != slotsBefore);
      }
      if (error == 0) {
         error = sync();
      }
      if (error != 0) {
         // Without a completed sync no record of the batch is known to be on disk, not even one
         // written without error.
         good = 0;
      }
   }
   Record(error);
   const bool success = error == 0 && !stopped && good == count;
   {
      // A master told of the release expects no reply.
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      answer = !releaseReported_;
   }
   if (answer) {
      Manager()->SendProtectionChangeReply(connection, success, error, good, reply);
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // While the lock was free another list may have been installed; its update is not the one that
   // ended here.
   if (protectedListInfo_ == list) {
      EndProtectedListUpdate(success);
   }
}

} // namespace Cluster
} // namespace Ivex
