/*
 * Drives a datastore lock from acquisition through periodic verification to release.
 * UpdateLockState and CheckLockAsSlave queue the slow work and return; a queued job reports back
 * by calling EndIO. The state lives in protectedListInfo_ (set while the lock is held), acquiring_
 * and releasing_, all guarded by datastoreLock_. When Release finds I/O still running it only sets
 * releasing_, and the EndIO that brings the count to zero calls it again. The lock may be held
 * through a slave or on behalf of a remote peer, so release messages can go to either side.
 */
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "agent/interfaces/Msg.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {

namespace {

constexpr int32_t kDatastoreReleasedType = 18;

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

// Integer division drops the fraction: 1999999 micros is logged as 1 second.
int64_t Seconds(int64_t micros) { return micros / 1000000; }

} // namespace

// Slots can be empty or hold a state that is not protected, so the size of the list says nothing:
// slots of {protected, null, unprotected} count as 1.
int32_t ClusterDatastore::CountProtectedVms(const ProtectedListInfo& list)
{
   int32_t count = 0;
   for (const Ref<VmProtectionState>& state : list.slots) {
      if (state && state->isProtected) {
         ++count;
      }
   }
   return count;
}

// Whether an I/O error is on record is read when the item is queued, not when it runs.
void ClusterDatastore::QueueLockWork(const std::function<void()>& item)
{
   QueueFileWork(GetIOError() != 0, item);
}

// Tells the proxy slave or the remote peer that this datastore is released. The caller must have
// checked that the chosen one is set, since both are used here without a test. A send that throws
// is only logged, so the release goes on even if the other side did not hear of it.
void ClusterDatastore::SendReleasedLocked(bool toSlave)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   std::vector<char> payload;
   const bool fits = BuildReleasedPayload(instanceId_, path_, payload);
   LATTIX_ASSERT(fits);
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), kDatastoreReleasedType));
   std::memcpy(message->GetData(), payload.data(), payload.size());
   const std::string peer = toSlave ? proxySlave_->GetHostId() : remotePeer_->GetPeerName();
   try {
      if (toSlave) {
         proxySlave_->Send(message);
      } else {
         remotePeer_->Send(message);
      }
   } catch (const std::exception& failure) {
      ClusterLog(LOG_WARNING, "Exception sending datastore release msg to %1: %2", peer, failure.what());
   }
}

