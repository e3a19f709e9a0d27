/*
 * Keeps one host's heartbeat file on a datastore open and locked, refreshes it on a timer, and
 * maintains the list of powered-on VMs beside it. Heartbeat picks a create or a write step under
 * hbLock_ and queues it through the host. A step copies the shared state under the lock, does its
 * file I/O without it, stores the outcome and ends in IoComplete. iosInProgress_ counts the queued
 * steps; when it falls to zero on a disabled or failed datastore, the file is closed or removed. A
 * separate static path deletes files of hosts that no longer use a datastore.
 */
#include "agent/cluster/datastore/HBDatastore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <utility>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// For this type the heartbeat file gets no time stamp; WriteStep verifies the lock on it instead.
constexpr int32_t kUlmoDatastore = 3;
// Truncation waits for the lock, so trying these flags on a file that another host holds answers
// EBUSY and leaves its contents intact.
constexpr int kOpenFlags = O_RDWR | O_TRUNC | ClusterFileIO::kHostLockFlag;

// Reads a setting in seconds and returns microseconds, the unit of Now(): a setting of 5 becomes
// 5000000.
int64_t Seconds(int64_t defaultValue, const char* key)
{
   return YoxConfig::GetLong(defaultValue, key) * 1000000;
}

Ref<ClusterFileIO> FileIO()
{
   Ref<ClusterFileIO> io = ClusterFileIO::GetInstance();
   if (!io) {
      ClusterFileIO::Create();
      io = ClusterFileIO::GetInstance();
   }
   return io;
}

// Opens a lock file read-write with truncation, creating it when missing;
// created tells which of the two opens answered.
int32_t OpenLockFile(const std::string& path, Ref<ClusterFileIO::File>& out, bool& created)
{
   Ref<ClusterFileIO> io = FileIO();
   created = false;
   // The first try goes without O_CREAT, so that created can tell the caller that the name may be
   // new and its directory needs a sync. Any answer but ENOENT, EBUSY included, is final.
   int32_t result = io->OpenFile(path, kOpenFlags, 0666, out);
   if (result != ENOENT) {
      return result;
   }
   created = true;
   return io->OpenFile(path, kOpenFlags | O_CREAT, 0666, out);
}

// On a match rest receives the text before the suffix: "h1-hb" with "-hb" gives "h1". Otherwise
// rest is left as it was. The size test comes first because the unsigned subtraction would wrap
// for a text shorter than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix, std::string& rest)
{
   if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
   }
   rest = text.substr(0, text.size() - suffix.size());
   return true;
}

// A power-on list left half written under its temporary name goes with its host's files.
void RemovePowerOnListTemporary(const std::string& powerOnListPath)
{
   // The names are empty until a create step has set them; the suffix alone would be a relative
   // file name in the working directory.
   if (powerOnListPath.empty()) {
      return;
   }
   const std::string temporary = HBDatastore::PowerOnListTemporary(powerOnListPath);
   const int32_t result = FileIO()->Unlink(temporary);
   if (result != 0 && result != ENOENT) {
      ClusterLog(LOG_ERROR, "Failed to remove powerOn list file %1 with error %2 - will retry later", temporary,
                 result);
   }
}

} // namespace

HBDatastore::HBDatastore(HBDatastoreHost& host, const std::string& hostId, const std::string& path)
   : host_(host),
     hostId_(hostId),
     path_(path),
     writeInterval_(Seconds(5, "ovo.datastoreHeartbeatWriteInterval")),
     lockVerifyTime_(Seconds(30, "ovo.datastoreLockVerifyTime")),
     ioRetryTime_(Seconds(60, "ovo.ioRetryTime")),
     powerOnListWriteInterval_(Seconds(30, "powerOnListWriteInterval")),
     hbLock_(new YoxMutex("hbDatastoreLock", 3))
{
}

// Monotonic, so changes of the wall clock neither hasten nor delay the intervals. Not comparable
// with file modification times.
int64_t HBDatastore::Now() const { return GetYoxClock()->GetMonotonicTimeMicros(); }

