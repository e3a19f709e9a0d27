#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"

// The datastore table and the count of datastores this host reaches, kept
// from the inventory's datastore notifications.
namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::DsStateChange;
using DsNotification = Notifications::Notification<DsStateChange>;

namespace {

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

std::string TypeText(const std::optional<int32_t>& type) { return type ? std::to_string(*type) : "<unset>"; }

} // namespace

void ClusterManagerImpl::Handle(const DsNotification* notification)
{
   // The bus lends the notification for the call: the main loop takes a copy.
   Ref<DsNotification> copy(new DsNotification(notification->changes.begin(), notification->changes.end()));
   copy->isCompleteState = notification->isCompleteState;
   Ref<DsVmNotification> entry(new DsVmNotification(copy));
   YoxMutex::ScopedLock hold(changeListLock_.Get());
   dsVmNotifications_.push_back(entry);
   dsVmNotificationsPending_ = true;
}

// A pass does not wait while notifications are queued for it.
bool ClusterManagerImpl::DsVmNotificationsPending()
{
   YoxMutex::ScopedLock hold(changeListLock_.Get());
   return dsVmNotificationsPending_;
}

void ClusterManagerImpl::ProcessDsVmNotifications(const std::string& ownHostId)
{
   LATTIX_ASSERT(IsMainLoopThread());
   std::list<Ref<DsVmNotification>> entries;
   {
      YoxMutex::ScopedLock hold(changeListLock_.Get());
      if (!dsVmNotificationsPending_) {
         return;
      }
      entries.swap(dsVmNotifications_);
      dsVmNotificationsPending_ = false;
   }
   const int64_t start = Now();
   while (!entries.empty()) {
      const int64_t spent = Now() - start;
      if (spent > settings_.maxNotificationProcessingTime) {
         ClusterLog(LOG_VERBOSE, "Spent %1 microseconds processing DsVm notifications - deferring %2 more", spent,
                    static_cast<uint64_t>(entries.size()));
         // Ahead of anything queued meanwhile.
         YoxMutex::ScopedLock hold(changeListLock_.Get());
         dsVmNotifications_.splice(dsVmNotifications_.begin(), entries);
         dsVmNotificationsPending_ = true;
         return;
      }
      Ref<DsVmNotification> entry = entries.front();
      entries.pop_front();
      if (entry->dsNotification) {
         ProcessDsNotification(*entry->dsNotification, ownHostId);
      }
   }
   ClusterLog(LOG_TRIVIA, "Spent %1 microseconds processing DsVm notifications", Now() - start);
}

void ClusterManagerImpl::ProcessDsNotification(const DsNotification& notification, const std::string& ownHostId)
{
   if (notification.isCompleteState) {
      ++datastoreGeneration_;
   }
   bool goodnessChanged = false;
   for (const Ref<DsStateChange>& change : notification.changes) {
      switch (change->changeType) {
      case 0:
      case DsStateChange::Removed:
      case DsStateChange::Disabled:
         goodnessChanged = goodnessChanged || change->mountHost.empty();
         RemoveDatastore(*change, ownHostId);
         break;
      case DsStateChange::Added:
         goodnessChanged = goodnessChanged || change->mountHost.empty();
         AddDatastore(*change, ownHostId);
         break;
      case DsStateChange::Locked:
      case DsStateChange::LockedRemotely:
      case DsStateChange::LockedError:
      case DsStateChange::AccessibilityUpdate:
         if (change->accessible) {
            ClusterDatastore* datastore = FindDatastore(change->path);
            if (datastore == nullptr) {
               ClusterLog(LOG_VERBOSE, "Couldn't find datastore %1 for property change", change->path);
               break;
            }
            const bool wasAccessible = datastore->IsAccessibleLocally();
            datastore->SetAccessibility(change->mountHost, *change->accessible);
            if (!change->mountHost.empty()) {
               break;
            }
            if (*change->accessible == wasAccessible) {
               ClusterLog(LOG_VERBOSE,
                          "Local accessibility of DS %1 has not changed. Hence, not updating host goodness. Count of "
                          "locally accessible datastores = %2.",
                          change->path, localAccessibleDatastoreCount_.load());
               break;
            }
            AddToLocalAccessibleCount(*change->accessible ? 1 : -1);
            goodnessChanged = true;
         }
         break;
      default:
         break;
      }
   }
   if (notification.isCompleteState) {
      std::vector<Ref<ClusterDatastore>> old;
      for (const auto& entry : datastores_) {
         if (entry.second->GetGeneration() != datastoreGeneration_) {
            ClusterLog(LOG_VERBOSE, "Deleting old datastore %1", entry.first);
            old.push_back(entry.second);
         }
      }
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      for (const Ref<ClusterDatastore>& datastore : old) {
         // A datastore this host reached leaves the count with the table.
         if (datastore->IsMountedLocally() && datastore->IsAccessibleLocally()) {
            AddToLocalAccessibleCount(-1);
            goodnessChanged = true;
         }
         DeleteDatastore(datastore.Get());
      }
   }
   if (!goodnessChanged) {
      return;
   }
   Ref<ClusterElection> election;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      election = election_;
   }
   if (election) {
      election->OnDatastoreCountChange();
   }
}

