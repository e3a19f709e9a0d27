/*
 * Keeps the datastore table and the state derived from it in step with inventory notifications.
 * Bus callbacks only copy notifications into a queue under changeListLock_; the main loop drains
 * it with ProcessDsVmNotifications and applies each entry to the table, the local accessible count
 * or the set of powered-on VMs. clusterLock_ guards the table, so code off the main loop either
 * holds it or takes a Ref through GetDatastore. Lock-state changes take a similar route:
 * OnDatastoreLockStateChange records them by path, and RunMasterDatastoreSteps hands the collected
 * batch to UpdateProtectedVms.
 */
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"

// The datastore table kept from the inventory's datastore notifications, the
// count of datastores this host reaches, the lock-state changes waiting for
// the master, this host's powered-on VMs and the operations on one datastore.
namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::DsStateChange;
using Notifications::VmStateChange;
using DsNotification = Notifications::Notification<DsStateChange>;
using VmNotification = Notifications::Notification<VmStateChange>;

namespace {

// Monotonic microseconds, so the settings compared with differences of this value are in
// microseconds too, and wall clock changes do not disturb them.
int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

std::string TypeText(const std::optional<int32_t>& type) { return type ? std::to_string(*type) : "<unset>"; }

const int32_t kLodexDatastore = 4;

void PublishCompatListChange()
{
   Ref<Notifications::Notification<Notifications::CompatListChange>> notification(
      new Notifications::Notification<Notifications::CompatListChange>(
         Ref<Notifications::CompatListChange>(new Notifications::CompatListChange)));
   notification->Dispatch();
}

} // namespace

// Queueing

void ClusterManagerImpl::Handle(const DsNotification* notification)
{
   // The bus lends the notification for the call: the main loop takes a copy.
   Ref<DsNotification> copy(new DsNotification(notification->changes.begin(), notification->changes.end()));
   // The range constructor receives only the changes, so the flag is carried over by hand. Without
   // it ProcessDsNotification would not sweep out datastores that a full listing no longer names.
   // The change objects themselves are shared through their Refs.
   copy->isCompleteState = notification->isCompleteState;
   Ref<DsVmNotification> entry(new DsVmNotification(copy));
   YoxMutex::ScopedLock hold(changeListLock_.Get());
   dsVmNotifications_.push_back(entry);
   dsVmNotificationsPending_ = true;
}

// VM and datastore notifications share one list, which preserves the order in which they arrived
// across both kinds.
void ClusterManagerImpl::Handle(const VmNotification* notification)
{
   Ref<VmNotification> copy(new VmNotification(notification->changes.begin(), notification->changes.end()));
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

// Keeps at most one waiting change for each path. A lock followed by a release before the master's
// next step cancels out, so the master sees neither; a second locked state replaces the first. A
// release with nothing waiting is recorded like any other change.
void ClusterManagerImpl::OnDatastoreLockStateChange(const std::string& path, int32_t lockState,
                                                    const std::set<std::string>& protectedVms,
                                                    const std::set<std::string>& pendingVms)
{
   YoxMutex::ScopedLock hold(changeListLock_.Get());
   auto pending = pendingLockChanges_.find(path);
   if (pending != pendingLockChanges_.end()) {
      ClusterLog(LOG_VERBOSE, "Pending lock state change for %1: pending state %2 new state %3", path,
                 pending->second->lockState, lockState);
      // A release cancels the change the master has not seen yet.
      if (lockState == UNLOCKED) {
         pendingLockChanges_.erase(pending);
         return;
      }
      // A new lock must not be reported while a release still waits, since replacing the entry
      // would hide that release from the master. IsPendingUnlock lets a caller test for this.
      LATTIX_ASSERT(pending->second->lockState != UNLOCKED);
   }
   pendingLockChanges_[path] = new DatastoreLockChange(path, lockState, protectedVms, pendingVms);
   // Only a lock taken by this host enters the cache, and the cancelling branch above does not
   // take the entry out again.
   if (lockState == LOCKED_HERE) {
      recentlyAcquired_->Insert(path);
   }
}

// Turns false as soon as RunMasterDatastoreSteps has swapped the map out, which is before
// UpdateProtectedVms has dealt with the release.
bool ClusterManagerImpl::IsPendingUnlock(const std::string& path)
{
   YoxMutex::ScopedLock hold(changeListLock_.Get());
   auto pending = pendingLockChanges_.find(path);
   return pending != pendingLockChanges_.end() && pending->second->lockState == UNLOCKED;
}

size_t ClusterManagerImpl::GetPendingLockChangeCount()
{
   YoxMutex::ScopedLock hold(changeListLock_.Get());
   return pendingLockChanges_.size();
}

bool ClusterManagerImpl::IsInTemporalCache(const std::string& path)
{
   return recentlyAcquired_->IsInTemporalCache(path);
}

bool ClusterManagerImpl::IsHeartbeatDatastore(const std::string& path)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return hbDatastores_.count(path) > 0;
}