// Opens nothing: the next Heartbeat creates the file. Type and id are taken while the type is
// still 0; later calls only set the flag.
void HBDatastore::Enable(ClusterDatastore& datastore)
{
   ClusterLog(LOG_VERBOSE, "HBDatastore::Enable: %1", datastore.GetPath());
   const std::string kelpdMoId = datastore.GetKelpdMoId();
   YoxMutex::ScopedLock hold(hbLock_.Get());
   if (dsType_ == 0) {
      dsType_ = datastore.GetType();
      kelpdMoId_ = kelpdMoId;
   }
   enabled_ = true;
}

void HBDatastore::Disable(bool removeFiles)
{
   ClusterLog(LOG_VERBOSE, "HBDatastore::Disable: %1 removeFiles %2", path_, removeFiles);
   YoxMutex::ScopedLock hold(hbLock_.Get());
   // A repeated call ends here and cannot alter the removal choice of the first one.
   if (!enabled_) {
      return;
   }
   enabled_ = false;
   // Removal is asked for only while a file is open. If a step is still running, CloseOnLastIO
   // does nothing now and the IoComplete of that step closes the file.
   removeFiles_ = file_ ? removeFiles : false;
   CloseOnLastIO();
}

bool HBDatastore::IsHeartbeating()
{
   YoxMutex::ScopedLock hold(hbLock_.Get());
   return enabled_ && file_;
}

std::string HBDatastore::GetHeartbeatFile()
{
   YoxMutex::ScopedLock hold(hbLock_.Get());
   return heartbeatFile_;
}

std::string HBDatastore::GetPowerOnListFile()
{
   YoxMutex::ScopedLock hold(hbLock_.Get());
   return powerOnListFile_;
}

int32_t HBDatastore::GetDsType()
{
   YoxMutex::ScopedLock hold(hbLock_.Get());
   return dsType_;
}

int64_t HBDatastore::GetPowerOnListVersion()
{
   YoxMutex::ScopedLock hold(hbLock_.Get());
   return powerOnListVersion_;
}

// Meant to be called repeatedly: a call queues at most one step, and returns at once when the
// datastore is disabled, waiting after an error, busy or not yet due.
void HBDatastore::Heartbeat()
{
   // The queued step captures this reference, which keeps the object alive until the step has run.
   Ref<HBDatastore> self(this);
   std::function<void()> step;
   {
      YoxMutex::ScopedLock hold(hbLock_.Get());
      if (!enabled_) {
         return;
      }
      const int64_t now = Now();
      const int64_t failTime = GetIOFailTime();
      // After a failure nothing is tried for ioRetryTime_. With 60 seconds and a failure at 100 s,
      // a call at 159 s returns and one at 160 s goes on.
      if (failTime != 0 && now - failTime < ioRetryTime_) {
         return;
      }
      if (file_) {
         if (ioInProgress_) {
            ClusterLog(LOG_VERBOSE, "Already heartbeating for %1", path_);
            return;
         }
         if (now < nextDue_) {
            return;
         }
         // Marked and counted under the same lock as the checks, before queuing, so that a second
         // call cannot queue an overlapping step.
         ioInProgress_ = true;
         ++iosInProgress_;
         ClusterLog(LOG_TRIVIA, "Heartbeating to %1", path_);
         step = [self]() { self->WriteStep(); };
      } else {
         // Waits for queued closes as well: until the close has run, the path counts as open in
         // this process and opening it again would answer EBUSY.
         if (iosInProgress_ != 0) {
            ClusterLog(LOG_VERBOSE, "%1 ios in progress for %2 heartbeat", iosInProgress_, path_);
            return;
         }
         ClusterLog(LOG_VERBOSE, "Creating heartbeat file for %1", path_);
         ioInProgress_ = true;
         ++iosInProgress_;
         step = [self]() { self->CreateStep(); };
      }
   }
   QueueStep(path_, step);
}