// One pass of the lock's state machine. Without a list it may start an acquisition; with one it
// hands over the collected changes and then queues at most one of rescan, list update or
// verification. The four sets are swapped, not merged, so whatever the caller passes in ends up in
// the list: pass them empty.
void ClusterDatastore::UpdateLockState(std::set<std::string>& requestedProtect,
                                       std::set<std::string>& requestedUnprotect,
                                       std::set<std::string>& protectedChanges,
                                       std::set<std::string>& unprotectedChanges)
{
   if (Report("UpdateLockState")) {
      return;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   CheckPowerOffFileTimeout();
   // A deferred release is finished by EndIO or StartRemoteIO; until then nothing new may start on
   // the old list.
   if (releasing_) {
      ClusterLog(LOG_VERBOSE, "Still releasing datastore %1", path_);
      return;
   }
   const int64_t now = Now();
   if (!protectedListInfo_) {
      LATTIX_ASSERT(pendingChanges_.empty());
      const bool wanted = protectList_ && !protectList_->vms.empty();
      // A lastAcquireTryTime_ of 0 means no attempt yet, or a reset, and makes a retry due at
      // once. After an unlock, unlockRequested_ stays set and blocks these idle retries, so the
      // datastore is not taken again until a protect list with VMs asks for it.
      const bool retryDue = !unlockRequested_ &&
                            (lastAcquireTryTime_ == 0 || now - lastAcquireTryTime_ >= times_.acquireRetryTime);
      if (Manager()->HasPendingLockStateChange(path_)) {
         ClusterLog(LOG_VERBOSE, "Unlock state change pending for %1", path_);
         return;
      }
      // A recent I/O error holds back even a wanted acquisition, which otherwise does not wait for
      // acquireRetryTime.
      const bool ioRetryDue = GetIOError() == 0 || now - GetIOFailTime() >= times_.ioRetryTime;
      if (acquiring_ || !(wanted || retryDue) || !ioRetryDue) {
         return;
      }
      unlockRequested_ = false;
      // Set before StartAcquire so that the next pass does not begin a second acquisition;
      // StartAcquire clears it again if it finds no way to proceed.
      acquiring_ = true;
      releasing_ = false;
      onlyIfProtectedList_ =
         !IsLodexQuiet() && YoxConfig::GetBool(true, "ovo.acquireOnlyIfProtectedList") && !wanted;
      StartAcquire();
      return;
   }

   ProtectedListInfo& list = *protectedListInfo_;
   // Handed over ahead of the I/O check, so the caller gets the changes even while a job is still
   // running. Before the list is reported they stay where they are.
   if (list.reported) {
      requestedProtect.swap(list.requestedProtectSet);
      requestedUnprotect.swap(list.requestedUnprotectSet);
      protectedChanges.swap(list.protectedChangeSet);
      unprotectedChanges.swap(list.unprotectedChangeSet);
   }
   // One job at a time: while I/O is counted, a pass can only check whether it takes too long, and
   // that only when no slave does the work.
   if (list.ioCount > 0) {
      if (!proxySlave_) {
         CheckIOTimeout();
      }
      return;
   }
   const bool lodex = IsLodexQuiet();
   Ref<ClusterDatastore> self(this);
   // The rescan comes before pending changes because it replaces the slots they are applied to. It
   // ends in UpdateProtectedList itself, so those changes are handled by the same job.
   if (lodex && recheckProtection_.load()) {
      if (!pendingChanges_.empty()) {
         ClusterLog(LOG_INFO, "Check Lodex for protected VMs prior to processing %1 pending protections on %2",
                    pendingChanges_.size(), path_);
      }
      BeginIo();
      QueueLockWork([self]() { self->RescanLodexProtection(); });
   } else if (!pendingChanges_.empty() || !list.allVmsVerified) {
      // Counted before the job is queued, so that the next pass sees I/O in progress and a release
      // meanwhile is deferred.
      BeginIo();
      QueueLockWork([self]() { self->UpdateProtectedList(); });
   } else if (!lodex && CountProtectedVms(list) == 0) {
      ClusterLog(LOG_VERBOSE, "Unlocking datastore %1 since no remaining or pending protected vms", path_);
      unlockRequested_ = true;
   } else if (!proxySlave_ && now >= nextVerifyTime_) {
      BeginIo();
      QueueLockWork([self]() { self->DoVerifyLock(); });
   }
   // If a job was queued just above, its I/O count makes this release a deferred one.
   if (!lodex && unlockRequested_) {
      Release(true);
   }
}

// Picks a host and starts the acquisition there: queued on this host when the entry has no slave,
// otherwise requested from the slave. On both successful paths acquiring_ stays set, and the
// outcome arrives later.
void ClusterDatastore::StartAcquire()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   const char* onlyIfText = "only if protectedList";
   Ref<RemoteMountHost> host;
   if (ChooseMountHost(host, false) && host) {
      if (!host->slave) {
         if (onlyIfProtectedList_) {
            ClusterLog(LOG_TRIVIA, "Acquiring local datastore %1 %2", path_, onlyIfText);
         } else {
            ClusterLog(LOG_VERBOSE, "Acquiring local datastore %1", path_);
         }
         Ref<ClusterDatastore> self(this);
         QueueLockWork([self]() { self->DoAcquireDatastore(); });
         return;
      }
      if (onlyIfProtectedList_) {
         ClusterLog(LOG_TRIVIA, "Acquiring remote datastore %1 %2", path_, onlyIfText);
      } else {
         ClusterLog(LOG_VERBOSE, "Acquiring remote datastore %1", path_);
      }
      if (AcquireViaSlave(*host)) {
         return;
      }
   } else if (!noHostLogged_) {
      noHostLogged_ = true;
      ClusterLog(LOG_VERBOSE, "Didn't find a host - will continue trying for %1", path_);
   }
   // No host was found or the slave could not be asked. Clearing acquiring_ lets later passes try
   // again, and the time stamp spaces out the attempts that no protect list demands.
   acquiring_ = false;
   lastAcquireTryTime_ = Now();
   ClusterLog(LOG_TRIVIA, "Will retry in %1 seconds", Seconds(times_.acquireRetryTime));
}