// The main loop's steps

void ClusterManagerImpl::ProcessDsVmNotifications(const std::string& ownHostId)
{
   LATTIX_ASSERT(IsMainLoopThread());
   std::list<Ref<DsVmNotification>> entries;
   {
      YoxMutex::ScopedLock hold(changeListLock_.Get());
      if (!dsVmNotificationsPending_) {
         return;
      }
      // Taking the whole list in one swap means the bus callbacks wait only for the swap, not for
      // the processing.
      entries.swap(dsVmNotifications_);
      dsVmNotificationsPending_ = false;
   }
   const int64_t start = Now();
   while (!entries.empty()) {
      // The budget is checked between entries, never within one, so a single long entry can
      // overrun it. If it is spent after two of five entries, the other three go back to the
      // queue.
      const int64_t spent = Now() - start;
      if (spent > settings_.maxNotificationProcessingTime) {
         ClusterLog(LOG_VERBOSE, "Spent %1 microseconds processing DsVm notifications - deferring %2 more", spent,
                    static_cast<uint64_t>(entries.size()));
         // Ahead of anything queued meanwhile.
         YoxMutex::ScopedLock hold(changeListLock_.Get());
         dsVmNotifications_.splice(dsVmNotifications_.begin(), entries);
         // Raised again so that DsVmNotificationsPending reports the leftovers and the next pass
         // does not wait first.
         dsVmNotificationsPending_ = true;
         return;
      }
      Ref<DsVmNotification> entry = entries.front();
      entries.pop_front();
      if (entry->dsNotification) {
         ProcessDsNotification(*entry->dsNotification, ownHostId);
      } else if (entry->vmNotification) {
         ProcessVmNotification(*entry->vmNotification);
      }
   }
   ClusterLog(LOG_TRIVIA, "Spent %1 microseconds processing DsVm notifications", Now() - start);
}