void HBDatastore::QueueStep(const std::string& what, const std::function<void()>& step)
{
   host_.QueueRetryIo(GetIOError() != 0, what, step);
}

void HBDatastore::CreateStep()
{
   std::string directory;
   {
      YoxMutex::ScopedLock hold(hbLock_.Get());
      // Stays empty until the directory is verified and the old list is gone.
      ovoDirectory_.clear();
   }
   // A remote Lodex datastore's directory is never created from this host.
   const int32_t lodexType = host_.IsRemoteLodexDatastore(path_) ? 3 : 0;
   int32_t result = host_.EnsureDatastoreDirectory(path_, true, directory, lodexType);
   std::string heartbeatFile;
   std::string powerOnListFile;
   Ref<ClusterFileIO::File> file;
   if (result != 0) {
      ClusterLog(LOG_ERROR, "Heartbeat can't verify datastore path for datastore %1", path_);
   } else if (!ClusterManagerImpl::MakeHeartbeatFilePath(directory, hostId_, heartbeatFile) ||
              !ClusterManagerImpl::MakePowerOnFilePath(directory, hostId_, powerOnListFile)) {
      result = EINVAL;
   } else {
      // A list left from an earlier run must go before the heartbeat file is opened, or it would
      // stand beside a live heartbeat as if it were current. A missing list is the normal case.
      result = FileIO()->Unlink(powerOnListFile);
      if (result == ENOENT) {
         result = 0;
      }
      if (result != 0) {
         ClusterLog(LOG_ERROR, "Heartbeat failed to remove %1 with %2", powerOnListFile, result);
      }
   }
   if (result == 0) {
      {
         YoxMutex::ScopedLock hold(hbLock_.Get());
         // Zero means never written, so the first write step asks for the list without waiting for
         // the interval.
         lastPowerOnListWrite_ = 0;
         powerOnListVersion_ = 0;
         heartbeatFile_ = heartbeatFile;
         powerOnListFile_ = powerOnListFile;
         ovoDirectory_ = directory;
      }
      ClusterLog(LOG_INFO, "Creating heartbeat file %1 @ %2", heartbeatFile, path_);
      bool created = false;
      result = OpenLockFile(heartbeatFile, file, created);
      // Others find the host alive by this name: it must outlive a power loss.
      if (result == 0 && created) {
         result = FileIO()->SyncDirectoryOf(heartbeatFile);
      }
      if (result != 0) {
         ClusterLog(LOG_ERROR, "Heartbeat failed to open/create file %1 on datastore %2 - will retry later",
                    heartbeatFile, path_);
         // Also reached when the open worked but the directory sync failed. With file null, file_
         // stays unset and a later Heartbeat starts the creation anew.
         file = nullptr;
      }
   }
   if (file) {
      const int64_t now = Now();
      int32_t dsType = GetDsType();
      int64_t nextDue = now + lockVerifyTime_;
      if (dsType != kUlmoDatastore) {
         result = WriteHeartbeat(*file);
         nextDue = now + writeInterval_;
      }
      YoxMutex::ScopedLock hold(hbLock_.Get());
      nextDue_ = nextDue;
      // Stored even if the first heartbeat write failed; the error recorded below then lets
      // IoComplete close it.
      file_ = file;
   }
   // Must precede IoComplete, which consults GetIOError to decide whether the file is closed.
   Record(result);
   {
      YoxMutex::ScopedLock hold(hbLock_.Get());
      ioInProgress_ = false;
   }
   IoComplete();
}