// Gives up the lock, or cancels an acquisition in progress, and resets the state for the next one.
// It may be called repeatedly: the first call announces the release, and a call that has to wait
// for I/O leaves list and file in place for a later one. With neither list nor acquisition it
// still resets and informs the manager. The notify flag governs the messages to peer and slave,
// not the report to the manager.
void ClusterDatastore::Release(bool notify)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (protectedListInfo_) {
      LATTIX_ASSERT(!acquiring_);
      ProtectedListInfo& list = *protectedListInfo_;
      ClusterLog(LOG_INFO, "Releasing datastore %1", path_);
      // The announcement precedes the deferral below, so others learn of the release even if the
      // I/O hangs. The flag is kept in the list so that the second call from EndIO does not
      // announce again.
      if (!list.releasing) {
         if (!remotePeer_) {
            // Starts from the unprotected changes not yet handed over, then adds the VMs whose
            // slot is still protected. The slot bounds are checked because pathToIndex may hold an
            // index without a state.
            std::set<std::string> protectedVms(list.unprotectedChangeSet);
            for (const auto& entry : list.pathToIndex) {
               const int32_t slot = entry.second;
               if (slot >= 0 && static_cast<size_t>(slot) < list.slots.size() && list.slots[slot] &&
                   list.slots[slot]->isProtected) {
                  protectedVms.insert(entry.first);
               }
            }
            std::set<std::string> pendingProtects;
            for (const auto& change : pendingChanges_) {
               if ((change.second->flags & VmProtectionChange::kProtect) != 0) {
                  pendingProtects.insert(change.first);
               }
            }
            Manager()->OnDatastoreLockStateChange(path_, ClusterManager::UNLOCKED, protectedVms, pendingProtects);
         } else if (notify) {
            SendReleasedLocked(false);
            releaseReported_ = true;
         }
         // Told whether live or not: a slave only briefly unreachable keeps
         // its connection and would otherwise hold the file for good.
         if (proxySlave_ && notify) {
            SendReleasedLocked(true);
         }
         list.releasing = true;
      }
      // I/O under remoteUpdateState no longer needs the local list, so only the remainder holds
      // the release back: ioCount 2 with remoteUpdateState 1 waits, 1 with 1 goes ahead.
      if (list.ioCount > 0 && list.remoteUpdateState < list.ioCount) {
         ClusterLog(LOG_INFO, "Deferring datastore release (ioCount %1) (remoteIOCount %2) for %3", list.ioCount,
                    list.remoteUpdateState, path_);
         releasing_ = true;
         return;
      }
      if (list.file) {
         // The job holds its own reference, since the list that owned the file is dropped just
         // below.
         Ref<ClusterFileIO::File> file = list.file;
         list.file = nullptr;
         // The lock ends when the file is closed.
         QueueLockWork([file]() { file->Close(); });
      }
      protectedListInfo_ = nullptr;
   } else if (acquiring_) {
      ClusterLog(LOG_INFO, "Releasing %1 while acquire in progress", path_);
      // A local acquisition cannot be called off from here, so the release waits for it. One on a
      // slave is cancelled by message and the state is reset right away.
      if (!proxySlave_) {
         ClusterLog(LOG_INFO, "Deferring release of %1 while acquire in progress", path_);
         releasing_ = true;
         return;
      }
      // As above: the request may still succeed on a slave that is not live.
      if (notify) {
         ClusterLog(LOG_INFO, "Canceling remote acquire of %1 on slave %2", path_, proxySlave_->GetHostId());
         SendReleasedLocked(true);
      }
   }
   acquiring_ = false;
   releasing_ = false;
   proxySlave_ = nullptr;
   remotePeer_ = nullptr;
   // UpdateLockState asserts that there are no pending changes while there is no list.
   pendingChanges_.clear();
   // Requested by ReleaseForRemoval. Done here and not there, because the release may have been
   // deferred; afterwards the next acquisition is due at once.
   if (resetOnRelease_) {
      lastAcquireTryTime_ = 0;
      nextVerifyTime_ = 0;
      unlockRequested_ = false;
      Record(0);
      resetOnRelease_ = false;
   }
   Manager()->DatastoreUnlockedLocally(path_);
}

// Ends one counted I/O and completes a deferred release when it was the last. The list may be gone
// afterwards, so callers must not use protectedListInfo_ without testing it again.
void ClusterDatastore::EndIO()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   if (!protectedListInfo_) {
      ClusterLog(LOG_WARNING, "_protectedListInfo is NULL");
      return;
   }
   LATTIX_ASSERT(protectedListInfo_->ioCount > 0);
   --protectedListInfo_->ioCount;
   if (protectedListInfo_->ioCount == 0 && releasing_) {
      Release(true);
   }
}

// Marks the one remote update a list may have under way. If a release was waiting and this is the
// only I/O left, the release completes here and false tells the caller that the list no longer
// exists.
bool ClusterDatastore::StartRemoteIO()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(protectedListInfo_);
   LATTIX_ASSERT(protectedListInfo_->remoteUpdateState == 0);
   protectedListInfo_->remoteUpdateState = 1;
   LATTIX_ASSERT(protectedListInfo_->ioCount >= protectedListInfo_->remoteUpdateState);
   if (releasing_ && protectedListInfo_->ioCount == protectedListInfo_->remoteUpdateState) {
      Release(true);
      return false;
   }
   return true;
}

