#include <fcntl.h>

#include <cerrno>
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "common/YoxClock.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Cluster {

namespace {

constexpr int32_t kLodexType = 4;
constexpr int32_t kLodexUnknown = 0;

// The acquisition's result codes.
constexpr int32_t kAcquired = 0;
constexpr int32_t kDirectoryFailed = 1;
constexpr int32_t kCreateFailed = 4;
constexpr int32_t kOpenFailed = 5;
constexpr int32_t kListUnreadable = 6;
constexpr int32_t kReleasedMeanwhile = 7;
constexpr int32_t kNoProtectedList = 8;

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

std::string ErrorText(int error) { return Lattix::SystemException::ErrorText(error); }

} // namespace

void ClusterDatastore::DoAcquireDatastore()
{
   if (Report("DoAcquireDatastore")) {
      return;
   }
   if (IsLodexDatastore()) {
      AcquireLodex();
      return;
   }
   DatastoreManager* manager = Manager();
   if (dsType_ == kLodexType && lodexDsType_.load() == kLodexUnknown && manager->IsVrekEnabled()) {
      ClusterLog(LOG_VERBOSE, "Not acquiring datastore %1 (unknown Lodex DS type)", path_);
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      // The attempt ends here: left acquiring, nothing would start another
      // one, and a slave would refuse its master's next request.
      acquiring_ = false;
      if (remotePeer_) {
         ClusterLog(LOG_VERBOSE, "Sending failed acquire message to master for %1", path_);
         manager->SendFailedAcquire(remotePeer_.Get(), path_, 1, EIO);
      } else {
         lastAcquireTryTime_ = Now();
      }
      Release(false);
      return;
   }
   if (!AcquireLocal(false)) {
      AcquireLocal(true);
   }
}

bool ClusterDatastore::AcquireLocal(bool second)
{
   int32_t code = kAcquired;
   int32_t error = 0;
   Ref<ProtectedListInfo> list;
   if (!OpenProtectedList(second, code, error, list)) {
      return false;
   }
   FinishAcquire(code, error, list);
   return true;
}

bool ClusterDatastore::OpenProtectedList(bool second, int32_t& code, int32_t& error, Ref<ProtectedListInfo>& list)
{
   bool onlyIfList;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      LATTIX_ASSERT(!protectedListInfo_);
      onlyIfList = onlyIfProtectedList_;
   }
   error = 0;
   std::string dir;
   int32_t err = GetOvoDirectory(!onlyIfList, dir);
   if (err != 0) {
      const bool vrek = Manager()->IsVrekEnabled();
      if (err == ENOENT && onlyIfList) {
         if (vrek) {
            ClusterLog(LOG_VERBOSE, "Acquiring datastore %1 returned ENOENT, treating as success", path_);
         }
         code = kNoProtectedList;
         return true;
      }
      if (vrek) {
         ClusterLog(LOG_VERBOSE, "Failure while acquiring datastore %1 (err:%2)", path_, err);
      }
      SetLastAcquireTryTime(Now());
      code = kDirectoryFailed;
      error = err;
      return true;
   }

   const std::string filePath = dir + "/" + ProtectedList::kFileName;
   ClusterLog(LOG_INFO, "Acquiring datastore %1 @ %2", path_, filePath);
   SetLastAcquireTryTime(Now());
   Ref<ClusterFileIO> io = ClusterFileIO::GetInstance();
   const int flags = O_RDWR | ClusterFileIO::kHostLockFlag;
   Ref<ClusterFileIO::File> file;
   err = io->OpenFile(filePath, flags, 0, file);
   if (err == ENOENT) {
      if (onlyIfList) {
         ClusterLog(LOG_INFO, "No protectedList for datastore %1", path_);
         code = kNoProtectedList;
         return true;
      }
      err = ProtectedList::CreateProtectedListFile(filePath);
      if (err == ENOENT) {
         // The directory vanished: look it up again.
         ForgetOvoDirectory();
         if (!second) {
            return false;
         }
         code = kCreateFailed;
         return true;
      }
      if (err != 0) {
         code = kCreateFailed;
         error = err;
         return true;
      }
      err = io->OpenFile(filePath, flags, 0, file);
   }
   if (err != 0) {
      ClusterLog(LOG_ERROR, "open(%1) failed: %2", filePath, ErrorText(err));
      code = kOpenFailed;
      error = err;
      return true;
   }

   list = new ProtectedListInfo;
   list->path = filePath;
   list->file = file;
   int32_t readError = 0;
   const int32_t result = ReadProtectedList(*list, readError);
   if (result != ProtectedList::kReadOk) {
      list = nullptr;
      if (result == ProtectedList::kReadIoError) {
         file->Close();
         code = kListUnreadable;
         error = readError;
         return true;
      }
      if (second) {
         // A file created a moment ago reads back bad: left for the next
         // attempt's removal rather than tried again here.
         file->Close();
         ClusterLog(LOG_ERROR, "Protected list file %1 is still invalid after it was created", filePath);
         code = kListUnreadable;
         return true;
      }
      ClusterLog(LOG_INFO, "Removing invalid protected list file %1", filePath);
      // Removed before it is closed: once closed, another host could take
      // the bad file before the removal and later remove the list made here.
      err = io->Unlink(filePath);
      file->Close();
      if (err != 0) {
         code = kOpenFailed;
         error = err;
         return true;
      }
      return false;
   }
   if (onlyIfList && CountProtectedVms(*list) == 0) {
      file->Close();
      list = nullptr;
      code = kNoProtectedList;
      return true;
   }
   ClusterLog(LOG_VERBOSE, "Acquired datastore %1", path_);
   code = kAcquired;
   return true;
}