// Returns 0 both when the list was written and when there was nothing to do, so the caller goes on
// to the heartbeat in either case.
int32_t HBDatastore::WritePowerOnListIfDue(int64_t now)
{
   int64_t lastWrite = 0;
   int64_t written = 0;
   {
      YoxMutex::ScopedLock hold(hbLock_.Get());
      lastWrite = lastPowerOnListWrite_;
      written = powerOnListVersion_;
   }
   // With an interval of 30 seconds and a write at 100 s, the next one is possible only after 130
   // s.
   if (lastWrite != 0 && now - lastWrite <= powerOnListWriteInterval_) {
      return 0;
   }
   bool isolated = false;
   std::set<std::string> vms;
   int64_t version = 0;
   if (!host_.GetLocallyPoweredOnVms(written, isolated, vms, version)) {
      return 0;
   }
   const int32_t result = WritePowerOnList(isolated, vms, version);
   // Version and time advance only on success. After EBUSY the next write step therefore asks the
   // host again with the same old version.
   if (result == 0) {
      YoxMutex::ScopedLock hold(hbLock_.Get());
      lastIsolated_ = isolated;
      powerOnListVersion_ = version;
      lastPowerOnListWrite_ = now;
   } else if (result != EBUSY) {
      ClusterLog(LOG_VERBOSE, "Failed to write vm list file %1", GetPowerOnListFile());
   }
   return result;
}

void HBDatastore::WriteStep()
{
   const std::string directory = host_.MakeAgentDirectoryPath(path_);
   Ref<ClusterFileIO::File> file;
   std::string ovoDirectory;
   int32_t dsType = 0;
   {
      YoxMutex::ScopedLock hold(hbLock_.Get());
      file = file_;
      ovoDirectory = ovoDirectory_;
      dsType = dsType_;
   }
   // Holds because Heartbeat queues this step only with file_ set, and CloseOnLastIO leaves file_
   // alone while the step is counted.
   LATTIX_ASSERT(file);
   bool closeFile = false;
   // The open file lies in the old directory. It is closed without recording an error, so this
   // starts no retry delay before Heartbeat creates one in the new directory.
   if (directory != ovoDirectory) {
      ClusterLog(LOG_INFO, "Ovo path for datastore %1 changed from %2 to %3", path_, ovoDirectory, directory);
      closeFile = true;
   } else {
      // Taken before the I/O, so slow writes do not stretch the period: a step starting at 100 s
      // that takes 2 s is due again at 105 s with a 5 second interval.
      const int64_t now = Now();
      int32_t result = WritePowerOnListIfDue(now);
      // A list held by a reader must not stop the heartbeat, whose result replaces the EBUSY.
      // Other list errors skip the heartbeat and close the file.
      if (result == 0 || result == EBUSY) {
         if (dsType == kUlmoDatastore) {
            ClusterLog(LOG_TRIVIA, "Verifying lock for %1", file->GetPath());
            result = UlmoUtils::VerifyFileLock(*file, true);
            if (result == 0) {
               ClusterLog(LOG_TRIVIA, "Remaining lease time <= 0");
               YoxMutex::ScopedLock hold(hbLock_.Get());
               nextDue_ = now + lockVerifyTime_;
            } else {
               ClusterLog(LOG_ERROR, "Lock verify for file %1 failed: %2", file->GetPath(), result);
            }
         } else {
            ClusterLog(LOG_TRIVIA, "Writing heartbeat for %1", file->GetPath());
            result = WriteHeartbeat(*file);
            YoxMutex::ScopedLock hold(hbLock_.Get());
            nextDue_ = now + writeInterval_;
         }
      }
      Record(result);
      closeFile = result != 0 && result != EBUSY;
   }
   Ref<ClusterFileIO::File> taken;
   {
      YoxMutex::ScopedLock hold(hbLock_.Get());
      if (closeFile) {
         // Emptying file_ under the lock makes IsHeartbeating false at once. A removal requested
         // during this step is dropped along with the file.
         taken.Swap(file_);
         removeFiles_ = false;
      }
      ioInProgress_ = false;
   }
   if (taken) {
      // Closed outside hbLock_, since no file operation may run under a named mutex, and before
      // IoComplete, so that the step still counts and no create step can start meanwhile.
      taken->Close();
   }
   IoComplete();
}

