/*
 * Keeps a small marker file in a VM's directory that says the VM was powered off, holding the
 * fault domain id of the cluster that wrote it. Checks run as their own retry I/O jobs, while
 * creations and removals wait in two lists that a single queued worker, ProcessPowerOffFileQueue,
 * drains. datastoreLock_ guards the lists, the table of creations by VM path and the scheduled
 * flag, and it is released around file I/O. A creation's result can come from the writer, the
 * failure path or the time-out check, and the op's completed flag lets just one of them call back.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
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

constexpr const char* kPowerOffFileName = ".PalisorHA-poweroff";
// Bytes read back by CheckPowerOffFileWork. WritePowerOffFile warns about a longer id but still
// writes all of it.
constexpr int kMaxPowerOffContent = 512;

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

// "ovo.powerOffFileCreateTimeout" in microseconds; 0: no time-out.
int64_t PowerOffFileCreateTimeout()
{
   // The setting is in seconds: 30 becomes 30 * 1000000 = 30000000, the unit Now() counts in.
   return YoxConfig::GetLong(30, "ovo.powerOffFileCreateTimeout") * 1000000;
}

std::string ErrorText(int error)
{
   // The text may or may not be placed in buffer, so the returned pointer is what counts; the
   // string copies it before buffer goes out of scope.
   char buffer[256];
   return strerror_r(error, buffer, sizeof(buffer));
}

void ReportStatus(const ClusterDatastore::PowerOffFileCallback& callback, const std::string& vmPath,
                  int32_t status)
{
   if (callback) {
      callback(vmPath, status);
   }
}

} // namespace

// Returns 0, or -1 for a path without a slash, in which case path is left as it was.
int32_t ClusterDatastore::GetPowerOffFilePath(const std::string& vmPath, std::string& path)
{
   const size_t slash = vmPath.rfind('/');
   if (slash == std::string::npos) {
      ClusterLog(LOG_ERROR, "Could not determine directory for %1", vmPath);
      return -1;
   }
   // The slash itself is kept: for "/a/b/c.vmx" it is at index 4, so the first 5 characters
   // "/a/b/" are joined with the file name. VMs that share a directory therefore share one file.
   path = vmPath.substr(0, slash + 1) + kPowerOffFileName;
   return 0;
}

// The answer comes later through the callback, from a queued job. On a Lodex datastore the
// callback is not called at all, so a caller must not wait for it there.
void ClusterDatastore::CheckIfPowerOffFileExists(const std::string& vmPath, const PowerOffFileCallback& callback)
{
   if (IsLodexDatastore()) {
      ClusterLog(LOG_TRIVIA, "PowerOff files are not created on a Lodex datastore %1", path_);
      return;
   }
   // The job may run after this call has returned; the captured reference keeps the datastore
   // alive until then.
   Ref<ClusterDatastore> self(this);
   Manager()->QueueRetryIo(false, vmPath,
                           [self, vmPath, callback]() { self->CheckPowerOffFileWork(vmPath, callback); });
}

// Does blocking file I/O and takes no lock. Each way out reports exactly one status: EXISTS,
// NOT_FOUND or FAILED.
void ClusterDatastore::CheckPowerOffFileWork(const std::string& vmPath, const PowerOffFileCallback& callback)
{
   ClusterLog(LOG_VERBOSE, "Checking power off file for %1", vmPath);
   std::string filePath;
   if (GetPowerOffFilePath(vmPath, filePath) != 0) {
      ClusterLog(LOG_ERROR, "Error getting power off path for %1", vmPath);
      ReportStatus(callback, vmPath, ClusterManager::POWER_OFF_OP_FAILED);
      return;
   }
   Ref<ClusterFileIO::File> file;
   int err = ClusterFileIO::GetInstance()->OpenFile(filePath, O_RDONLY, 0, file);
   if (err == ENOENT) {
      ClusterLog(LOG_VERBOSE, "Power off file %1 not found", filePath);
      ReportStatus(callback, vmPath, ClusterManager::POWER_OFF_OP_NOT_FOUND);
      return;
   }
   if (err != 0) {
      ClusterLog(LOG_ERROR, "Error opening power off file at %1 error %2", filePath, err);
      ReportStatus(callback, vmPath, ClusterManager::POWER_OFF_OP_FAILED);
      return;
   }
   std::vector<char> content(kMaxPowerOffContent);
   int bytesRead = 0;
   err = file->ReadAt(0, content.data(), kMaxPowerOffContent, bytesRead);
   // Closed before the error is looked at, so a failed read does not leave the file open.
   file->Close();
   if (err != 0) {
      ClusterLog(LOG_ERROR, "Failed to read power off file %1: %2", filePath, err);
      ReportStatus(callback, vmPath, ClusterManager::POWER_OFF_OP_FAILED);
      return;
   }
   // Built with bytesRead, not the buffer size, because the zero bytes after a short id would make
   // the comparison below fail.
   const std::string found(content.data(), static_cast<size_t>(bytesRead));
   // A longer id was written whole; only its first bytes are read back.
   if (found == Manager()->GetFaultDomainId().substr(0, static_cast<size_t>(kMaxPowerOffContent))) {
      ClusterLog(LOG_VERBOSE, "Power off file %1 exists", filePath);
      ReportStatus(callback, vmPath, ClusterManager::POWER_OFF_OP_EXISTS);
      return;
   }
   // A file with another id was left for a different fault domain and says nothing about this one,
   // so the VM counts as having no file. The file is not deleted here.
   ClusterLog(LOG_INFO, "Found stale power off file for %1 with faultDomainId=%2 - treating as not found", vmPath,
              found);
   ReportStatus(callback, vmPath, ClusterManager::POWER_OFF_OP_NOT_FOUND);
}

// Only queues the removal; the unlink happens later on the worker, and its outcome is logged, not
// returned.
void ClusterDatastore::RemovePowerOffFile(const std::string& vmPath)
{
   // Asked before datastoreLock_ is taken, as with the other IsLodexDatastore() calls here.
   const bool lodex = IsLodexDatastore();
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (lodex) {
      ClusterLog(LOG_TRIVIA, "Ignoring PowerOff file removal on Lodex datastore %1", path_);
      return;
   }
   if (!accessibleLocally_) {
      ClusterLog(LOG_WARNING, "Can't remove power off file for %1 because datastore is not accessible", vmPath);
      return;
   }
   ClusterLog(LOG_TRIVIA, "Appending %1 for removing power off file", vmPath);
   // Duplicates are not filtered: the second unlink finds ENOENT, which RemovePowerOffFileNow
   // counts as success.
   powerOffFilesToRemove_.push_back(vmPath);
   SchedulePowerOffFileThread();
}

// The caller must hold datastoreLock_ and have added its entry already, since a worker that finds
// both lists empty ends.
void ClusterDatastore::SchedulePowerOffFileThread()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (IsLodexQuiet()) {
      return;
   }
   // A worker that is queued or running will still see the new entry, because it clears the flag
   // under the same lock in which it finds both lists empty. Without the flag, two workers could
   // take the same front entry.
   if (powerOffFileThreadScheduled_) {
      return;
   }
   powerOffFileThreadScheduled_ = true;
   Ref<ClusterDatastore> self(this);
   Manager()->QueueRetryIo(false, path_, [self]() { self->ProcessPowerOffFileQueue(); });
}

bool ClusterDatastore::HasPowerOffFileWork()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   return !pendingPowerOffFiles_.empty() || !powerOffFilesToRemove_.empty();
}

// Body of the single worker. It loops until no work is left, so entries added during a round are
// handled without another job being queued.
void ClusterDatastore::ProcessPowerOffFileQueue()
{
   Report("ProcessPowerOffFileQueue");
   for (;;) {
      bool create;
      bool remove;
      {
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         if (!HasPowerOffFileWork()) {
            // Cleared in the same locked section as the emptiness test. Releasing the lock in
            // between would let an entry be added with the flag still set, and no worker would
            // come for it.
            powerOffFileThreadScheduled_ = false;
            return;
         }
         // Just a hint for this round: both helpers look at their list again under the lock before
         // they take anything.
         create = !pendingPowerOffFiles_.empty();
         remove = !powerOffFilesToRemove_.empty();
      }
      if (create) {
         CreatePowerOffFiles();
      }
      if (remove) {
         RemovePendingPowerOffFiles();
      }
   }
}

// Removes files one at a time until the list is empty or one removal fails. A failure gives up on
// the rest as well: with A, B and C queued and A failing, B and C are logged as aborted and not
// tried.
void ClusterDatastore::RemovePendingPowerOffFiles()
{
   LATTIX_ASSERT(!IsLodexQuiet());
   std::list<std::string> aborted;
   for (;;) {
      std::string vmPath;
      {
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         if (powerOffFilesToRemove_.empty()) {
            break;
         }
         // Copied and left at the front while the lock is released for the unlink. New entries go
         // to the back, so the later pop_front still drops this one.
         vmPath = powerOffFilesToRemove_.front();
      }
      const bool removed = RemovePowerOffFileNow(vmPath);
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      powerOffFilesToRemove_.pop_front();
      if (!removed) {
         // Swapping empties the shared list while the lock is held, and the warnings are then
         // logged from the local copy after it is released.
         aborted.swap(powerOffFilesToRemove_);
         break;
      }
   }
   for (const std::string& vmPath : aborted) {
      ClusterLog(LOG_WARNING, "Aborting remove of power off %1", vmPath);
   }
}

// True means the file is gone, whether unlinked now or missing already; false makes the caller
// abort the remaining removals.
bool ClusterDatastore::RemovePowerOffFileNow(const std::string& vmPath)
{
   ClusterLog(LOG_TRIVIA, "Removing power off file for %1", vmPath);
   std::string filePath;
   if (GetPowerOffFilePath(vmPath, filePath) != 0) {
      ClusterLog(LOG_WARNING, "Removal of %1 failed with error %2", vmPath, -1);
      return false;
   }
   ClusterLog(LOG_TRIVIA, "Removing power off file @ %1", filePath);
   const int err = ClusterFileIO::GetInstance()->Unlink(filePath);
   if (err == 0) {
      ClusterLog(LOG_VERBOSE, "Removed power off file %1", filePath);
      return true;
   }
   if (err == ENOENT) {
      return true;
   }
   ClusterLog(LOG_WARNING, "Removal of %1 failed with error %2", filePath, ErrorText(err));
   return false;
}

// To be called with datastoreLock_ held. Looks only at the front op, since creations run one by
// one from the front and no op behind it can have started.
void ClusterDatastore::CheckPowerOffFileTimeout()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (IsLodexQuiet()) {
      return;
   }
   if (pendingPowerOffFiles_.empty()) {
      return;
   }
   const CreatePowerOffFileOp& oldest = *pendingPowerOffFiles_.front();
   const int64_t timeout = PowerOffFileCreateTimeout();
   // The limit itself is still in time: with 30000000 microseconds, an op started at 5000000
   // passes at 35000000 and times out from 35000001 on.
   if (!oldest.started || timeout == 0 || Now() - oldest.startTime <= timeout) {
      return;
   }
   ClusterLog(LOG_VERBOSE, "Power-off file creation timeout for %1", oldest.vmPath);
   // The whole list is given up, not just the front, because the others cannot start while the
   // worker is held up by this write. The copied references keep the ops alive for the callbacks.
   std::vector<Ref<CreatePowerOffFileOp>> timedOut(pendingPowerOffFiles_.begin(), pendingPowerOffFiles_.end());
   pendingPowerOffFiles_.clear();
   // Those not started are never run: a later request for their VM starts afresh.
   // The one in flight leaves the table when its creation ends.
   for (const Ref<CreatePowerOffFileOp>& op : timedOut) {
      if (!op->started) {
         powerOffFileOps_.erase(op->vmPath);
      }
   }
   // Handed over as a work item because the caller holds datastoreLock_ here, and the callbacks
   // belong to other code.
   Manager()->RunWorkItem([timedOut]() {
      for (const Ref<CreatePowerOffFileOp>& op : timedOut) {
         ClusterLog(LOG_WARNING, "Timeout of power-off file creation for %1", op->vmPath);
         // exchange returns the old value, so whoever sets the flag first reports. A write that
         // ends after this point finishes without calling back.
         if (op->callback && !op->completed.exchange(true)) {
            op->callback(op->vmPath, ClusterManager::POWER_OFF_OP_TIMED_OUT);
         }
      }
   });
}

size_t ClusterDatastore::GetPendingPowerOffFileCount()
{
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   return pendingPowerOffFiles_.size();
}

// The creation side (queued by the cluster manager).

void ClusterDatastore::CreatePowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback)
{
   Report("CreatePowerOffFile", {vmPath});
   if (IsLodexDatastore()) {
      ClusterLog(LOG_TRIVIA, "Ignoring PowerOff file creation on Lodex datastore %1", path_);
      return;
   }
   ClusterLog(LOG_VERBOSE, "vmPath %1", vmPath);
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // The table also holds an op that timed out while being written, so a new request for that VM
   // is dropped until the write has ended.
   if (powerOffFileOps_.count(vmPath) != 0) {
      // The queued creation stands; the second request is dropped.
      ClusterLog(LOG_ERROR, "%1 already pending for power off file", vmPath);
      return;
   }
   ClusterLog(LOG_VERBOSE, "Adding %1 to power off file", vmPath);
   Ref<CreatePowerOffFileOp> op(new CreatePowerOffFileOp(vmPath, callback));
   // The list gives the order of work and the table finds an op by VM path. Both change under the
   // same lock, as cancelling and timing out rely on them agreeing.
   pendingPowerOffFiles_.push_back(op);
   powerOffFileOps_[vmPath] = op;
   SchedulePowerOffFileThread();
}

// Returns 0 when the creation was withdrawn or the datastore is Lodex, 1 when none is known for
// the VM, and 2 when it has started and can no longer be stopped. An answer from Report comes
// before all of these.
int32_t ClusterDatastore::CancelPowerOffFileStatus(const std::string& vmPath)
{
   const std::optional<int32_t> answer = Report("CancelPowerOffFileStatus", {vmPath});
   if (answer) {
      return *answer;
   }
   if (IsLodexDatastore()) {
      return 0;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   ClusterLog(LOG_VERBOSE, "Cancelling power off file creation for %1", vmPath);
   auto found = powerOffFileOps_.find(vmPath);
   if (found == powerOffFileOps_.end()) {
      ClusterLog(LOG_VERBOSE, "%1 not found for power off file", vmPath);
      return 1;
   }
   if (found->second->started) {
      ClusterLog(LOG_VERBOSE, "%1 in progress for power off file", vmPath);
      return 2;
   }
   ClusterLog(LOG_VERBOSE, "%1 canceled for power off file", vmPath);
   // Taken off the list first, while the iterator is still valid. The callback of a cancelled op
   // is not called.
   pendingPowerOffFiles_.remove(found->second);
   powerOffFileOps_.erase(found);
   return 0;
}

// Writes queued files until the list is empty, in which case it returns from inside the loop. The
// code after the loop is reached only when a write failed.
void ClusterDatastore::CreatePowerOffFiles()
{
   LATTIX_ASSERT(!IsLodexQuiet());
   int err = 0;
   for (;;) {
      Ref<CreatePowerOffFileOp> op;
      {
         YoxMutex::ScopedLock hold(datastoreLock_.Get());
         if (pendingPowerOffFiles_.empty()) {
            return;
         }
         op = pendingPowerOffFiles_.front();
         // Set under the lock, so CancelPowerOffFileStatus sees either an op it may withdraw or
         // one in progress. The op stays at the front during the write so that
         // CheckPowerOffFileTimeout can measure it.
         op->started = true;
         op->startTime = Now();
         ClusterLog(LOG_VERBOSE, "Creating power off file for %1", op->vmPath);
      }
      err = WritePowerOffFile(*op);
      if (err != 0) {
         break;
      }
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // While the lock was free, a time-out may have cleared the list and new requests may have
      // filled it. Popping without this comparison would then lose a creation that was never run.
      if (!pendingPowerOffFiles_.empty() && pendingPowerOffFiles_.front() == op) {
         ClusterLog(LOG_TRIVIA, "Removed vm %1 from _createPowerOffFileList", op->vmPath);
         pendingPowerOffFiles_.pop_front();
      } else {
         ClusterLog(LOG_VERBOSE,
                    "Don't remove vm %1 from _createPowerOffFileList as it's different from the first element",
                    op->vmPath);
      }
      // A time-out took the op off the list but left it in the table.
      auto entry = powerOffFileOps_.find(op->vmPath);
      if (entry != powerOffFileOps_.end() && entry->second == op) {
         powerOffFileOps_.erase(entry);
      }
   }

   // Every queued creation fails with this one.
   std::vector<Ref<CreatePowerOffFileOp>> failed;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      ClusterLog(LOG_VERBOSE, "Failing %1 pending power offs because of error %2",
                 static_cast<uint64_t>(pendingPowerOffFiles_.size()), ErrorText(err));
      // With three ops queued and the first failing, all three are told FAILED and the last two
      // are not tried. An op that timed out meanwhile is off the list and has had its answer.
      failed.assign(pendingPowerOffFiles_.begin(), pendingPowerOffFiles_.end());
      pendingPowerOffFiles_.clear();
      powerOffFileOps_.clear();
   }
   // The callbacks run after the lock is released.
   for (const Ref<CreatePowerOffFileOp>& op : failed) {
      if (op->callback && !op->completed.exchange(true)) {
         op->callback(op->vmPath, ClusterManager::POWER_OFF_OP_FAILED);
      }
   }
}

// Returns 0, an error number, or -1 when the path has no directory. Success is reported from here,
// but a failure is left to CreatePowerOffFiles, which reports it along with the other queued ops.
int ClusterDatastore::WritePowerOffFile(CreatePowerOffFileOp& op)
{
   std::string filePath;
   int err = GetPowerOffFilePath(op.vmPath, filePath);
   if (err != 0) {
      ClusterLog(LOG_ERROR, "Error getting power off path for %1", op.vmPath);
      return err;
   }
   // Written whole under a name of its own, then renamed: a reader never
   // finds the file half written, nor an earlier one emptied.
   Ref<ClusterFileIO> io = ClusterFileIO::GetInstance();
   // Same directory as the final file, because a rename works only within one file system. O_TRUNC
   // clears whatever an interrupted attempt left under this name.
   const std::string temporary = filePath + "_";
   Ref<ClusterFileIO::File> file;
   err = io->OpenFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600, file);
   if (err != 0) {
      ClusterLog(LOG_ERROR, "Error creating power off file at %1 error %2", temporary, ErrorText(err));
      return err;
   }
   const std::string faultDomainId = Manager()->GetFaultDomainId();
   if (faultDomainId.size() > static_cast<size_t>(kMaxPowerOffContent)) {
      ClusterLog(LOG_WARNING, "Fault domain id is too long: %1 - only first %2 bytes will be read in", faultDomainId,
                 kMaxPowerOffContent);
   }
   err = file->WriteAt(0, faultDomainId.data(), static_cast<int>(faultDomainId.size()));
   if (err == 0) {
      // The content must reach the disk before the rename; otherwise a power loss could leave the
      // final name on an empty file.
      err = file->Sync();
   }
   // Close runs whatever happened before. Its failure counts only when there was no earlier error,
   // so the first cause is the one returned.
   if (file->Close() != 0 && err == 0) {
      err = EIO;
   }
   if (err == 0) {
      err = io->Rename(temporary, filePath);
   }
   if (err != 0) {
      ClusterLog(LOG_ERROR, "Error writing to power off file %1: %2", filePath, ErrorText(err));
      io->Unlink(temporary);
      return err;
   }
   // Told as created only once its name survives a power loss.
   err = io->SyncDirectoryOf(filePath);
   if (err != 0) {
      ClusterLog(LOG_ERROR, "Error writing to power off file %1: %2", filePath, ErrorText(err));
      return err;
   }
   ClusterLog(LOG_VERBOSE, "Created power off file at %1", filePath);
   if (op.callback && !op.completed.exchange(true)) {
      op.callback(op.vmPath, ClusterManager::POWER_OFF_OP_EXISTS);
   }
   return 0;
}

} // namespace Cluster
} // namespace Ivex