void ClusterDatastore::FinishAcquire(int32_t code, int32_t error, const Ref<ProtectedListInfo>& list)
{
   bool forMaster;
   bool update = false;
   // The file of a list read but not kept; closed once the lock is dropped.
   Ref<ClusterFileIO::File> unused;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      acquiring_ = false;
      forMaster = !remotePeer_.IsNull();
      if (code == kNoProtectedList) {
         unlockRequested_ = true;
      }
      if (code == kAcquired && releasing_) {
         code = kReleasedMeanwhile;
         unused = list->file;
      } else if (code == kAcquired) {
         nextVerifyTime_ = Now() + times_.lockVerifyTime;
         protectedListInfo_ = list;
         if (!forMaster) {
            ReconcileStoredProtectList();
            BeginIo();
            update = true;
         }
      }
   }
   // Takes the lock for the payload; a master's release meanwhile makes it fail.
   if (code == kAcquired && forMaster && SendProtectedListToMaster() != 0) {
      code = kDirectoryFailed;
   }
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (code != kAcquired) {
         if (forMaster && remotePeer_) {
            Manager()->SendFailedAcquire(remotePeer_.Get(), path_, code, error);
         }
         Release(false);
      }
      if (forMaster) {
         Record(error);
      } else {
         RecordIoResult(error, nullptr);
      }
   }
   if (unused) {
      unused->Close();
   }
   if (!forMaster) {
      ReportLockState(code, error);
   }
   if (update) {
      UpdateProtectedList();
   }
}

void ClusterDatastore::AcquireLodex()
{
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      LATTIX_ASSERT(!protectedListInfo_);
      ClusterLog(LOG_INFO, "Acquiring LODEX datastore %1", path_);
      lastAcquireTryTime_ = Now();
   }
   const bool read = RescanLodexProtection();
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   acquiring_ = false;
   if (releasing_) {
      // A release asked for during the read would otherwise wait for good.
      Release(true);
      return;
   }
   if (read) {
      ReportLockState(kAcquired, 0);
   }
}

int32_t ClusterDatastore::ReadProtectedList(ProtectedListInfo& list, int32_t& error)
{
   ProtectedList::Contents contents;
   int readError = 0;
   const int32_t result = ProtectedList::ReadProtectedList(*list.file, contents, readError);
   error = readError;
   if (result != ProtectedList::kReadOk) {
      return result;
   }
   list.protectionListVersion = contents.protectionListVersion;
   list.forceReconcile = !contents.damagedSlots.empty();
   list.damagedSlots = contents.damagedSlots;
   list.slots.assign(contents.slots.size(), nullptr);
   list.pathToIndex.clear();
   // The entries go in as a slave's reply puts them: one VM in one slot, the first.
   uint8_t entry[ProtectedList::kEntrySize];
   for (size_t slot = 0; slot < contents.slots.size(); ++slot) {
      const ProtectedList::Contents::Slot& read = contents.slots[slot];
      if (!read.state || !ProtectedList::EncodeEntry(read.cfgPath, *read.state, entry, sizeof entry)) {
         continue;
      }
      ClusterManagerImpl::AddProtectedListEntry(path_, list, static_cast<int32_t>(slot),
                                                reinterpret_cast<const char*>(entry));
   }
   return ProtectedList::kReadOk;
}

} // namespace Cluster
} // namespace Ivex