// Overwrites the same 8 bytes at offset 0, lowest byte first on every platform: a stamp of 0x0102
// is stored as 02 01 and six zero bytes. The value is time on this host's monotonic clock, not a
// time of day.
int32_t HBDatastore::WriteHeartbeat(ClusterFileIO::File& file)
{
   uint64_t stamp = static_cast<uint64_t>(Now());
   unsigned char bytes[8];
   for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(stamp >> (8 * i));
   }
   int32_t result = file.WriteAt(0, bytes, sizeof bytes);
   if (result != 0) {
      ClusterLog(LOG_ERROR, "DS heartbeat writes to file %1 failed: %2", file.GetPath(), result);
      return result;
   }
   file.Sync();
   return 0;
}

std::string HBDatastore::FormatPowerOnList(bool isolated, const std::set<std::string>& vms, int64_t version)
{
   std::ostringstream text;
   text << version << "\n" << (isolated ? 1 : 0) << "\n" << vms.size() << "\n";
   for (const std::string& vm : vms) {
      Ivex::WriteString(vm, text);
      text << "\n";
   }
   return text.str();
}

std::string HBDatastore::PowerOnListTemporary(const std::string& powerOnListPath)
{
   return powerOnListPath + kPowerOnListTemporarySuffix;
}

// Written whole under a name of its own, then renamed over the list: a
// reader finds the old list or the new one, never one cut short.
int32_t HBDatastore::WritePowerOnList(bool isolated, const std::set<std::string>& vms, int64_t version)
{
   const std::string path = GetPowerOnListFile();
   const std::string temporary = PowerOnListTemporary(path);
   ClusterLog(LOG_VERBOSE, "Writing power-on-list @ %1 with %2 vms isolated=%3", path, vms.size(), isolated);
   Ref<ClusterFileIO::File> file;
   bool created = false;
   int32_t result = OpenLockFile(temporary, file, created);
   if (result == EBUSY) {
      return result;
   }
   if (result != 0) {
      ClusterLog(LOG_ERROR,
                 created ? "Creation of power-on-list file %1 failed: %2" : "Open of power-on-list file %1 failed: %2",
                 temporary, result);
      return result;
   }
   const std::string text = FormatPowerOnList(isolated, vms, version);
   result = file->WriteAt(0, text.data(), static_cast<int>(text.size()));
   if (result != 0) {
      ClusterLog(LOG_ERROR, "Write to power-on-list file %1 failed: %2", temporary, result);
   } else {
      // The data must be on disk before the rename, or a power loss could leave the list's name on
      // a file without its contents.
      result = file->Sync();
      if (result != 0) {
         ClusterLog(LOG_ERROR, "Sync of power-on-list file %1 failed: %2", temporary, result);
      }
   }
   // Close answers -1 rather than an errno value, hence EIO. An earlier error is kept, as it names
   // the cause.
   if (file->Close() != 0 && result == 0) {
      result = EIO;
   }
   // The temporary file stays behind; the next attempt truncates it when opening.
   if (result != 0) {
      return result;
   }
   // EBUSY: a reader holds the list; it is written again at the next step.
   result = FileIO()->Rename(temporary, path);
   if (result == 0) {
      // If only this sync fails, the new list is already in place but is reported as failed, so
      // the version does not advance and the list is written again.
      result = FileIO()->SyncDirectoryOf(path);
   }
   if (result != 0 && result != EBUSY) {
      ClusterLog(LOG_ERROR, "Write to power-on-list file %1 failed: %2", path, result);
   }
   return result;
}

// Ends every step exactly once, matching the increment made when the step was queued. Takes
// hbLock_ itself, so the caller must not hold it.
void HBDatastore::IoComplete()
{
   YoxMutex::ScopedLock hold(hbLock_.Get());
   LATTIX_ASSERT(iosInProgress_ > 0);
   --iosInProgress_;
   // This also runs after a close or removal step; CloseOnLastIO then finds file_ empty and
   // removeFiles_ cleared, and queues nothing more.
   if (!enabled_ || GetIOError() != 0) {
      CloseOnLastIO();
   }
}