void ClusterDatastore::EndProtectedListUpdate(bool success)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   nextVerifyTime_ = Now() + times_.lockVerifyTime;
   if (!success) {
      // Must be set before EndIO, which tests it: a failed update gives up the lock.
      releasing_ = true;
   }
   EndIO();
}

void ClusterDatastore::DoVerifyLock()
{
   if (IsLodexDatastore()) {
      VerifyLodexAccessible();
   } else {
      VerifyLock();
   }
}

// Checks that the lock file is still ours. The file reference is copied under datastoreLock_ and
// the check runs without it, so slow storage does not block other users of the lock.
void ClusterDatastore::VerifyLock()
{
   ClusterLog(LOG_TRIVIA, "Verifying lock for protectedList file for %1", path_);
   Ref<ClusterFileIO::File> file;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (protectedListInfo_) {
         file = protectedListInfo_->file;
      }
   }
   // Only a list without a file (none to prove the lock on) lacks one here.
   const int32_t err = file ? UlmoUtils::VerifyFileLock(*file, true) : EBADF;
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (err == 0) {
      ClusterLog(LOG_TRIVIA, "Verified lock for %1", path_);
      nextVerifyTime_ = Now() + times_.lockVerifyTime;
   } else {
      ClusterLog(LOG_VERBOSE, "Couldn't verify lock for %1", path_);
   }
   Record(err);
   if (err != 0) {
      if (remotePeer_) {
         try {
            remotePeer_->Send(ClusterManagerImpl::MakeLostLockMsg(err, path_));
         } catch (const std::exception& failure) {
            ClusterLog(LOG_VERBOSE, "Error sending LostLock message to master: %1", failure.what());
         }
      }
      // Releases through EndIO once the count reaches zero. Set any later, the flag would miss
      // that test and UpdateLockState would keep returning early.
      releasing_ = true;
   }
   EndIO();
}

// Unlike VerifyLock, a failure does not release the datastore. It is recorded, and as
// nextVerifyTime_ is not moved the check stays due.
void ClusterDatastore::VerifyLodexAccessible()
{
   ClusterLog(LOG_TRIVIA, "Verifying Lodex accessible for %1", path_);
   const bool accessible = IsMountedLocally() && IsAccessibleLocally();
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (accessible) {
      ClusterLog(LOG_TRIVIA, "Verified Lodex for %1 still accessible", path_);
      nextVerifyTime_ = Now() + times_.lockVerifyTime;
   } else {
      ClusterLog(LOG_VERBOSE, "No longer accessible for %1", path_);
   }
   Record(accessible ? 0 : 1);
   EndIO();
}

// For a Lodex datastore a slow I/O only leads to a warning. Elsewhere the datastore is released,
// which with local I/O outstanding means it is announced now and the file is closed when the I/O
// ends.
void ClusterDatastore::CheckIOTimeout()
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(protectedListInfo_);
   const bool lodex = IsLodexQuiet();
   const int64_t bound = lodex ? times_.lodexLockIoTimeout : times_.lockIoTimeout;
   const int64_t now = Now();
   const int64_t elapsed = now - protectedListInfo_->ioStartTime;
   if (now < nextVerifyTime_ || elapsed < bound) {
      return;
   }
   if (lodex) {
      ClusterLog(LOG_WARNING, "IO to Lodex datastore %1 taking longer than expected, still active after %2 seconds",
                 path_, Seconds(elapsed));
      return;
   }
   ClusterLog(LOG_WARNING, "io to datastore %1 still pending after %2 seconds - releasing the datastore", path_,
              Seconds(elapsed));
   Release(true);
}

// The counterpart of UpdateLockState for a lock held for a remote peer: it verifies and watches
// for slow I/O, but starts no acquisition and no list update.
void ClusterDatastore::CheckLockAsSlave()
{
   if (Report("CheckLockAsSlave")) {
      return;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   CheckPowerOffFileTimeout();
   if (!protectedListInfo_ || Now() < nextVerifyTime_) {
      return;
   }
   if (protectedListInfo_->ioCount > 0) {
      CheckIOTimeout();
      return;
   }
   BeginIo();
   Ref<ClusterDatastore> self(this);
   QueueLockWork([self]() { self->DoVerifyLock(); });
}

} // namespace Cluster
} // namespace Ivex
