#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"

using Lattix::Ref;

// The datastore's procedures that take and release its lock, write protection
// and read heartbeats come later; until then each service keeps only the
// state the cluster manager reads back.

namespace Ivex {
namespace Cluster {

namespace {

std::string HostOf(const Ref<ClusterSlave>& slave) { return slave ? slave->GetHostId() : std::string(); }

std::string Flag(bool value) { return value ? "1" : "0"; }

} // namespace

void ClusterDatastore::AcquireViaSlave(const Ref<ClusterSlave>& slave, bool retry)
{
   Report("AcquireViaSlave", {HostOf(slave), Flag(retry)});
}

void ClusterDatastore::AddMountHost(const Ref<ClusterSlave>& slave, bool accessible)
{
   Report("AddMountHost", {HostOf(slave), Flag(accessible)});
   if (!slave) {
      return;
   }
   const std::string hostId = slave->GetHostId();
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   mountHosts_[hostId] = new RemoteMountHost(slave, accessible);
   ClearLodexRetryWait();
}

void ClusterDatastore::CheckPeriodically()
{
   Report("CheckPeriodically");
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   CheckPowerOffFileTimeout();
}

void ClusterDatastore::CheckSlaveHeartbeats() { Report("CheckSlaveHeartbeats"); }

void ClusterDatastore::CheckSlaveHeartbeatsLocal() { Report("CheckSlaveHeartbeatsLocal"); }

void ClusterDatastore::DoAcquireDatastore() { Report("DoAcquireDatastore"); }

bool ClusterDatastore::GetLockHolderHost(std::string& hostId)
{
   const std::optional<int32_t> answer = Report("GetLockHolderHost");
   if (answer) {
      return *answer != 0;
   }
   Ref<ClusterSlave> proxy;
   {
      YoxMutex::ScopedLock hold(GetDatastoreLock());
      if (!protectedListInfo_ || remotePeer_) {
         return false;
      }
      proxy = proxySlave_;
   }
   hostId = proxy ? proxy->GetHostId() : Manager()->GetHostId();
   return true;
}

void ClusterDatastore::HandleHostStateChange()
{
   Report("HandleHostStateChange");
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   ClearLodexRetryWait();
}

void ClusterDatastore::ProcessDatastoreReleased(int32_t instanceId, MsgConnection*)
{
   Report("ProcessDatastoreReleased", {std::to_string(instanceId)});
}

void ClusterDatastore::ProcessHeartbeatRead(MsgConnection*, std::istream&) { Report("ProcessHeartbeatRead"); }

void ClusterDatastore::ProcessLostLockMsg(MsgConnection*, int32_t ioError)
{
   Report("ProcessLostLockMsg", {std::to_string(ioError)});
}

void ClusterDatastore::ProcessProtectionChange(MsgConnection*, const std::shared_ptr<std::istream>&)
{
   Report("ProcessProtectionChange");
}

void ClusterDatastore::ProcessProtectionChangeReply(MsgConnection*, std::istream&)
{
   Report("ProcessProtectionChangeReply");
}

void ClusterDatastore::ProcessSlaveHeartbeatReadReply(MsgConnection*, bool success, int32_t code, std::istream&)
{
   Report("ProcessSlaveHeartbeatReadReply", {Flag(success), std::to_string(code)});
}

void ClusterDatastore::QueueVmProtectionChange(const Ref<VmProtectionChange>& change)
{
   Report("QueueVmProtectionChange", {change ? change->cfgPath : std::string()});
}

void ClusterDatastore::ReadProtectedList() { Report("ReadProtectedList"); }

void ClusterDatastore::ReadProtectedListFromLodex() { Report("ReadProtectedListFromLodex"); }

void ClusterDatastore::ReadSlavePowerOnLists() { Report("ReadSlavePowerOnLists"); }

void ClusterDatastore::ReleaseAndForgetMountHosts()
{
   Report("ReleaseAndForgetMountHosts");
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   // This host's own record stands apart from the slaves' (localMountHost_).
   mountHosts_.clear();
   localMountHost_->ioFailTime = 0;
   localMountHost_->ioError = 0;
}

void ClusterDatastore::ReleaseDatastoreLocked() { Report("ReleaseDatastoreLocked"); }

bool ClusterDatastore::RemoveMountHost(const Ref<ClusterSlave>& slave)
{
   const std::optional<int32_t> answer = Report("RemoveMountHost", {HostOf(slave)});
   bool removed = false;
   if (slave) {
      const std::string hostId = slave->GetHostId();
      YoxMutex::ScopedLock hold(GetDatastoreLock());
      removed = mountHosts_.erase(hostId) != 0;
   }
   return answer ? *answer != 0 : removed;
}

void ClusterDatastore::SetAccessibility(const std::string& mountHost, bool accessible)
{
   Report("SetAccessibility", {mountHost, Flag(accessible)});
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   if (mountHost.empty()) {
      accessibleLocally_ = accessible;
      return;
   }
   auto found = mountHosts_.find(mountHost);
   if (found != mountHosts_.end()) {
      found->second->accessible = accessible;
   }
}

void ClusterDatastore::SetMountedLocally(bool mounted, bool accessible)
{
   Report("SetMountedLocally", {Flag(mounted), Flag(accessible)});
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   mountedLocally_ = mounted;
   accessibleLocally_ = accessible;
   ClearLodexRetryWait();
}

void ClusterDatastore::SetProtectList(const Ref<DWProtectList>& list, bool skipUnprotecting)
{
   Report("SetProtectList", {list ? std::to_string(list->version) : std::string(),
                             list ? Flag(list->fullUpdate) : std::string(), Flag(skipUnprotecting)});
   if (!list) {
      return;
   }
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   if (!list->fullUpdate && !protectList_) {
      // Nothing to merge into yet: the partial list stands alone.
      protectList_ = list;
      return;
   }
   MergeDwProtectList(list);
}

void ClusterDatastore::SlaveDatastoreAcquireComplete(MsgConnection*, int32_t resultCode, int32_t detailCode,
                                                     const std::string& path, const Ref<ProtectedListInfo>& list)
{
   Report("SlaveDatastoreAcquireComplete",
          {std::to_string(resultCode), std::to_string(detailCode), path,
           list ? std::to_string(list->slots.size()) : std::string("none")});
}

int32_t ClusterDatastore::StartSlaveHeartbeatCheck(const Ref<ClusterSlave>& slave)
{
   const std::optional<int32_t> answer = Report("StartSlaveHeartbeatCheck", {HostOf(slave)});
   return answer ? *answer : 0;
}

bool ClusterDatastore::StopSlaveHeartbeatCheck(const Ref<ClusterSlave>& slave)
{
   const std::optional<int32_t> answer = Report("StopSlaveHeartbeatCheck", {HostOf(slave)});
   if (answer) {
      return *answer != 0;
   }
   YoxMutex::ScopedLock hold(GetDatastoreLock());
   if (slave) {
      heartbeatSlaves_.erase(slave->GetHostId());
   }
   return !heartbeatSlaves_.empty();
}

void ClusterDatastore::UpdateLockState(std::set<std::string>&, std::set<std::string>&, std::set<std::string>&,
                                       std::set<std::string>&)
{
   Report("UpdateLockState");
}

bool ClusterDatastore::VerifyVmProtectionAttributes(const std::set<std::string>& vmIds,
                                                    const std::optional<int64_t>& startTime,
                                                    const std::optional<std::string>& preferredHost)
{
   std::vector<std::string> arguments(vmIds.begin(), vmIds.end());
   arguments.push_back(startTime ? std::to_string(*startTime) : std::string("-"));
   arguments.push_back(preferredHost ? *preferredHost : std::string("-"));
   const std::optional<int32_t> answer = Report("VerifyVmProtectionAttributes", arguments);
   return answer ? *answer != 0 : false;
}

void ClusterDatastore::VerifyRemoteLock() { Report("VerifyRemoteLock"); }

} // namespace Cluster
} // namespace Ivex