// Applies one batch of changes and tells the election if this host's own set of datastores may
// have changed. A complete state also removes each table entry that the batch did not add again.
// An empty mountHost stands for this host, so only such changes count towards goodnessChanged.
void ClusterManagerImpl::ProcessDsNotification(const DsNotification& notification, const std::string& ownHostId)
{
   if (notification.isCompleteState) {
      // Mark and sweep: with the generation going from 4 to 5, AddDatastore stamps 5 on what is
      // listed, and whatever still carries 4 after the loop is deleted. An addition that
      // AddDatastore turns away does not renew the stamp.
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
         // Tests whether the optional is present, not its value: an update to false must reach
         // ChangeAccessibility as well.
         if (change->accessible && ChangeAccessibility(*change)) {
            goodnessChanged = true;
         }
         RecheckLodexProtection(*change);
         break;
      default:
         break;
      }
   }
   if (notification.isCompleteState) {
      // Gathered first because DeleteDatastore erases from datastores_, which would invalidate the
      // iterator of the loop below.
      std::vector<Ref<ClusterDatastore>> old;
      for (const auto& entry : datastores_) {
         if (entry.second->GetGeneration() != datastoreGeneration_) {
            ClusterLog(LOG_VERBOSE, "Deleting old datastore %1", entry.first);
            old.push_back(entry.second);
         }
      }
      for (const Ref<ClusterDatastore>& datastore : old) {
         // A datastore this host reached leaves the count with the table.
         if (datastore->IsMountedLocally() && datastore->IsAccessibleLocally()) {
            AddToLocalAccessibleCount(-1);
            goodnessChanged = true;
         }
      }
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      for (const Ref<ClusterDatastore>& datastore : old) {
         DeleteDatastore(datastore.Get());
      }
   }
   if (!goodnessChanged) {
      return;
   }
   // The election is copied out under the lock and called without it, so its reaction does not run
   // while clusterLock_ is held here. It is null when there is no election to inform.
   Ref<ClusterElection> election;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      election = election_;
   }
   if (election) {
      election->OnDatastoreCountChange();
   }
}

// True when this host's accessibility of the datastore changed.
bool ClusterManagerImpl::ChangeAccessibility(const DsStateChange& change)
{
   ClusterDatastore* datastore = FindDatastore(change.path);
   if (datastore == nullptr) {
      ClusterLog(LOG_VERBOSE, "Couldn't find datastore %1 for property change", change.path);
      return false;
   }
   // The optional has to hold a value here; the caller tests that first.
   const bool accessible = *change.accessible;
   // Has to be read before SetAccessibility, which may overwrite the very state it is compared
   // with.
   const bool wasAccessible = datastore->IsAccessibleLocally();
   datastore->SetAccessibility(change.mountHost, accessible);
   // Another host's accessibility is recorded on the datastore but does not touch this host's
   // count.
   if (!change.mountHost.empty()) {
      return false;
   }
   // Leaving here on a repeated report keeps the datastore from being counted twice: two updates
   // to true add 1, not 2.
   if (accessible == wasAccessible) {
      ClusterLog(LOG_VERBOSE,
                 "Local accessibility of DS %1 has not changed. Hence, not updating host goodness. Count of "
                 "locally accessible datastores = %2.",
                 change.path, localAccessibleDatastoreCount_.load());
      return false;
   }
   if (accessible) {
      EnableHeartbeatDatastore(*datastore);
      AddToLocalAccessibleCount(1);
   } else {
      DisableHeartbeatDatastore(*datastore);
      AddToLocalAccessibleCount(-1);
   }
   return true;
}

// An absent flag counts as false, so an ordinary update costs no table lookup.
void ClusterManagerImpl::RecheckLodexProtection(const DsStateChange& change)
{
   if (!change.recheckLodexProtection.value_or(false) || !inventory_->IsVrekSupportedHost()) {
      return;
   }
   ClusterDatastore* datastore = FindDatastore(change.path);
   if (datastore != nullptr) {
      datastore->RecheckLodexProtection();
   }
}

// On false, out may still be set, since a slave that is found but not live is stored before its
// state is tested. The state is read after clusterLock_ is released, so it is a snapshot.
bool ClusterManagerImpl::FindLiveSlave(const std::string& host, const std::string& path, Ref<ClusterSlave>& out)
{
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      if (!masterRole_->FindSlaveLocked(host, out)) {
         ClusterLog(LOG_VERBOSE, "Can't find host %1 while adding datastore %2", host, path);
         return false;
      }
   }
   if (out->GetState() != SLAVE_LIVE) {
      ClusterLog(LOG_VERBOSE, "Host %1 isn't alive while adding datastore %2", host, path);
      return false;
   }
   return true;
}

