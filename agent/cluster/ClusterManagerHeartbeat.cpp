/*
 * Keeps the map of datastores on which this host heartbeats in step with the host list, has each
 * of them write on the main loop, and builds the paths of the files and directories involved.
 * UpdateLocalHeartbeatInfo adds and removes map entries, while the enable and disable calls only
 * switch existing ones. Every change to the map is made under clusterLock, because GetHbDatastores
 * copies it under that lock, but calls into the datastores themselves are made with the lock
 * released. HeartbeatHost at the end is the way back: a datastore reaches the manager's paths,
 * queues and power-on list through it.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/HBDatastore.h"
#include "common/YoxClock.h"
#include "lattix/main/Panic.h"

// This host's heartbeat datastores, the agent directory on a datastore and
// the master's table of datastores on which slaves' heartbeats are read.

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace {

// Compared both with the lodexType argument of EnsureDatastoreDirectory and with the result of
// GetLodexAccessKind, so the two have to share one numbering.
constexpr int32_t kRemoteLodex = 3;
constexpr int32_t kLodexDatastore = 4;
const char kParentDirectory[] = "/.Palisor-HA";

// Creates the instance on first use, then asks for it a second time, since Create hands nothing
// back here.
Ref<ClusterFileIO> FileIO()
{
   Ref<ClusterFileIO> io = ClusterFileIO::GetInstance();
   if (!io) {
      ClusterFileIO::Create();
      io = ClusterFileIO::GetInstance();
   }
   return io;
}

// A host id becomes a file name of the agent directory: it must name one entry
// of that directory and nothing else.
bool MakeHostFilePath(const std::string& agentDirectory, const std::string& hostId, const char* suffix,
                      std::string& out)
{
   // A slash would lead into another directory, and a NUL would end the path early in a C call and
   // lose the suffix. On a refusal out keeps its old value.
   if (hostId.empty() || hostId == "." || hostId == ".." || hostId.find('/') != std::string::npos ||
       hostId.find('\0') != std::string::npos) {
      ClusterLog(LOG_ERROR, "Invalid host id '%1' for a file in %2", hostId, agentDirectory);
      return false;
   }
   // With directory "/d", id "host-12" and suffix "-hb" this gives "/d/host-12-hb".
   out = agentDirectory + "/" + hostId + suffix;
   return true;
}

// The result points into hostList and is valid only while that list lives. A list without hosts
// and an unknown id both give null.
const Ivex::HostInfo* FindHostInfo(const ClusterHostList& hostList, const std::string& hostId)
{
   const Plexo::DataArray<Ivex::HostInfo>* hosts = hostList.GetHostList()->GetHosts();
   for (int32_t index = 0; hosts != nullptr && index < hosts->GetLength(); ++index) {
      const Ivex::HostInfo* host = hosts->GetAt(index);
      if (host != nullptr && host->GetHostId() == hostId) {
         return host;
      }
   }
   return nullptr;
}

} // namespace

bool ClusterManagerImpl::MakeHeartbeatFilePath(const std::string& agentDirectory, const std::string& hostId,
                                               std::string& out)
{
   // The suffix keeps this file apart from the "-poweron" file of the same host in the same
   // directory.
   return MakeHostFilePath(agentDirectory, hostId, "-hb", out);
}

bool ClusterManagerImpl::MakePowerOnFilePath(const std::string& agentDirectory, const std::string& hostId,
                                             std::string& out)
{
   return MakeHostFilePath(agentDirectory, hostId, "-poweron", out);
}

// Root "/ds1" and fault domain "fd7" give "/ds1/.Palisor-HA/OVO-fd7", so fault domains sharing a
// datastore get separate directories. GetFaultDomainId asserts that a host list is set and takes
// hostlistLock, so the list must be stored before the first call.
std::string ClusterManagerImpl::MakeAgentDirectoryPath(const std::string& root)
{
   return root + kParentDirectory + "/OVO-" + GetFaultDomainId();
}

// Compares the datastores listed for this host with the map: new paths are added, missing ones are
// disabled and erased, and known ones keep their object and its state.
void ClusterManagerImpl::UpdateLocalHeartbeatInfo(const std::string& ownHostId, const ClusterHostList& hostList)
{
   const Ivex::HostInfo* own = FindHostInfo(hostList, ownHostId);
   // A host that is not in the list has no heartbeat datastores at all, so the whole map is
   // disabled and emptied.
   if (own == nullptr) {
      ClusterLog(LOG_VERBOSE, "UpdateLocalHeartbeatInfo: local host %1 not in cluster list", ownHostId);
      for (const auto& entry : hbDatastores_) {
         entry.second->Disable(true);
      }
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      hbDatastores_.clear();
      return;
   }
   // The set drops duplicate paths and makes the removal check below a simple lookup.
   std::set<std::string> paths;
   if (own->GetHeartbeatDatastore() != nullptr) {
      const std::vector<std::string>& listed = own->GetHeartbeatDatastore()->GetElements();
      paths.insert(listed.begin(), listed.end());
   }
   for (const std::string& path : paths) {
      if (hbDatastores_.count(path) != 0) {
         continue;
      }
      ClusterLog(LOG_VERBOSE, "UpdateLocalHeartbeatInfo: Adding hb datastore %1", path);
      Ref<HBDatastore> heartbeat(new HBDatastore(heartbeatHost_, ownHostId, path));
      {
         // The lock covers only the insertion, so that the lookup and Enable below run without it.
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         hbDatastores_[path] = heartbeat;
      }
      Ref<ClusterDatastore> datastore;
      // An inaccessible datastore stays in the map without being enabled; EnableHeartbeatDatastore
      // can switch it on later.
      if (GetDatastore(path, datastore) && datastore->IsAccessibleLocally()) {
         heartbeat->Enable(*datastore);
      }
   }
   // Paths are collected first because erasing inside the loop would invalidate its iterator, and
   // because Disable is then called without clusterLock.
   std::vector<std::string> removed;
   for (const auto& entry : hbDatastores_) {
      if (paths.count(entry.first) == 0) {
         ClusterLog(LOG_VERBOSE, "UpdateLocalHeartbeatInfo: Removing hb datastore %1", entry.first);
         entry.second->Disable(true);
         removed.push_back(entry.first);
      }
   }
   if (removed.empty()) {
      return;
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   for (const std::string& path : removed) {
      hbDatastores_.erase(path);
   }
}

void ClusterManagerImpl::WriteLocalHeartbeats()
{
   LATTIX_ASSERT(IsMainLoopThread());
   // Once set, the flag is not cleared here: a host that has begun to write goes on even if it
   // leaves the master or slave state or its last VM powers off. It also spares later passes the
   // lock.
   if (!localHeartbeatWritesStarted_) {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      if (electionState_ != ELECTION_SLAVE && electionState_ != ELECTION_MASTER && localPoweredOnVms_.empty()) {
         ClusterLog(LOG_TRIVIA,
                    "Skipping local heartbeat writes until become master or slave  or have powered-on vms");
         return;
      }
      localHeartbeatWritesStarted_ = true;
   }
   for (const auto& entry : hbDatastores_) {
      entry.second->Heartbeat();
   }
}

void ClusterManagerImpl::EnableHeartbeatDatastore(ClusterDatastore& datastore)
{
   LATTIX_ASSERT(IsMainLoopThread());
   // A datastore that is not listed for this host's heartbeat is ignored.
   auto found = hbDatastores_.find(datastore.GetPath());
   if (found != hbDatastores_.end()) {
      found->second->Enable(datastore);
   }
}

void ClusterManagerImpl::DisableHeartbeatDatastore(ClusterDatastore& datastore)
{
   LATTIX_ASSERT(IsMainLoopThread());
   auto found = hbDatastores_.find(datastore.GetPath());
   if (found != hbDatastores_.end()) {
      // Passes false, unlike the removal in UpdateLocalHeartbeatInfo, as the entry stays in the
      // map and can be enabled again.
      found->second->Disable(false);
   }
}

void ClusterManagerImpl::RunSlaveHeartbeatChecks()
{
   LATTIX_ASSERT(IsMainLoopThread());
   // Read once, so that all datastores are checked against the same moment.
   const int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   for (const auto& entry : hbCheckDatastores_) {
      entry.second->CheckSlaveHeartbeats(now);
   }
}

void ClusterManagerImpl::ScheduleHbDatastoreCleanup(const Ref<ClusterHostList>& hostList)
{
   // Stays set until HbCleanupDone, so a cleanup that outlasts the interval is not joined by a
   // second one.
   if (hbCleanupScheduled_.load()) {
      return;
   }
   const int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   // Zero means no cleanup was scheduled yet, so the first call goes ahead. With the default of
   // 3600 s the next one needs more than 3600000000 microseconds to pass.
   if (hbCleanupTime_ != 0 && now - hbCleanupTime_ <= settings_.hbDatastoreCleanupInterval) {
      return;
   }
   hbCleanupTime_ = now;
   // Has to be set before the task is handed over: RunLongTask may run it at once on this thread,
   // and a later store would undo its HbCleanupDone and block further cleanups.
   hbCleanupScheduled_.store(true);
   HBDatastoreHost* host = &heartbeatHost_;
   RunLongTask([host, hostList]() { HBDatastore::CleanupDir(*host, *hostList); });
}

void ClusterManagerImpl::HbCleanupDone() { hbCleanupScheduled_.store(false); }

// Returns 0 or an errno value. The caller owns cachedDir, which holds the last directory known to
// exist and saves the file calls on a match. As the full path is compared, a new fault domain id
// misses the cache.
int32_t ClusterManagerImpl::EnsureDatastoreDirectory(const std::string& root, bool createParents,
                                                     std::string& cachedDir, int32_t lodexType)
{
   const std::string directory = MakeAgentDirectoryPath(root);
   if (directory == cachedDir) {
      ClusterLog(LOG_TRIVIA, "Match for %1", directory);
      return 0;
   }
   // Kept only once the directory is known to exist, so that a later call
   // after a failure looks again.
   cachedDir.clear();
   Ref<ClusterFileIO> io = FileIO();
   struct stat status;
   int32_t result = io->Stat(directory, status);
   if (result != 0 && result != ENOENT) {
      ClusterLog(LOG_ERROR, "stat(%1) failed with %2", directory, strerror(result));
      return result;
   }
   const bool remoteLodex = lodexType == kRemoteLodex && inventory_->IsVrekSupportedHost();
   // Without createParents a missing directory is an ordinary answer, logged only for a remote
   // Lodex datastore.
   if (result == ENOENT && !createParents) {
      if (remoteLodex) {
         ClusterLog(LOG_ERROR, "stat(%1) failed with ENOENT", directory);
      }
      return ENOENT;
   }
   if (result == ENOENT) {
      const std::string parent = root + kParentDirectory;
      result = io->Stat(parent, status);
      if (result == ENOENT) {
         // On a remote Lodex datastore the parent is not created here. EIO lets the caller tell
         // this case from the plain ENOENT above.
         if (remoteLodex) {
            ClusterLog(LOG_ERROR, "stat(%1) failed: Converting ENOENT to EIO", parent);
            return EIO;
         }
         result = io->Mkdir(parent, 0700);
         // EEXIST counts as success, since another host or thread may create the directory between
         // the stat and the mkdir.
         if (result != 0 && result != EEXIST) {
            ClusterLog(LOG_ERROR, "mkdir(%1) failed with %2", parent, strerror(result));
            return result;
         }
      } else if (result != 0) {
         ClusterLog(LOG_ERROR, "stat(%1) failed with %2", parent, strerror(result));
         return result;
      }
      result = io->Mkdir(directory, 0700);
      if (result != 0 && result != EEXIST) {
         ClusterLog(LOG_ERROR, "mkdir(%1) failed with %2", directory, strerror(result));
         return result;
      }
   }
   // result may still be EEXIST at this point, hence the literal 0 below.
   cachedDir = directory;
   return 0;
}

// The copied references let the caller work without clusterLock, and keep an entry alive even if
// it is erased from the map meanwhile.
void ClusterManagerImpl::GetHbDatastores(std::vector<Ref<HBDatastore>>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   out.clear();
   for (const auto& entry : hbDatastores_) {
      out.push_back(entry.second);
   }
}

// The manager as its heartbeat datastores reach it.

void ClusterManagerImpl::HeartbeatHost::QueueRetryIo(bool retry, const std::string& description,
                                                     const std::function<void()>& item)
{
   // Gated keeps the manager alive while the item is queued and drops the item if the manager has
   // stopped by then.
   manager_.QueueRetryIo(retry, description, manager_.Gated(item));
}

std::string ClusterManagerImpl::HeartbeatHost::MakeAgentDirectoryPath(const std::string& root)
{
   return manager_.MakeAgentDirectoryPath(root);
}

int32_t ClusterManagerImpl::HeartbeatHost::EnsureDatastoreDirectory(const std::string& root, bool createParents,
                                                                    std::string& cachedDir, int32_t lodexType)
{
   return manager_.EnsureDatastoreDirectory(root, createParents, cachedDir, lodexType);
}

bool ClusterManagerImpl::HeartbeatHost::GetLocallyPoweredOnVms(int64_t since, bool& isolated,
                                                               std::set<std::string>& vms, int64_t& version)
{
   return manager_.GetLocallyPoweredOnVms(since, isolated, vms, version);
}

bool ClusterManagerImpl::HeartbeatHost::IsRemoteLodexDatastore(const std::string& root)
{
   // The access kind is asked for only when VREK is enabled.
   return manager_.inventory_->IsVrekEnabled() &&
          manager_.inventory_->GetLodexAccessKind(root, kLodexDatastore) == kRemoteLodex;
}

void ClusterManagerImpl::HeartbeatHost::HbCleanupDone() { manager_.HbCleanupDone(); }

} // namespace Cluster
} // namespace Ivex