// The close and the removal count as I/Os in flight too, so that a datastore
// enabled again creates its file only after they are done.
void HBDatastore::CloseOnLastIO()
{
   LATTIX_ASSERT(hbLock_->IsLockedByCurrentThread());
   if (iosInProgress_ > 0) {
      return;
   }
   Ref<HBDatastore> self(this);
   Ref<ClusterFileIO::File> file;
   // Moves the reference out of file_, so only the queued step can still reach the file.
   file.Swap(file_);
   if (removeFiles_) {
      removeFiles_ = false;
      ++iosInProgress_;
      const std::string heartbeatFile = heartbeatFile_;
      const std::string powerOnListFile = powerOnListFile_;
      QueueStep(path_, [self, file, heartbeatFile, powerOnListFile]() {
         self->RemoveStep(file, heartbeatFile, powerOnListFile);
      });
      return;
   }
   if (file) {
      ++iosInProgress_;
      QueueStep(path_, [self, file]() { self->CloseStep(file); });
   }
}

void HBDatastore::CloseStep(const Ref<ClusterFileIO::File>& file)
{
   file->Close();
   IoComplete();
}

void HBDatastore::RemoveStep(const Ref<ClusterFileIO::File>& file, const std::string& heartbeatFile,
                             const std::string& powerOnListFile)
{
   // Files already gone are no I/O error of the datastore.
   RemovePowerOnListTemporary(powerOnListFile);
   RemoveFiles(file, heartbeatFile, powerOnListFile);
   IoComplete();
}

// A missing file is no error: the answer is 0 with modified empty. Otherwise modified holds the
// file system's modification time in whole seconds since the epoch.
int32_t HBDatastore::StatHeartbeatFile(const std::string& agentDirectory, const std::string& hostId,
                                       std::optional<int64_t>& modified)
{
   modified.reset();
   std::string file;
   if (!ClusterManagerImpl::MakeHeartbeatFilePath(agentDirectory, hostId, file)) {
      return EINVAL;
   }
   struct stat status;
   const int32_t err = ClusterFileIO::GetInstance()->Stat(file, status);
   if (err == ENOENT) {
      return 0;
   }
   if (err != 0) {
      ClusterLog(LOG_WARNING, "Failed to stat heartbeat file %1: %2", file, err);
      return err;
   }
   modified = static_cast<int64_t>(status.st_mtime);
   return 0;
}

// The heartbeat file is removed only once the list is gone. A list already missing counts as
// success, while a missing heartbeat file is returned as ENOENT. The given file, which may be
// null, is closed whatever the outcome.
int32_t HBDatastore::RemoveFiles(const Ref<ClusterFileIO::File>& file, const std::string& heartbeatPath,
                                 const std::string& powerOnListPath)
{
   Ref<ClusterFileIO> io = FileIO();
   int32_t result = 0;
   if (!powerOnListPath.empty()) {
      ClusterLog(LOG_VERBOSE, "Removing powerOn list file %1", powerOnListPath);
      result = io->Unlink(powerOnListPath);
      if (result == ENOENT) {
         result = 0;
      } else if (result != 0) {
         ClusterLog(LOG_ERROR, "Failed to remove powerOn list file %1 with error %2 - will retry later",
                    powerOnListPath, result);
      }
   }
   if (result == 0) {
      // Removed before it is closed: once closed, its host could take the
      // file again before the removal and go on heartbeating into a removed file.
      ClusterLog(LOG_VERBOSE, "Removing heartbeat file %1", heartbeatPath);
      result = io->Unlink(heartbeatPath);
      if (result != 0) {
         ClusterLog(LOG_ERROR, "Failed to remove heartbeat file %1 with error %2 - will retry later", heartbeatPath,
                    result);
      }
   }
   if (file) {
      file->Close();
   }
   return result;
}

// Directory clean-up