// Adds a mount of a datastore, creating the table entry on its first sighting. The same datastore
// may be announced once for each host that mounts it, so later calls update the existing entry.
// The count is adjusted before SetMountedLocally, because the decision needs the earlier mount
// state.
void ClusterManagerImpl::AddDatastore(const DsStateChange& change, const std::string& ownHostId)
{
   const std::string host = change.mountHost.empty() ? ownHostId : change.mountHost;
   const bool local = host == ownHostId;
   const bool accessible = change.accessible.value_or(false);
   ClusterLog(LOG_INFO, "Adding Datastore : path=%1 mountHost=%2 type=%3 accessible=%4", change.path, host,
              TypeText(change.datastoreType), accessible);
   // A host that is not master keeps only datastores it mounts itself.
   if (GetElectionState() != ELECTION_MASTER && !local) {
      ClusterLog(LOG_VERBOSE, "Ignoring remote datastore when !master");
      return;
   }
   if (local && YoxConfig::GetBool(false, "ovo.forceRemoteDatastore")) {
      ClusterLog(LOG_VERBOSE, "Skipping local datastore %1", change.path);
      return;
   }
   // The slave is resolved before the table is touched, so an addition for an unknown or dead host
   // leaves no entry without a mount host.
   Ref<ClusterSlave> slave;
   if (!local && !FindLiveSlave(host, change.path, slave)) {
      return;
   }
   ClusterDatastore* datastore = FindDatastore(change.path);
   if (datastore == nullptr) {
      datastore = InsertDatastore(change, local);
      if (local && accessible) {
         AddToLocalAccessibleCount(1);
      }
   } else if (local) {
      // Says whether the datastore is already in the count. One known only through a slave is not,
      // so a first accessible local mount adds 1, and a repeat of the same addition then changes
      // nothing.
      const bool counted = datastore->IsMountedLocally() && datastore->IsAccessibleLocally();
      if (accessible && !counted) {
         AddToLocalAccessibleCount(1);
      } else if (!accessible && counted) {
         // Counted while reachable: it leaves the count when an addition says it is not.
         AddToLocalAccessibleCount(-1);
      }
   }
   // Protects the entry from the sweep in ProcessDsNotification when this addition belongs to a
   // complete state.
   datastore->SetGeneration(datastoreGeneration_);
   if (!change.accessible) {
      ClusterLog(LOG_WARNING,
                 "Add datastore change for %1 doesn't have accessibility property set - defaulting to inaccessible",
                 change.path);
   } else if (!accessible) {
      ClusterLog(LOG_TRIVIA, "Datastore %1 is *NOT* accessible", change.path);
   } else {
      PublishCompatListChange();
      if (local) {
         EnableHeartbeatDatastore(*datastore);
      }
   }
   if (local) {
      datastore->SetMountedLocally(true, accessible);
   } else {
      datastore->AddMountHost(slave, accessible);
   }
}

// Creates the entry and restores its protection list. The datastore type must be present, as the
// assertion demands. The returned pointer is not owning: the Ref in the table keeps the object
// alive.
ClusterDatastore* ClusterManagerImpl::InsertDatastore(const DsStateChange& change, bool local)
{
   ClusterLog(LOG_INFO, "Adding %1 datastore %2", local ? "local" : "remote", change.path);
   LATTIX_ASSERT(change.datastoreType.has_value());
   const int32_t lodexType = inventory_->IsVrekSupportedHost() ? change.lodexType.value_or(0) : 0;
   Ref<ClusterDatastore> created(new ClusterDatastore(change.path, *change.datastoreType,
                                                      change.kelpdMoId.value_or(std::string()), lodexType));
   if (created->GetType() == kLodexDatastore) {
      ClusterLog(LOG_VERBOSE, "Datastore path %1 LodexDsType: %2", change.path, created->GetLodexType());
   }
   {
      // The entry and its protection list are put in place in one locked section, so a thread that
      // looks the datastore up under the lock does not find it without the list it is due.
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      datastores_[change.path] = created;
      auto kept = protectedVmMap_.find(change.path);
      if (kept != protectedVmMap_.end()) {
         // This list was set aside by DeleteDatastore when the same path was removed earlier.
         // Erasing it here is what lets the assertion there hold on the next removal.
         created->SetProtectList(kept->second, false);
         protectedVmMap_.erase(kept);
      } else if (vmMetadata_ && vmMetadata_->GetProtectionList() != nullptr) {
         // With no kept list but a protection list in the metadata, the datastore starts with a
         // new list carrying the metadata's version.
         created->SetProtectList(Ref<DWProtectList>(new DWProtectList(vmMetadata_->GetVersion(), true)), false);
      }
   }
   if (!local) {
      // Starts the acquire timer at the moment of insertion for a datastore first seen on another
      // host.
      created->SetLastAcquireTryTime(Now());
   }
   return created.Get();
}

