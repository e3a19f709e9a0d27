/*
 * Turns mount, accessibility and host state events into entries of mountHosts_ and picks from them
 * the host that the datastore's lock is acquired through. Losing the host in use leads to Release,
 * while better access sets recheckProtection_ and clears the waiting Lodex updates, which a later
 * UpdateLockState pass acts on. This host's own entry is stored under kLocalHostKey with a null
 * slave, so a null slave stands for direct access. The event methods take datastoreLock_
 * themselves; FindMountHost and ChooseMountHost require the caller to hold it.
 */
#include <string>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

// The hosts through which the datastore is reached, the choice among them,
// and the host states that decide when Lodex protection is read again.

namespace Ivex {
namespace Cluster {

using Inventory::kLocalHostKey;

namespace {

// Accepts null, because RemoveMountHost reports its argument before testing it.
std::string HostOf(const Ref<ClusterSlave>& slave) { return slave ? slave->GetHostId() : std::string(); }

std::string Flag(bool value) { return value ? "1" : "0"; }

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

void PublishCompatListChange()
{
   Ref<Notifications::Notification<Notifications::CompatListChange>> notification(
      new Notifications::Notification<Notifications::CompatListChange>(
         Ref<Notifications::CompatListChange>(new Notifications::CompatListChange)));
   notification->Dispatch();
}

// Differs from IsCutOff by the dead state alone, which OnLodexHostStateChange handles in a branch
// of its own.
bool IsDown(int32_t state) { return state == SLAVE_DEAD || state == SLAVE_PARTITIONED || state == SLAVE_ISOLATED; }

bool IsCutOff(int32_t state) { return state == SLAVE_PARTITIONED || state == SLAVE_ISOLATED; }

} // namespace

// The slave must be live. An entry already there is replaced, and the I/O failure noted in it is
// forgotten with it.
void ClusterDatastore::AddMountHost(const Ref<ClusterSlave>& slave, bool accessible)
{
   Report("AddMountHost", {HostOf(slave), Flag(accessible)});
   LATTIX_ASSERT(slave && slave->GetState() == SLAVE_LIVE);
   const std::string hostId = slave->GetHostId();
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   mountHosts_[hostId] = new RemoteMountHost(slave, accessible);
   if (accessible) {
      // A further host with access may make records readable that were not before, so VMs parked
      // after a fault get another try.
      recheckProtection_.store(true);
      ClearLodexRetryWait();
   }
   ClusterLog(LOG_TRIVIA, "AddMountHost: %1 %2", hostId, path_);
}

// Returns whether anything was given up: true if an entry was erased or if the slave was the
// current proxy, even without an entry.
bool ClusterDatastore::RemoveMountHost(const Ref<ClusterSlave>& slave)
{
   const std::optional<int32_t> answer = Report("RemoveMountHost", {HostOf(slave)});
   if (answer) {
      return *answer != 0;
   }
   if (!slave) {
      return false;
   }
   const std::string hostId = slave->GetHostId();
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   const bool removed = mountHosts_.erase(hostId) != 0;
   if (slave != proxySlave_) {
      return removed;
   }
   // Without its entry the proxy's release is already under way (deferred
   // behind outstanding I/O): asking again only repeats it.
   ClusterLog(LOG_VERBOSE, "No longer proxying through %1 for %2", hostId, path_);
   Release(true);
   return true;
}

// Records whether this host has the datastore mounted. Mounting creates a new local entry;
// unmounting also releases a lock that is held or being acquired directly, but leaves one held
// through a slave alone.
void ClusterDatastore::SetMountedLocally(bool mounted, bool accessible)
{
   Report("SetMountedLocally", {Flag(mounted), Flag(accessible)});
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   mountedLocally_ = mounted;
   accessibleLocally_ = accessible;
   recheckProtection_.store(true);
   if (mounted && accessible) {
      ClearLodexRetryWait();
   }
   if (mounted) {
      mountHosts_[kLocalHostKey] = new RemoteMountHost(nullptr, accessible);
      return;
   }
   // Nothing is held through the local mount, so only the manager is told. Release in the other
   // branch ends with the same call, though later if it is deferred.
   if ((!protectedListInfo_ && !acquiring_) || proxySlave_) {
      ClusterLog(LOG_INFO, "Invoke DatastoreUnlockedLocally for unmounted local datastore path=%1", path_);
      Manager()->DatastoreUnlockedLocally(path_);
   } else {
      Release(true);
   }
   mountHosts_.erase(kLocalHostKey);
}

// Updates one host's access, where an empty mountHost stands for this host. The lock is released
// only if the host that lost access is the one it goes through: the proxy slave, or this host when
// there is no proxy.
void ClusterDatastore::SetAccessibility(const std::string& mountHost, bool accessible)
{
   Report("SetAccessibility", {mountHost, Flag(accessible)});
   bool becameAccessible = false;
   {
      YoxMutex::ScopedLock hold(datastoreLock_.Get());
      if (!mountHost.empty()) {
         auto found = mountHosts_.find(mountHost);
         if (found == mountHosts_.end()) {
            return;
         }
         RemoteMountHost& host = *found->second;
         if (host.accessible != accessible) {
            ClusterLog(LOG_VERBOSE, "Datastore %1 accessibility on host %2 change: %3 => %4", path_, mountHost,
                       host.accessible, accessible);
            // Set on a change from inaccessible to accessible only; a repeated report or a loss
            // publishes nothing.
            becameAccessible = accessible;
         }
         host.accessible = accessible;
         if (!accessible && proxySlave_ && host.slave == proxySlave_) {
            Release(true);
         }
      } else {
         if (accessibleLocally_ != accessible) {
            ClusterLog(LOG_VERBOSE, "Local datastore %1 accessibility change: %2 => %3", path_, accessibleLocally_,
                       accessible);
            becameAccessible = accessible;
         }
         accessibleLocally_ = accessible;
         // A report for a datastore this host never took as mounted (a
         // remote-only one) keeps the flag, so that the next report compares
         // with it; there is no entry to update.
         Ref<RemoteMountHost> local = FindMountHost(kLocalHostKey);
         if (local) {
            local->accessible = accessible;
         } else {
            ClusterLog(LOG_VERBOSE, "No local mount record for datastore %1", path_);
         }
         if (!accessible && !proxySlave_) {
            Release(true);
         }
      }
   }
   // Outside the block, so the notification is dispatched without datastoreLock_ held.
   if (becameAccessible) {
      PublishCompatListChange();
   }
}

Ref<ClusterDatastore::RemoteMountHost> ClusterDatastore::FindMountHost(const std::string& hostId)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   auto found = mountHosts_.find(hostId);
   return found == mountHosts_.end() ? nullptr : found->second;
}

// Chooses by preference: this host if it has access and no noted failure, then the slave that last
// worked, then any accessible host without a failure, and finally the one whose failure is oldest.
// With failure times of 500, 300 and 400 the second is taken, so that repeated attempts move
// around the hosts. With avoidBusy, slaves with a heartbeat check in progress are passed over.
bool ClusterDatastore::ChooseMountHost(Ref<RemoteMountHost>& out, bool avoidBusy)
{
   LATTIX_ASSERT(datastoreLock_->IsLockedByCurrentThread());
   out = nullptr;
   const int64_t now = Now();
   Ref<RemoteMountHost> local = FindMountHost(kLocalHostKey);
   if (local && local->accessible) {
      // Configured in seconds and compared in micros: the default of 600 becomes 600000000.
      const int64_t errorTimeout = YoxConfig::GetLong(600, "ovo.cluster.datastoreErrorTimeoutSec") * 1000000;
      if (local->ioError != 0 && now - local->ioFailTime > errorTimeout) {
         ClusterLog(LOG_INFO, "Timing out I/O error on local datastore %1", path_);
         local->ioFailTime = 0;
         local->ioError = 0;
         ioFailSlave_.clear();
      }
      // A time of 0 means no failure. With a recent one, this host still competes in the loop
      // below by its failure time.
      if (local->ioFailTime == 0) {
         out = local;
         return true;
      }
   }
   // A Lodex datastore is not reached through a slave when this host has not mounted it.
   if (!local && IsLodexQuiet()) {
      ClusterLog(LOG_INFO, "Lodex datastore not mounted - no proxy. Awaiting remount");
      return false;
   }
   if (!ioSuccessSlave_.empty()) {
      Ref<RemoteMountHost> last = FindMountHost(ioSuccessSlave_);
      if (last && !last->accessible) {
         // Forgotten once its access is gone; a slave that is merely busy keeps its preference for
         // the next choice.
         ioSuccessSlave_.clear();
      } else if (last && !(avoidBusy && last->hbCheckInProgress)) {
         out = last;
         return true;
      }
   }
   for (const auto& entry : mountHosts_) {
      const Ref<RemoteMountHost>& host = entry.second;
      // This host's own entry has no slave to be live or not.
      if (!host->accessible || (host->slave && host->slave->GetState() != SLAVE_LIVE)) {
         continue;
      }
      if (avoidBusy && host->hbCheckInProgress) {
         ClusterLog(LOG_VERBOSE, "Skipping host %1 for remote slave proxy", entry.first);
         continue;
      }
      if (host->ioFailTime == 0) {
         out = host;
         return true;
      }
      if (!out || host->ioFailTime < out->ioFailTime) {
         out = host;
      }
   }
   return !out.IsNull();
}

// Leaves hostId untouched when it returns false for lack of a host.
bool ClusterDatastore::GetAccessHostId(std::string& hostId)
{
   const std::optional<int32_t> answer = Report("GetAccessHostId");
   if (answer) {
      return *answer != 0;
   }
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   Ref<RemoteMountHost> host;
   if (!ChooseMountHost(host, false)) {
      return false;
   }
   hostId = host->slave ? host->slave->GetHostId() : std::string(kLocalHostKey);
   return true;
}

// Drops the remote hosts and releases the lock, so that the datastore starts afresh if it is used
// again. The local entry is kept with its failure cleared, so it can be chosen at once.
void ClusterDatastore::ReleaseForRemoval()
{
   Report("ReleaseForRemoval");
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   Ref<RemoteMountHost> local = FindMountHost(kLocalHostKey);
   mountHosts_.clear();
   if (local) {
      local->ioFailTime = 0;
      local->ioError = 0;
      mountHosts_[kLocalHostKey] = local;
   }
   // Must precede Release, which reads it. If the release is deferred, the reset happens when it
   // completes.
   resetOnRelease_ = true;
   Release(true);
}

// Decides from host state changes when stored protection must be read again. It only sets
// recheckProtection_ and clears the waiting set; the reading is left to UpdateLockState.
bool ClusterDatastore::OnLodexHostStateChange(
   const Notifications::Notification<Notifications::HostStateChange>& notification)
{
   Report("OnLodexHostStateChange");
   LATTIX_ASSERT(hostStateListener_);
   YoxMutex::ScopedLock hold(datastoreLock_.Get());
   for (const Ref<Notifications::HostStateChange>& change : notification.changes) {
      const std::string& hostId = change->hostId;
      if (change->removed) {
         // Set even for a host that was not known here, since its departure may still affect which
         // objects can be reached.
         recheckProtection_.store(true);
         if (lodexHostStates_.erase(hostId) == 0) {
            ClusterLog(LOG_VERBOSE, "Host %1 not present for Lodex datastore. Ignoring host removal.", hostId);
         }
         ClusterLog(LOG_TRIVIA, "HostStateChange for departing host %1. Re-check protection states. ", hostId);
         continue;
      }
      if (change->lodexVmAccessibility.value_or(false)) {
         recheckProtection_.store(true);
         ClearLodexRetryWait();
         ClusterLog(LOG_TRIVIA, "HostStateChange due to Lodex cluster membership change. Re-check protection states");
      }
      // A change may carry news other than a state; the accessibility part has been dealt with by
      // now.
      if (!change->state) {
         ClusterLog(LOG_TRIVIA, "HostStateChange has no relevant state for host %1. Ignoring change", hostId);
         continue;
      }
      const int32_t state = *change->state;
      auto known = lodexHostStates_.find(hostId);
      // The first state seen for a host counts as joining, whatever that state is.
      if (known == lodexHostStates_.end()) {
         lodexHostStates_[hostId] = state;
         ClusterLog(LOG_TRIVIA, "host %1, state %2 has joined", hostId, state);
         recheckProtection_.store(true);
         ClearLodexRetryWait();
         continue;
      }
      const int32_t old = known->second;
      if (old == state) {
         continue;
      }
      // Stored before the tests, so a transition that none of them picks is remembered as well,
      // such as dead to partitioned or live to SLAVE_OVO_UNREACHABLE.
      known->second = state;
      if (IsDown(old) && state == SLAVE_OVO_UNREACHABLE) {
         ClusterLog(LOG_TRIVIA, "host %1 is now OVOUnreachable", hostId);
         recheckProtection_.store(true);
      } else if ((old == SLAVE_LIVE || old == SLAVE_OVO_UNREACHABLE) && IsCutOff(state)) {
         ClusterLog(LOG_TRIVIA, "host %1 was %2 but is now %3", hostId, SlaveStateToString(old),
                    SlaveStateToString(state));
         recheckProtection_.store(true);
      } else if (state == SLAVE_LIVE || state == SLAVE_DEAD) {
         ClusterLog(LOG_TRIVIA, "host %1 is now %2", hostId, SlaveStateToString(state));
         recheckProtection_.store(true);
         if (state == SLAVE_LIVE) {
            ClearLodexRetryWait();
         }
      }
   }
   return true;
}

} // namespace Cluster
} // namespace Ivex
