#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

// The master's side of acquiring a datastore through a slave, and the
// released and lost-lock messages of either side.

namespace Ivex {
namespace Cluster {

namespace {

constexpr int32_t kNoVmList = 8;

} // namespace

bool ClusterDatastore::AcquireViaSlave(RemoteMountHost& host)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(host.slave);
   const std::string hostId = host.slave->GetHostId();
   ClusterLog(LOG_VERBOSE, "AcquireViaSlave: Selected slave %1", hostId);
   ++instanceId_;
   noHostLogged_ = false;
   Ref<MsgLib::Msg> request =
      ClusterManagerImpl::MakeAcquireDatastoreMsg(instanceId_, onlyIfProtectedList_, GetIOError() != 0, path_);
   ClusterLog(LOG_VERBOSE, "AcquireViaSlave: Acquiring from slave %1", hostId);
   try {
      host.slave->Send(request);
   } catch (const Lattix::Exception& failure) {
      ClusterLog(LOG_WARNING, "AcquireViaSlave: Exception sending to %1: %2", hostId, failure.what());
      return false;
   }
   proxySlave_ = host.slave;
   return true;
}

int32_t ClusterDatastore::SlaveDatastoreAcquireComplete(MsgConnection* connection, int32_t resultCode,
                                                        int32_t detailCode, const std::string& path,
                                                        const Ref<ProtectedListInfo>& list)
{
   const std::optional<int32_t> answer =
      Report("SlaveDatastoreAcquireComplete", {std::to_string(resultCode), std::to_string(detailCode), path,
                                               list ? std::to_string(list->slots.size()) : std::string("none")});
   if (answer) {
      return *answer;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   if (!proxySlave_) {
      ClusterLog(LOG_WARNING, "SlaveDatastoreAcquireComplete: No slave");
      return 1;
   }
   if (connection != proxySlave_->GetConnection()) {
      ClusterLog(LOG_VERBOSE, "Slave mismatch");
      return 1;
   }
   // A reply carries no instanceId: one outside an acquisition is a late
   // answer to an earlier request and settles nothing.
   if (!acquiring_ || protectedListInfo_) {
      ClusterLog(LOG_VERBOSE, "SlaveDatastoreAcquireComplete: Not acquiring datastore %1 - reply dropped", path_);
      return 1;
   }
   const std::string hostId = proxySlave_->GetHostId();
   Ref<RemoteMountHost> host = FindMountHost(hostId);
   if (!host) {
      ClusterLog(LOG_VERBOSE, "Slave %1 no longer mounts datastore %2", hostId, path_);
      // Still acquiring, the release cancels the request on the slave, which
      // may have taken the file already.
      Release(true);
      return 1;
   }
   acquiring_ = false;
   RecordIoResult(detailCode, host.Get());
   if (resultCode == kNoVmList) {
      ClusterLog(LOG_VERBOSE, "Datastore %1 has no vm list", path_);
      unlockRequested_ = true;
      Release(false);
   } else if (resultCode != 0) {
      ClusterLog(LOG_VERBOSE, "Datastore acquisition failed for %1 at %2 err %3", path_, hostId, detailCode);
      Release(false);
   } else {
      LATTIX_ASSERT(list);
      // The slave that read the file took any damaged slot of it as free,
      // and its reply cannot say so: only the management server's list
      // tells what such a slot held, whatever the versions say. Nor which
      // slot it was: until then no free slot is given to a new VM.
      list->forceReconcile = true;
      for (size_t slot = 0; slot < list->slots.size(); ++slot) {
         if (!list->slots[slot]) {
            list->damagedSlots.insert(static_cast<int32_t>(slot));
         }
      }
      protectedListInfo_ = list;
      ReconcileStoredProtectList();
      BeginIo();
      Ref<ClusterDatastore> self(this);
      QueueFileWork(false, [self]() { self->UpdateProtectedList(); });
   }
   ReportLockState(resultCode, detailCode);
   return resultCode;
}

void ClusterDatastore::ProcessLostLockMsg(MsgConnection* connection, int32_t ioError)
{
   Report("ProcessLostLockMsg", {std::to_string(ioError)});
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   ClusterLog(LOG_VERBOSE, "Datastore %1 ioError %2", path_, ioError);
   if (!proxySlave_) {
      ClusterLog(LOG_VERBOSE, "No slave");
      return;
   }
   if (connection != proxySlave_->GetConnection()) {
      ClusterLog(LOG_VERBOSE, "Slave mismatch");
      return;
   }
   if (!protectedListInfo_) {
      ClusterLog(LOG_VERBOSE, "Still acquiring datastore %1", path_);
   }
   const std::string hostId = proxySlave_->GetHostId();
   Ref<RemoteMountHost> host = FindMountHost(hostId);
   if (host) {
      RecordIoResult(ioError, host.Get());
   } else {
      ClusterLog(LOG_VERBOSE, "Slave %1 no longer mounts datastore %2", hostId, path_);
   }
   Release(false);
}

void ClusterDatastore::ProcessDatastoreReleased(int32_t instanceId, MsgConnection* connection)
{
   Report("ProcessDatastoreReleased", {std::to_string(instanceId)});
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   // Only the peer the lock is held or sought with may end it: the slave on
   // the master, the master on a slave.
   MsgConnection* holder = proxySlave_ ? proxySlave_->GetConnection() : remotePeer_.Get();
   if (!protectedListInfo_) {
      ClusterLog(LOG_VERBOSE, "Datastore %1 isn't locked", path_);
      if (!remotePeer_ || !acquiring_) {
         return;
      }
      if (connection != holder) {
         ClusterLog(LOG_VERBOSE, "Slave mismatch");
         return;
      }
      ClusterLog(LOG_VERBOSE, "Master released datastore %1 that we are still acquiring - deferring release", path_);
      releasing_ = true;
      return;
   }
   if (instanceId != instanceId_) {
      ClusterLog(LOG_VERBOSE, "Instance id mismatch (%1 != %2) for datastore %3", instanceId_, instanceId, path_);
      return;
   }
   if (!remotePeer_ && !proxySlave_) {
      ClusterLog(LOG_VERBOSE, "Datastore %1 is not locked remotely", path_);
      return;
   }
   if (connection != holder) {
      ClusterLog(LOG_VERBOSE, "Slave mismatch");
      return;
   }
   if (remotePeer_) {
      ClusterLog(LOG_VERBOSE, "Datastore %1 was released by the master", path_);
   } else {
      ClusterLog(LOG_VERBOSE, "Datastore %1 was released by slave", path_);
   }
   Release(false);
}

} // namespace Cluster
} // namespace Ivex