// Removes one host's mount; the entry itself goes only when no mount is left. For a path not in
// the table, the inventory is still told that the datastore is unlocked locally.
void ClusterManagerImpl::RemoveDatastore(const DsStateChange& change, const std::string& ownHostId)
{
   ClusterLog(LOG_INFO, "Received datastore removal notification path=%1", change.path);
   ClusterDatastore* datastore = FindDatastore(change.path);
   if (datastore == nullptr) {
      ClusterLog(LOG_INFO, "Invoke DatastoreUnlockedLocally for removal notification path=%1", change.path);
      inventory_->DatastoreUnlockedLocally(change.path);
      return;
   }
   // The table may drop it below.
   Ref<ClusterDatastore> held(datastore);
   const std::string host = change.mountHost.empty() ? ownHostId : change.mountHost;
   if (host == ownHostId) {
      ClusterLog(LOG_VERBOSE, "SetMountedLocally to false for path=%1", change.path);
      // Has to precede SetMountedLocally, which clears the two states that show whether the
      // datastore was counted.
      if (datastore->IsMountedLocally() && datastore->IsAccessibleLocally()) {
         AddToLocalAccessibleCount(-1);
      }
      datastore->SetMountedLocally(false, false);
   } else {
      // A slave that can no longer be found has no mount to take away here, but the check for an
      // unused entry below still runs.
      Ref<ClusterSlave> slave;
      bool found = false;
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         found = masterRole_->FindSlaveLocked(host, slave);
      }
      if (found) {
         ClusterLog(LOG_VERBOSE, "RemoveMountHost for path=%1", change.path);
         datastore->RemoveMountHost(slave);
      }
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   RemoveDatastoreIfUnused(datastore);
}

// The load and the store are separate steps, which works because the main loop is the only writer;
// the atomic serves readers on other threads. The second assertion stops a decrement that has no
// matching increment.
void ClusterManagerImpl::AddToLocalAccessibleCount(int32_t change)
{
   LATTIX_ASSERT(IsMainLoopThread());
   const int32_t count = localAccessibleDatastoreCount_.load();
   LATTIX_ASSERT(count + change >= 0);
   localAccessibleDatastoreCount_.store(count + change);
}

// VM notifications

void ClusterManagerImpl::ProcessVmNotification(const VmNotification& notification)
{
   const bool master = GetElectionState() == ELECTION_MASTER;
   std::vector<Ref<VmStateChange>> powerChanges;
   for (const Ref<VmStateChange>& change : notification.changes) {
      if (master) {
         UpdateVmProtectionAttributes(*change);
      }
      // Asks whether the power state was reported at all; a reported false is a power-off and must
      // be passed on too.
      if (change->pwrLocalHost) {
         powerChanges.push_back(change);
      }
   }
   // Called even when no change carries a power state, because a complete notification without any
   // still has to empty the set.
   UpdateLocallyPoweredOnVms(powerChanges, notification.isCompleteState);
}