namespace {

// The files of the hosts of one directory that are not in users.
std::set<std::string> CollectStrangers(DIR* directory, const std::set<std::string>& users)
{
   std::set<std::string> strangers;
   while (dirent* entry = readdir(directory)) {
      std::string hostId;
      // The third suffix finds a host of which only a half-written list remains. Several files of
      // one host, such as "h1-hb" and "h1-poweron", yield the single entry "h1".
      if (!EndsWith(entry->d_name, "-hb", hostId) && !EndsWith(entry->d_name, "-poweron", hostId) &&
          !EndsWith(entry->d_name, std::string("-poweron") + HBDatastore::kPowerOnListTemporarySuffix, hostId)) {
         continue;
      }
      if (users.count(hostId) == 0 && strangers.insert(hostId).second) {
         ClusterLog(LOG_VERBOSE, "host %1 not in host list", hostId);
      }
   }
   return strangers;
}

void CleanupDatastore(HBDatastoreHost& host, const std::string& path, const std::set<std::string>& users)
{
   if (host.IsRemoteLodexDatastore(path)) {
      ClusterLog(LOG_ERROR, "CleanupDir invoked for remoteLodex datastore : %1", path);
      return;
   }
   std::string directory;
   int32_t result = host.EnsureDatastoreDirectory(path, false, directory, 0);
   if (result != 0) {
      ClusterLog(LOG_VERBOSE, "Access of %1 failed with error %2 - will retry later", host.MakeAgentDirectoryPath(path),
                 result);
      return;
   }
   ClusterLog(LOG_VERBOSE, "Opening %1 for cleanup", directory);
   DIR* listing = opendir(directory.c_str());
   if (listing == nullptr) {
      ClusterLog(LOG_ERROR, "Failed to open %1 with error %2", directory, errno);
      return;
   }
   // The listing is read to its end before files are created or removed, because readdir need not
   // report consistently on a directory that changes meanwhile.
   const std::set<std::string> strangers = CollectStrangers(listing, users);
   closedir(listing);
   for (const std::string& hostId : strangers) {
      std::string heartbeatFile;
      std::string powerOnListFile;
      if (!ClusterManagerImpl::MakeHeartbeatFilePath(directory, hostId, heartbeatFile) ||
          !ClusterManagerImpl::MakePowerOnFilePath(directory, hostId, powerOnListFile)) {
         continue;
      }
      Ref<ClusterFileIO::File> file;
      bool created = false;
      // The lock decides whether a stranger is still active: a host that holds its file answers
      // EBUSY and keeps its files. A missing heartbeat file is created here, so the lock is held
      // during the removal even if only a list was left.
      result = OpenLockFile(heartbeatFile, file, created);
      if (result == EBUSY) {
         continue;
      }
      if (result != 0) {
         ClusterLog(LOG_VERBOSE, "Open of %1 failed with error %2", heartbeatFile, result);
         return;
      }
      RemovePowerOnListTemporary(powerOnListFile);
      result = HBDatastore::RemoveFiles(file, heartbeatFile, powerOnListFile);
      // A file already gone or held elsewhere concerns this host alone, so the next one follows;
      // other errors end the work on this datastore.
      if (result != 0 && result != ENOENT && result != EBUSY) {
         return;
      }
   }
}

} // namespace

// Inverts the host list into datastore path and user ids: if A uses d1 and d2 and B uses d1, d1
// maps to A and B, and d2 to A. Datastores that no listed host uses are not visited.
void HBDatastore::CleanupDir(HBDatastoreHost& host, const ClusterHostList& hostList)
{
   std::map<std::string, std::set<std::string>> users;
   const Plexo::DataArray<Ivex::HostInfo>* hosts = hostList.GetHostList()->GetHosts();
   for (int32_t index = 0; hosts != nullptr && index < hosts->GetLength(); ++index) {
      const Ivex::HostInfo* info = hosts->GetAt(index);
      if (info == nullptr || info->GetHeartbeatDatastore() == nullptr) {
         continue;
      }
      for (const std::string& path : info->GetHeartbeatDatastore()->GetElements()) {
         users[path].insert(info->GetHostId());
      }
   }
   for (const auto& entry : users) {
      CleanupDatastore(host, entry.first, entry.second);
   }
   // Reported even if some datastores could not be cleaned.
   host.HbCleanupDone();
}

} // namespace Cluster
} // namespace Ivex
