/*
 * Takes a datastore out of use and waits until it is free. Disabling marks it in two maps, arms a
 * timer that lifts the mark, queues a Disabled change and waits on a per-datastore lock for the
 * broadcast from NotifyDatastoreReleased; it then polls the cluster manager until heartbeating has
 * left the datastore. A time-out in either wait lifts the mark, which queues Enabled, and throws a
 * fault. disabledDsLock guards both maps, which must hold the same keys.
 */
#include <algorithm>

#include "agent/interfaces/ClusterManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "lattix/main/Panic.h"
#include "lattix/main/WaitableObjectImpl.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"

namespace Ivex {
namespace Inventory {

using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Notifications::DsStateChange;
using Notifications::InvtLog;

namespace {

// 15 minutes, well beyond the 5 minutes that the two waits share, so the timer is not due while a
// caller is still waiting.
constexpr int64_t kAutoUnmarkMicros = 900000000;
constexpr int64_t kReleaseTimeoutMillis = 300000;
constexpr int64_t kReleaseTimeoutMicros = kReleaseTimeoutMillis * 1000;
constexpr int64_t kSettleMicros = 1000000;
// Below this the heartbeat polls would be too short to be worth it.
constexpr int64_t kMinimumHeartbeatWaitMicros = 30;
// Five polls with doubling pauses: 1 + 2 + 4 + 8 + 16 intervals.
constexpr int32_t kHeartbeatPolls = 5;
constexpr int64_t kHeartbeatIntervals = 31;
constexpr const char* kFaultDatastoreMoId = "datastore-1";

int64_t Now()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

// The calling thread's pause, on the clock seam: a timed wait that nobody
// signals.
void Pause(int64_t micros)
{
   Lattix::Ref<Lattix::System::WaitableObjectImpl> pause(new Lattix::System::WaitableObjectImpl());
   int64_t until = Now() + micros;
   pause->Lock();
   // The time left is computed afresh after each wake-up, so an early return from TimedWait does
   // not shorten the pause.
   for (int64_t left = micros; left > 0; left = until - Now()) {
      GetYoxClock()->TimedWait(pause.Get(), left);
   }
   pause->Unlock();
}

std::string OwnLockName(const std::string& datastoreId)
{
   std::string name = datastoreId;
   // An id such as "/vol/ds1" gives the lock name "DisabledDsLock#-vol-ds1".
   std::replace(name.begin(), name.end(), '/', '-');
   return "DisabledDsLock#" + name;
}

void QueueDsChange(InventoryManagerImpl& manager, const std::string& datastoreId, int32_t changeType)
{
   DsChangeList changes;
   changes.emplace_back(new DsStateChange(datastoreId, changeType, DATASTORE_TYPE_OTHER, std::string()));
   manager.QueueDsChanges(changes);
}

[[noreturn]] void ThrowQuiesceFailed(const std::string& datastoreId, const std::string& hostId)
{
   Lattix::Ref<Zeb::Fault::QuiesceDatastoreIOForHAFailed> fault(Zeb::Fault::QuiesceDatastoreIOForHAFailed::Create());
   fault->SetTypeField(Zeb::Datastore::GetStaticType()->GetName());
   fault->SetName(datastoreId);
   fault->SetHost(MakeHostMoRef(hostId).Get());
   fault->SetHostName(hostId);
   fault->SetDs(MakeDatastoreMoRef(kFaultDatastoreMoId).Get());
   fault->SetDsName(datastoreId);
   fault->Throw();
}

// Whether the cluster manager stops using the datastore for heartbeating
// before the release time-out, started at waitStart, runs out.
bool WaitForHeartbeatRelease(Cluster::ClusterManager& clusterManager, const std::string& datastoreId,
                             int64_t waitStart)
{
   if (!clusterManager.IsHeartbeatDatastore(datastoreId)) {
      return true;
   }
   InvtLog(LOG_INFO, "Need to wait for datastore (%1) freed from heartbeating", datastoreId);
   int64_t left = waitStart + kReleaseTimeoutMicros - Now();
   // More than 30 microseconds must remain for the division by 31 to give a pause at all: 31 / 31
   // is 1, but 30 / 31 is 0.
   if (left <= kMinimumHeartbeatWaitMicros) {
      return false;
   }
   // If the release took 60 s, 240 s are left and the interval is about 7.74 s. The pauses are
   // then about 7.7, 15.5, 31, 62 and 124 s, which together fill the time left and not a fresh
   // five minutes.
   int64_t interval = left / kHeartbeatIntervals;
   for (int32_t poll = 0; poll < kHeartbeatPolls; ++poll) {
      if (!clusterManager.IsHeartbeatDatastore(datastoreId)) {
         return true;
      }
      Pause(interval);
      interval *= 2;
   }
   return false;
}

} // namespace

void InventoryManagerImpl::SetDatastoreDisabled(const std::string& datastoreId)
{
   Lattix::Ref<YoxMutex> ownLock;
   {
      YoxMutex::ScopedLock hold(disabledDsLock.Get());
      if (disabledDatastores.count(datastoreId) != 0) {
         InvtLog(LOG_INFO, "Datastore (%1) is already disabled. Do nothing", datastoreId);
         return;
      }
      ownLock = new YoxMutex(OwnLockName(datastoreId), 2);
      disabledDatastores[datastoreId] = ownLock;
      // Arming the timer and filling both maps under one hold keeps an early timer from finding a
      // mark without its disabledDsAux entry, which UnmarkDatastoreDisabled asserts. The captured
      // reference keeps the manager alive for the work item.
      Lattix::Ref<InventoryManagerImpl> self(this);
      TimerHandle timer;
      ScheduleTimedWorkItem([self, datastoreId]() { self->UnmarkDatastoreDisabled(datastoreId); },
                            kAutoUnmarkMicros, timer, false);
      disabledDsAux[datastoreId] = timer;
      InvtLog(LOG_INFO, "Mark datastore (%1) disabled", datastoreId);
   }

   // disabledDsLock has been given up by now. DumpState takes it while holding inventoryLock, so
   // asking for inventoryLock under it could deadlock.
   bool mountedHere = false;
   {
      YoxMutex::ScopedLock hold(inventoryLock.Get());
      Lattix::Ref<Datastore> datastore = LookupDatastore(datastoreId);
      mountedHere = datastore && datastore->hosts.count(kLocalHostKey) != 0;
   }
   // The mark stays although there is nothing to wait for, so IsDatastoreDisabled answers true
   // until the timer or an explicit call lifts it.
   if (!mountedHere) {
      InvtLog(LOG_INFO, "Datastore (%1) does not exist or is not mounted to the local host", datastoreId);
      return;
   }

   Lattix::Ref<Cluster::ClusterManager> clusterManager = Cluster::GetClusterManager();
   LATTIX_ASSERT(clusterManager);
   std::string hostId;
   clusterManager->GetHostId(hostId);
   int64_t waitStart = 0;
   bool released = false;
   {
      // Taken before the change is queued, so that a release reported at once blocks in
      // NotifyDatastoreReleased until Wait gives up the lock. Otherwise the broadcast could come
      // before anyone waits and be lost.
      YoxMutex::ScopedLock hold(ownLock.Get());
      QueueDsChange(*this, datastoreId, DsStateChange::Disabled);
      InvtLog(LOG_TRIVIA, "Wait for datastore (%1) to be released", datastoreId);
      waitStart = Now();
      released = ownLock->Wait(kReleaseTimeoutMillis);
   }
   if (!released) {
      InvtLog(LOG_INFO, "Timeout waiting for datastore (%1) to be released", datastoreId);
      UnmarkDatastoreDisabled(datastoreId);
      ThrowQuiesceFailed(datastoreId, hostId);
   }
   if (!WaitForHeartbeatRelease(*clusterManager, datastoreId, waitStart)) {
      InvtLog(LOG_INFO, "Datastore (%1) still used for HB", datastoreId);
      UnmarkDatastoreDisabled(datastoreId);
      ThrowQuiesceFailed(datastoreId, hostId);
   }
   Pause(kSettleMicros);
}

// Reached from the timer as well as from the failure paths above. Whoever comes first erases the
// mark; a later call finds none and queues no second Enabled change.
void InventoryManagerImpl::UnmarkDatastoreDisabled(const std::string& datastoreId)
{
   {
      YoxMutex::ScopedLock hold(disabledDsLock.Get());
      if (disabledDatastores.count(datastoreId) == 0) {
         InvtLog(LOG_INFO, "Datastore (%1) not disabled. Do nothing", datastoreId);
         return;
      }
      auto timer = disabledDsAux.find(datastoreId);
      LATTIX_ASSERT(timer != disabledDsAux.end());
      if (timer->second) {
         timer->second->Cancel();
      }
      disabledDsAux.erase(timer);
      disabledDatastores.erase(datastoreId);
   }
   InvtLog(LOG_INFO, "Unmark datastore (%1) as disabled", datastoreId);
   QueueDsChange(*this, datastoreId, DsStateChange::Enabled);
   InvtLog(LOG_INFO, "Generate DsStateChange for datastore (%1) as ENABLED", datastoreId);
}

bool InventoryManagerImpl::IsDatastoreDisabled(const std::string& datastoreId)
{
   YoxMutex::ScopedLock hold(disabledDsLock.Get());
   return disabledDatastores.count(datastoreId) != 0;
}

void InventoryManagerImpl::NotifyDatastoreReleased(const std::string& datastoreId)
{
   InvtLog(LOG_INFO, "Notify datastore (%1) locally", datastoreId);
   Lattix::Ref<YoxMutex> ownLock;
   {
      YoxMutex::ScopedLock hold(disabledDsLock.Get());
      auto entry = disabledDatastores.find(datastoreId);
      if (entry != disabledDatastores.end()) {
         // The reference keeps the mutex alive if the mark is lifted meanwhile, and lets
         // disabledDsLock go before ownLock is taken, so the two are not nested here.
         ownLock = entry->second;
         LATTIX_ASSERT(ownLock);
      }
   }
   if (!ownLock) {
      return;
   }
   {
      YoxMutex::ScopedLock hold(ownLock.Get());
      ownLock->Broadcast();
   }
   InvtLog(LOG_INFO, "Notify lock on the disabled datastore (%1)", datastoreId);
}

} // namespace Inventory
} // namespace Ivex