// A complete state rebuilds the set from nothing, while a partial one edits it. The list version
// moves if the set changed, and for a complete state in any case, even if the result equals the
// old set.
void ClusterManagerImpl::UpdateLocallyPoweredOnVms(const std::vector<Ref<VmStateChange>>& changes, bool complete)
{
   if (changes.empty() && !complete) {
      return;
   }
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   bool changed = complete;
   if (complete) {
      localPoweredOnVms_.clear();
   }
   for (const Ref<VmStateChange>& change : changes) {
      LATTIX_ASSERT(change->pwrLocalHost.has_value());
      if (*change->pwrLocalHost) {
         ClusterLog(LOG_TRIVIA, "%1 is powered-on locally", change->id);
         // The insert stands left of the || on purpose: with changed already true, the reverse
         // order would skip it and lose the VM.
         changed = localPoweredOnVms_.insert(change->id).second || changed;
      } else {
         ClusterLog(LOG_TRIVIA, "%1 is powered-off locally", change->id);
         // A complete state has already cleared the set above, so a powered-off VM is simply not
         // added.
         if (!complete) {
            changed = localPoweredOnVms_.erase(change->id) > 0 || changed;
         }
      }
   }
   if (changed) {
      BumpPowerOnListVersion();
   }
}

// Raises the version only if the current one has been handed out. After version 5 was taken, the
// first change makes it 6 and further changes stay at 6 until GetLocallyPoweredOnVms takes that,
// so a burst of changes costs one number.
void ClusterManagerImpl::BumpPowerOnListVersion()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   if (powerOnListVersion_ == powerOnListVersionTaken_) {
      ++powerOnListVersion_;
   }
}

// Returns false and leaves the outputs alone when the caller already has the current version.
// Otherwise the VMs are added to the caller's set, which is not cleared first. A since value above
// the current version breaks the contract and trips the assertion.
bool ClusterManagerImpl::GetLocallyPoweredOnVms(int64_t since, bool& isolated, std::set<std::string>& vms,
                                                int64_t& version)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   LATTIX_ASSERT(since <= powerOnListVersion_);
   if (since == powerOnListVersion_) {
      return false;
   }
   isolated = powerOnListIsolated_;
   vms.insert(localPoweredOnVms_.begin(), localPoweredOnVms_.end());
   version = powerOnListVersion_;
   // Marks the version as seen. Without this the next change would keep the same number, and a
   // caller passing it back would be told that nothing is new.
   powerOnListVersionTaken_ = powerOnListVersion_;
   return true;
}

int64_t ClusterManagerImpl::GetPowerOnListVersion()
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   return powerOnListVersion_;
}

// The table

ClusterDatastore* ClusterManagerImpl::FindDatastore(const std::string& path)
{
   // The result is a bare pointer, so it may be used only while the condition asserted here lasts;
   // otherwise GetDatastore is the one to call.
   LATTIX_ASSERT(IsMainLoopThread() || clusterLock_->IsLockedByCurrentThread());
   auto position = datastores_.find(path);
   return position == datastores_.end() ? nullptr : position->second.Get();
}

// Takes the lock itself and hands out a Ref, which stays valid after the lock is released even if
// the datastore leaves the table. On false, out is untouched.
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

// Takes a datastore out of service before it leaves the table: heartbeats stop, the lock state is
// released, and the protection list is set aside for InsertDatastore in case the path returns. It
// does not adjust the local accessible count, so callers do that first.
void ClusterManagerImpl::DeleteDatastore(ClusterDatastore* datastore)
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   // The table may own the last reference, and the path is still needed up to the final erase.
   Ref<ClusterDatastore> held(datastore);
   DisableHeartbeatDatastore(*datastore);
   datastore->StopAllHeartbeatChecks();
   // No slave is read there any more.
   hbCheckDatastores_.erase(datastore->GetPath());
   datastore->ReleaseForRemoval();
   Ref<DWProtectList> list;
   datastore->TakeDwProtectList(list);
   // Only a list that names VMs is worth keeping; an empty one is dropped with the datastore.
   if (list && !list->vms.empty()) {
      LATTIX_ASSERT(protectedVmMap_.count(datastore->GetPath()) == 0);
      protectedVmMap_[datastore->GetPath()] = list;
   }
   datastores_.erase(datastore->GetPath());
}