void ClusterManagerImpl::AddDatastore(const DsStateChange& change, const std::string& ownHostId)
{
   const std::string host = change.mountHost.empty() ? ownHostId : change.mountHost;
   const bool local = host == ownHostId;
   const bool accessible = change.accessible.value_or(false);
   ClusterLog(LOG_INFO, "Adding Datastore : path=%1 mountHost=%2 type=%3 accessible=%4", change.path, host,
              TypeText(change.datastoreType), accessible);
   // The slaves' datastores reach the master with their datastore messages;
   // this table keeps the local ones.
   if (!local) {
      if (GetElectionState() != ELECTION_MASTER) {
         ClusterLog(LOG_VERBOSE, "Ignoring remote datastore when !master");
      }
      return;
   }
   if (YoxConfig::GetBool(false, "ovo.forceRemoteDatastore")) {
      ClusterLog(LOG_VERBOSE, "Skipping local datastore %1", change.path);
      return;
   }
   ClusterDatastore* datastore = FindDatastore(change.path);
   if (datastore == nullptr) {
      ClusterLog(LOG_INFO, "Adding %1 datastore %2", "local", change.path);
      LATTIX_ASSERT(change.datastoreType.has_value());
      Ref<ClusterDatastore> created(
         new ClusterDatastore(change.path, *change.datastoreType, change.kelpdMoId.value_or(std::string()), 0));
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         datastores_[change.path] = created;
      }
      datastore = created.Get();
      if (accessible) {
         AddToLocalAccessibleCount(1);
      }
   } else {
      const bool counted = datastore->IsMountedLocally() && datastore->IsAccessibleLocally();
      if (accessible && !counted) {
         AddToLocalAccessibleCount(1);
      } else if (!accessible && counted) {
         // Counted while reachable: it leaves the count when an addition says it is not.
         AddToLocalAccessibleCount(-1);
      }
   }
   datastore->SetGeneration(datastoreGeneration_);
   if (!change.accessible) {
      ClusterLog(LOG_WARNING,
                 "Add datastore change for %1 doesn't have accessibility property set - defaulting to inaccessible",
                 change.path);
   } else if (!accessible) {
      ClusterLog(LOG_TRIVIA, "Datastore %1 is *NOT* accessible", change.path);
   }
   datastore->SetMountedLocally(true, accessible);
}

void ClusterManagerImpl::RemoveDatastore(const DsStateChange& change, const std::string& ownHostId)
{
   ClusterLog(LOG_INFO, "Received datastore removal notification path=%1", change.path);
   ClusterDatastore* datastore = FindDatastore(change.path);
   if (datastore == nullptr) {
      ClusterLog(LOG_INFO, "Invoke DatastoreUnlockedLocally for removal notification path=%1", change.path);
      inventory_->DatastoreUnlockedLocally(change.path);
      return;
   }
   const std::string host = change.mountHost.empty() ? ownHostId : change.mountHost;
   if (host != ownHostId) {
      return;
   }
   ClusterLog(LOG_VERBOSE, "SetMountedLocally to false for path=%1", change.path);
   if (datastore->IsMountedLocally() && datastore->IsAccessibleLocally()) {
      AddToLocalAccessibleCount(-1);
   }
   datastore->SetMountedLocally(false, false);
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   RemoveDatastoreIfUnused(datastore);
}

void ClusterManagerImpl::AddToLocalAccessibleCount(int32_t change)
{
   LATTIX_ASSERT(IsMainLoopThread());
   const int32_t count = localAccessibleDatastoreCount_.load();
   LATTIX_ASSERT(count + change >= 0);
   localAccessibleDatastoreCount_.store(count + change);
}

ClusterDatastore* ClusterManagerImpl::FindDatastore(const std::string& path)
{
   LATTIX_ASSERT(IsMainLoopThread() || clusterLock_->IsLockedByCurrentThread());
   auto position = datastores_.find(path);
   return position == datastores_.end() ? nullptr : position->second.Get();
}

bool ClusterManagerImpl::GetDatastore(const std::string& path, Ref<ClusterDatastore>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   auto position = datastores_.find(path);
   if (position == datastores_.end()) {
      return false;
   }
   out = position->second;
   return true;
}

void ClusterManagerImpl::DeleteDatastore(ClusterDatastore* datastore)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   datastores_.erase(datastore->GetPath());
}

void ClusterManagerImpl::RemoveDatastoreIfUnused(ClusterDatastore* datastore)
{
   LATTIX_ASSERT(IsMainLoopThread());
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   if (datastore->GetMountHostCount() > 0 || datastore->IsMountedLocally()) {
      return;
   }
   DeleteDatastore(datastore);
}

void ClusterManagerImpl::ResetDatastores()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   for (auto position = datastores_.begin(); position != datastores_.end();) {
      position = position->second->IsMountedLocally() ? std::next(position) : datastores_.erase(position);
   }
}

} // namespace Cluster
} // namespace Ivex