// Called after each single removal; one remaining mount, local or on a slave, is enough to keep
// the entry.
void ClusterManagerImpl::RemoveDatastoreIfUnused(ClusterDatastore* datastore)
{
   LATTIX_ASSERT(IsMainLoopThread());
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   if (datastore->GetMountHostCount() > 0 || datastore->IsMountedLocally()) {
      return;
   }
   DeleteDatastore(datastore);
}

// Releases all datastores but drops only those not mounted here. The local accessible count
// therefore needs no change, since just the mounted ones are counted. Unlike DeleteDatastore, it
// puts no protection lists aside.
void ClusterManagerImpl::ResetDatastores()
{
   LATTIX_ASSERT(clusterLock_->IsLockedByCurrentThread());
   // Paths are collected first, as erasing inside the loop would invalidate its iterator.
   std::vector<std::string> remote;
   for (const auto& entry : datastores_) {
      if (!entry.second->IsMountedLocally()) {
         remote.push_back(entry.first);
      }
      entry.second->ReleaseForRemoval();
   }
   for (const std::string& path : remote) {
      datastores_.erase(path);
   }
   hbCheckDatastores_.clear();
}

// Empties the queues of the role that ends.
void ClusterManagerImpl::DropPendingDatastoreChanges()
{
   // Declared outside the locked scope, so the swapped-out entries are destroyed after
   // changeListLock_ is released.
   std::unordered_map<std::string, Ref<DatastoreLockChange>> lockChanges;
   std::list<Ref<SlavePowerOnListChange>> powerOnChanges;
   {
      YoxMutex::ScopedLock hold(changeListLock_.Get());
      lockChanges.swap(pendingLockChanges_);
      powerOnChanges.swap(slavePowerOnListChanges_);
   }
}

// The periodic datastore check

bool ClusterManagerImpl::IsDatastoreCheckDue()
{
   // A true answer restarts the interval, so asking twice in one pass would consume it. With an
   // interval of 10 seconds, a check at 20 that answers true is followed by false at 25 and true
   // again from 30.
   const int64_t now = Now();
   if (now - lastDatastoreCheckTime_ < settings_.datastoreCheckTime) {
      return false;
   }
   lastDatastoreCheckTime_ = now;
   return true;
}

// Runs the lock step of each datastore and passes the outcome to the inventory. Requested
// protection is reported per datastore, while actual protection changes are gathered over the
// whole loop and reported once for each direction. Empty sets cause no inventory call.
void ClusterManagerImpl::CheckDatastoresAsMaster()
{
   LATTIX_ASSERT(IsMainLoopThread());
   // Iterates over a copy of Refs, so the loop does not depend on the table staying unchanged
   // while UpdateLockState runs, and clusterLock_ is not held for it.
   std::vector<Ref<ClusterDatastore>> datastores;
   for (const auto& entry : datastores_) {
      datastores.push_back(entry.second);
   }
   std::set<std::string> protectedChanges;
   std::set<std::string> unprotectedChanges;
   for (const Ref<ClusterDatastore>& datastore : datastores) {
      std::set<std::string> requestedProtect;
      std::set<std::string> requestedUnprotect;
      datastore->UpdateLockState(requestedProtect, requestedUnprotect, protectedChanges, unprotectedChanges);
      if (!requestedProtect.empty()) {
         inventory_->SetVmsDesireProtected(requestedProtect, true);
      }
      if (!requestedUnprotect.empty()) {
         inventory_->SetVmsDesireProtected(requestedUnprotect, false);
      }
   }
   if (!protectedChanges.empty()) {
      inventory_->SetVmsProtected(protectedChanges, true);
   }
   if (!unprotectedChanges.empty()) {
      inventory_->SetVmsProtected(unprotectedChanges, false);
   }
}

// The counterpart for a host that is not master: each datastore only checks its lock, and nothing
// is reported to the inventory from here.
void ClusterManagerImpl::CheckDatastoresAsNonMaster()
{
   LATTIX_ASSERT(IsMainLoopThread());
   std::vector<Ref<ClusterDatastore>> datastores;
   for (const auto& entry : datastores_) {
      datastores.push_back(entry.second);
   }
   for (const Ref<ClusterDatastore>& datastore : datastores) {
      datastore->CheckLockAsSlave();
   }
}

void ClusterManagerImpl::RunMasterDatastoreSteps()
{
   // Swapped out so that UpdateProtectedVms works without changeListLock_. Changes that arrive
   // meanwhile collect in the emptied map for the next pass; the call is made even when there are
   // none.
   std::unordered_map<std::string, Ref<DatastoreLockChange>> lockChanges;
   {
      YoxMutex::ScopedLock hold(changeListLock_.Get());
      lockChanges.swap(pendingLockChanges_);
   }
   UpdateProtectedVms(lockChanges);
}

// Operations on one datastore

bool ClusterManagerImpl::CheckDatastoreLock(const std::string& path, const LockStateCallback& callback)
{
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(path, datastore)) {
      ClusterLog(LOG_VERBOSE, "%1 not found during datastore lock check", path);
      return false;
   }
   // Reached only for a known datastore. A false return above means the callback was not passed
   // on, so the caller must not wait for it.
   datastore->CheckIfLocked(callback);
   return true;
}

// The datastore is derived from the VM's path. True means only that the request was handed to the
// datastore; the outcome belongs to the callback.
bool ClusterManagerImpl::CreatePowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback)
{
   const std::string root = Ivex::GetDatastoreRootPath(vmPath);
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(root, datastore)) {
      ClusterLog(LOG_ERROR, "CreatePowerOffFile: Couldn't find datastore %1", root);
      return false;
   }
   datastore->CreatePowerOffFile(vmPath, callback);
   return true;
}

// Answers 1 when the datastore is not in the table, and otherwise passes on the datastore's own
// status.
int32_t ClusterManagerImpl::CancelStatus(const std::string& vmPath)
{
   const std::string root = Ivex::GetDatastoreRootPath(vmPath);
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(root, datastore)) {
      ClusterLog(LOG_ERROR, "CancelStatus: Couldn't find datastore %1", root);
      return 1;
   }
   return datastore->CancelPowerOffFileStatus(vmPath);
}

// False means that no check was started and the callback was not handed over, which is different
// from a check that finds no file.
bool ClusterManagerImpl::CheckPowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback)
{
   const std::string root = Ivex::GetDatastoreRootPath(vmPath);
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(root, datastore)) {
      ClusterLog(LOG_ERROR, "Couldn't find datastore %1 so check is not done", root);
      return false;
   }
   datastore->CheckIfPowerOffFileExists(vmPath, callback);
   return true;
}

// There is no callback here: true says that the datastore was found and asked, not that the file
// is gone.
bool ClusterManagerImpl::RemovePowerOffFile(const std::string& vmPath)
{
   const std::string root = Ivex::GetDatastoreRootPath(vmPath);
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(root, datastore)) {
      ClusterLog(LOG_ERROR, "Couldn't find datastore %1 so file not removed", root);
      return false;
   }
   datastore->RemovePowerOffFile(vmPath);
   return true;
}

// The host through which the datastore is reached, for the lookups that must
// run where the datastore is mounted ("__localhost__" for this host).
bool ClusterManagerImpl::GetDatastoreLockOwner(const std::string& path, std::string& hostId)
{
   Ref<ClusterDatastore> datastore;
   if (!GetDatastore(path, datastore)) {
      return false;
   }
   // False can thus mean an unknown datastore or one that cannot name a host; hostId is to be used
   // only after true.
   return datastore->GetAccessHostId(hostId);
}

} // namespace Cluster
} // namespace Ivex
