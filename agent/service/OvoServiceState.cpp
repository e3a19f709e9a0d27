// The state the management server reads from the service, kept current from
// the notification bus.
#include <algorithm>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/EventManager.h"
#include "agent/service/EventManagerImpl.h"
#include "agent/service/OvoServiceImpl.h"
#include "common/YoxEventTracker.h"
#include "common/YoxMutex.h"
#include "common/YoxQavHelpers.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/main/Panic.h"
#include "lattix/system/RWLockGuard.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"

using Ivex::Notifications::Notification;
using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Lattix::System::ReadLockGuard;
using Lattix::System::WriteLockGuard;

namespace Notifications = Ivex::Notifications;

namespace {

// Turns notifications from the bus into the slave, protection, datastore and event lists that the
// getters hand out. State is changed under the write lock, and the changed property path is
// recorded under that same lock; the getters build their answers under the read lock. The cluster
// state steers the rest: becoming master adds the listeners for hosts, VMs and datastores, and
// ceasing to be master drops them together with the data they fed. Events are kept in every role,
// in order of arrival, and cut from the oldest end to a limit that depends on the role.
std::string ThisHostId()
{
   std::string hostId;
   Ref<Ivex::Cluster::ClusterManager> cluster = Ivex::Cluster::GetClusterManager();
   // Without a cluster manager the id stays empty; the caller gets no other sign of it.
   if (cluster) {
      cluster->GetHostId(hostId);
   }
   return hostId;
}

// Works for the string sets of VM ids; the getters call it with the read lock held, since it walks
// the live set.
template <class Set>
Ref<Plexo::Array<std::string>> ToArray(const Set& values)
{
   Ref<Plexo::Array<std::string>> array(Plexo::Array<std::string>::Create());
   for (const std::string& value : values) {
      array->Append(value);
   }
   return array;
}

} // namespace

// Names one element of a keyed list: for "slave" and a host id it starts from the path "slave[]"
// and appends the id as key. Adds, assigns and removes of an element must all go through here, so
// that they name the same path.
std::string OvoServiceImpl::KeyedPath(const char* property, const std::string& key)
{
   Plexo::PropertyPath path(std::string(property) + "[]");
   Plexo::PropertyPath::AppendKey(path, key);
   return Plexo::PropertyPath::GetPropertyName(path);
}

// Events are addressed by their own numeric key, not by their position in the list, so trimming
// older events leaves the paths of the others as they were.
std::string OvoServiceImpl::EventPath(const Zeb::Event::Event* event)
{
   Plexo::PropertyPath path("event[]");
   Plexo::PropertyPath::AppendIndex(path, event->GetKey());
   return Plexo::PropertyPath::GetPropertyName(path);
}

// --- Properties ---

Ref<Plexo::DataArray<Ivex::SlaveInfo>> OvoServiceImpl::GetSlave()
{
   Ref<Plexo::DataArray<Ivex::SlaveInfo>> array(Plexo::DataArray<Ivex::SlaveInfo>::Create());
   ReadLockGuard hold(this);
   for (const auto& slave : slaves) {
      Ref<Ivex::SlaveInfo> info(Ivex::SlaveInfo::Create());
      info->SetKey(slave.first);
      info->SetState(slave.second);
      array->Append(info.Get());
   }
   return array;
}

std::string OvoServiceImpl::GetClusterState()
{
   ReadLockGuard hold(this);
   return clusterStateName;
}

Ref<Plexo::Array<std::string>> OvoServiceImpl::GetProtectedVm()
{
   ReadLockGuard hold(this);
   return ToArray(protectedVms);
}

Ref<Plexo::Array<std::string>> OvoServiceImpl::GetVmUnprotectRequest()
{
   ReadLockGuard hold(this);
   return ToArray(unprotectRequests);
}

Ref<Plexo::DataArray<Ivex::LockedDatastoreInfo>> OvoServiceImpl::GetLockedDatastore()
{
   Ref<Plexo::DataArray<Ivex::LockedDatastoreInfo>> array(Plexo::DataArray<Ivex::LockedDatastoreInfo>::Create());
   ReadLockGuard hold(this);
   for (const auto& datastore : lockedDatastores) {
      Ref<Ivex::LockedDatastoreInfo> info(Ivex::LockedDatastoreInfo::Create());
      info->SetKey(datastore.first);
      info->SetLockedByCurrentMaster(datastore.second);
      array->Append(info.Get());
   }
   return array;
}

// The order is that of the list, oldest first, because OnEvent appends at the back and TrimEvents
// takes from the front.
Ref<Plexo::DataArray<Zeb::Event::Event>> OvoServiceImpl::GetEvent()
{
   Ref<Plexo::DataArray<Zeb::Event::Event>> array(Plexo::DataArray<Zeb::Event::Event>::Create());
   ReadLockGuard hold(this);
   for (const Ref<Zeb::Event::Event>& event : events) {
      array->Append(event.Get());
   }
   return array;
}

// Builds a new request object under the read lock instead of handing out the stored one. The
// result is a null reference while nothing has been published; after Init there is at least the
// empty request with id -1.
Ref<Ivex::PlacementRequest> OvoServiceImpl::GetVmPlacementRequest()
{
   ReadLockGuard hold(this);
   if (!placementRequest) {
      return Ref<Ivex::PlacementRequest>();
   }
   Ref<Ivex::PlacementRequest> copy(Ivex::PlacementRequest::Create());
   copy->SetRequestId(placementRequest->GetRequestId());
   // Optional fields are copied only when set, so a field unset in the stored request is also
   // unset in the copy.
   if (placementRequest->IsSetEntries()) {
      copy->SetEntries(placementRequest->GetEntries());
   }
   if (placementRequest->IsSetVisibleHosts()) {
      // Clone returns the general Any type, hence the cast back to the array type of the field.
      Ref<Plexo::Any> hosts(placementRequest->GetVisibleHosts()->Clone());
      copy->SetVisibleHosts(static_cast<Plexo::Array<std::string>*>(hosts.Get()));
   }
   return copy;
}

// Keeps a reference to the caller's object, then raises the version and wakes the waiters. The two
// locks are taken one after the other, never nested. The request is stored before the version
// moves, so whoever sees the new number finds this request or a later one.
bool OvoServiceImpl::SetPlacementRequest(const Ref<Ivex::PlacementRequest>& request)
{
   {
      WriteLockGuard hold(this);
      placementRequest = request;
      RecordAssign("vmPlacementRequest");
   }
   {
      std::lock_guard<std::mutex> hold(recordLock);
      ++placementRequestVersion;
   }
   // Notified after recordLock is released, so a woken thread need not wait for this one to let go
   // of it.
   placementRequestPublished.notify_all();
   return true;
}

// --- Lifecycle ---

bool OvoServiceImpl::Init()
{
   {
      // The state is set before any listener is added, so the first ClusterStateChange is compared
      // with a defined value.
      WriteLockGuard hold(this);
      clusterState = Notifications::CLUSTER_UNINITIALIZED;
      clusterStateName = GetClusterStateName(clusterState);
   }
   // Read before the event listener is added, so the first OnEvent already trims to the configured
   // limits.
   ReadEventLimits();
   Notification<Notifications::ClusterStateChange>::AddListener(this);
   Notification<Notifications::DumpStateChange>::AddListener(this);
   Notification<Zeb::Event::Event>::AddListener(this);
   Notification<Notifications::ClusterConfigChange>::AddListener(this);
   dumpRequestPollIntervalSecs.store(
      Ivex::GetSettingInRange("ovo.dumpRequestPollInterval", 10, Ivex::kPositiveSetting));
   SetupDumpWriter();
   scheduledDump = new YoxScheduledSingleCallback([this]() { RunScheduledDump(); });
   Ref<Ivex::PlacementRequest> empty(Ivex::PlacementRequest::Create());
   // An id of -1 marks the request that stands in until a real one is published.
   empty->SetRequestId(-1);
   SetPlacementRequest(empty);
   scheduledDump->SetMinimumInterval(kDumpMinimumIntervalMicros);
   dumpMutex = new YoxMutex("OVODump", -10);
   dumpInProgress = false;
   return true;
}

// The limits are atomics, while the configuration helper writes through a plain int64_t reference,
// hence the local copies. Nothing is trimmed here: with 800 events stored and the master limit
// lowered from 1000 to 500, the list stays at 800 until the next event makes it 801 and TrimEvents
// removes 301.
void OvoServiceImpl::ReadEventLimits()
{
   int64_t master = maxMasterEvents.load();
   int64_t slave = maxSlaveEvents.load();
   Ivex::UpdateFromConfigUnscaled("ovo.event.maxMasterEvents", 1000, master);
   Ivex::UpdateFromConfigUnscaled("ovo.event.maxSlaveEvents", 600, slave);
   maxMasterEvents.store(master);
   maxSlaveEvents.store(slave);
}

// Adds and removes must pair up. OnClusterStateChange sees to that by returning early when the
// state is unchanged, so becoming master adds these listeners once and StopBeingMaster removes
// them once. The list must be the same in both halves.
void OvoServiceImpl::ListenWhileMaster(bool listen)
{
   if (listen) {
      Notification<Notifications::HostStateChange>::AddListener(this);
      Notification<Notifications::VmStateChange>::AddListener(this);
      Notification<Notifications::DsStateChange>::AddListener(this);
      Notification<Notifications::InitialProtectedList>::AddListener(this);
      return;
   }
   Notification<Notifications::HostStateChange>::RemoveListener(this);
   Notification<Notifications::VmStateChange>::RemoveListener(this);
   Notification<Notifications::DsStateChange>::RemoveListener(this);
   Notification<Notifications::InitialProtectedList>::RemoveListener(this);
}

// --- Cluster state ---

bool OvoServiceImpl::OnClusterStateChange(const Notification<Notifications::ClusterStateChange>* notification)
{
   const int32_t newState = notification->GetChange()->state;
   const std::string hostId = ThisHostId();
   EventList forNewMaster;
   {
      WriteLockGuard hold(this);
      // A repeated state must change nothing; for a master it would otherwise add the listeners a
      // second time.
      if (newState == clusterState) {
         return true;
      }
      const int32_t oldState = clusterState;
      const std::string oldName = clusterStateName;
      clusterState = newState;
      clusterStateName = GetClusterStateName(newState);
      RecordAssign("clusterState");
      Log(LOG_VERBOSE, "Cluster state changed: %1 -> %2", oldName, clusterStateName);
      if (oldState == Notifications::CLUSTER_MASTER) {
         StopBeingMaster(hostId);
      }
      if (newState == Notifications::CLUSTER_MASTER) {
         ListenWhileMaster(true);
      } else if (newState == Notifications::CLUSTER_SLAVE) {
         // Copies the list of references, so the events can be sent below without the lock and
         // stay alive even if they are trimmed meanwhile.
         forNewMaster = events;
      }
   }
   if (forNewMaster.empty()) {
      return true;
   }
   Ref<EventManager> installed = Ivex::FindEventManager();
   // Only this implementation has SendEventToMaster; with no manager or another kind installed,
   // the events just stay in the local list.
   auto* manager = dynamic_cast<EventManagerImpl*>(installed.Get());
   if (manager == nullptr) {
      return true;
   }
   for (const Ref<Zeb::Event::Event>& event : forNewMaster) {
      manager->SendEventToMaster(event.Get());
   }
   return true;
}

// With the write lock held: what only a master keeps goes.
void OvoServiceImpl::StopBeingMaster(const std::string& hostId)
{
   // Each list is recorded as one assignment of the whole property rather than a removal per
   // element, and an empty list records nothing.
   if (!slaves.empty()) {
      slaves.clear();
      RecordAssign("slave");
   }
   if (!protectedVms.empty()) {
      protectedVms.clear();
      RecordAssign("protectedVm");
   }
   if (!unprotectRequests.empty()) {
      unprotectRequests.clear();
      RecordAssign("vmUnprotectRequest");
   }
   if (!lockedDatastores.empty()) {
      lockedDatastores.clear();
      RecordAssign("lockedDatastore");
   }
   size_t removed = 0;
   for (auto position = events.begin(); position != events.end();) {
      Zeb::Event::Event* event = position->Get();
      // Every stored event is tagged; one that is not cannot be this host's.
      if (event->IsSetChangeTag() && Ivex::IsLocalEvent(event, hostId)) {
         ++position;
         continue;
      }
      // The path is built from the event, so it has to be recorded before erase drops the
      // reference.
      RecordRemove(EventPath(event));
      position = events.erase(position);
      ++removed;
   }
   if (removed > 0) {
      Log(LOG_VERBOSE, "Removed %1 non-local events", removed);
   }
   // Done after the non-local events are gone, so the slave limit counts only this host's own.
   // With 700 local events left and a limit of 600, the 100 oldest go.
   const size_t excess = TrimEvents(maxSlaveEvents.load());
   if (excess > 0) {
      Log(LOG_VERBOSE, "Removed %1 excess events", excess);
   }
   eventTracker->ClearHistory(std::string());
   ListenWhileMaster(false);
}

// Drops the oldest events until at most limit remain and returns how many went; the write lock
// must be held. A negative limit counts as 0 and empties the list.
size_t OvoServiceImpl::TrimEvents(int64_t limit)
{
   const size_t kept = static_cast<size_t>(std::max<int64_t>(limit, 0));
   size_t removed = 0;
   while (events.size() > kept) {
      RecordRemove(EventPath(events.front().Get()));
      events.pop_front();
      ++removed;
   }
   return removed;
}

// Events made before this host had an id get it, oldest first.
void OvoServiceImpl::CompleteEventTags(const std::string& hostId)
{
   WriteLockGuard hold(this);
   for (const Ref<Zeb::Event::Event>& event : events) {
      if (!event->IsSetChangeTag() || !Ivex::CompleteEventTag(hostId, event.Get())) {
         continue;
      }
      Log(LOG_VERBOSE, "Fixed event with tag %1", event->IsSetChangeTag() ? event->GetChangeTag() : "<unset>");
      RecordAssign(EventPath(event.Get()));
   }
}

// --- Slaves ---

bool OvoServiceImpl::OnHostStateChange(const Notification<Notifications::HostStateChange>* notification)
{
   WriteLockGuard hold(this);
   // Checked under the lock although the listener is removed on leaving the role: a notification
   // may have been waiting for the lock while OnClusterStateChange ran.
   if (clusterState != Notifications::CLUSTER_MASTER) {
      Log(LOG_WARNING, "Ignoring host state notification as am not master");
      return true;
   }
   for (const Ref<Notifications::HostStateChange>& change : notification->changes) {
      const std::string& hostId = change->hostId;
      if (change->removed) {
         auto found = slaves.find(hostId);
         if (found == slaves.end()) {
            Log(LOG_WARNING, "Could not find slave with hostId %1", hostId);
            continue;
         }
         slaves.erase(found);
         RecordRemove(KeyedPath("slave", hostId));
         eventTracker->ClearHistory(hostId);
         continue;
      }
      if (!change->state) {
         Log(LOG_TRIVIA, "HostStateChange has no relevant state for host %1. Ignoring change", hostId);
         continue;
      }
      const int32_t state = *change->state;
      // States are stored and compared by name, so two states with the same name count as no
      // change.
      const std::string name = Ivex::SlaveStateName(state);
      auto found = slaves.find(hostId);
      if (found != slaves.end() && found->second == name) {
         Log(LOG_TRIVIA, "Ignoring update for host %1 because state %2 has not changed", hostId, name);
         continue;
      }
      // Reached only when the stored name differs, so a host reported as partitioned again and
      // again asks for one dump, not one per report. The request is made with the write lock held.
      if (state == Ivex::Inventory::SLAVE_PARTITIONED) {
         RequestDump(DUMP_PARTITION);
      }
      // A host seen first is an add and a known one an assign: two reports with different states
      // give one add, then one assign.
      if (found == slaves.end()) {
         slaves[hostId] = name;
         RecordAdd(KeyedPath("slave", hostId));
      } else {
         found->second = name;
         RecordAssign(KeyedPath("slave", hostId));
      }
   }
   return true;
}

// --- Protection ---

bool OvoServiceImpl::OnVmStateChange(const Notification<Notifications::VmStateChange>* notification)
{
   WriteLockGuard hold(this);
   if (clusterState != Notifications::CLUSTER_MASTER) {
      Log(LOG_WARNING, "Ignoring vm state notification as am not master");
      return true;
   }
   for (const Ref<Notifications::VmStateChange>& change : notification->changes) {
      const std::string& vmId = change->id;
      // Both fields of a change are optional, and unset differs from false: unset leaves the list
      // alone, false removes the VM.
      if (change->unProtectReq) {
         if (*change->unProtectReq) {
            // Only a protected VM can have an unprotect request. This is tested before isProtected
            // is applied, so a change that sets both to true for an unknown VM protects it but
            // adds no request.
            if (protectedVms.count(vmId) != 0 && unprotectRequests.insert(vmId).second) {
               Log(LOG_VERBOSE, "Vm %1 added to unprotect request list", vmId);
               RecordAdd(KeyedPath("vmUnprotectRequest", vmId));
            }
         } else if (unprotectRequests.erase(vmId) != 0) {
            Log(LOG_VERBOSE, "Vm %1 removed from unprotect request list", vmId);
            RecordRemove(KeyedPath("vmUnprotectRequest", vmId));
         }
      }
      if (!change->isProtected) {
         Log(LOG_TRIVIA, "Protected not set for vm %1", vmId);
         continue;
      }
      if (*change->isProtected) {
         if (protectedVms.insert(vmId).second) {
            Log(LOG_TRIVIA, "Vm %1 added to protected list", vmId);
         } else {
            Log(LOG_TRIVIA, "Vm %1 is already in the protected list. Doing a _RecordRemove followed by _RecordAdd",
                vmId);
            // The set stays as it is, but the removal and the add that follows report the VM
            // afresh to whoever reads the records.
            RecordRemove(KeyedPath("protectedVm", vmId));
         }
         RecordAdd(KeyedPath("protectedVm", vmId));
         continue;
      }
      if (protectedVms.erase(vmId) != 0) {
         Log(LOG_TRIVIA, "Vm %1 removed from protected list", vmId);
         RecordRemove(KeyedPath("protectedVm", vmId));
      }
      // The request goes with the protection, which keeps the requests a subset of the protected
      // VMs.
      if (unprotectRequests.erase(vmId) != 0) {
         Log(LOG_VERBOSE, "Vm %1 removed from unprotect request list", vmId);
         RecordRemove(KeyedPath("vmUnprotectRequest", vmId));
      }
   }
   return true;
}

// --- Locked datastores ---

bool OvoServiceImpl::OnDsStateChange(const Notification<Notifications::DsStateChange>* notification)
{
   WriteLockGuard hold(this);
   if (clusterState != Notifications::CLUSTER_MASTER) {
      Log(LOG_WARNING, "Ignoring datastore state notification as am not master");
      return true;
   }
   for (const Ref<Notifications::DsStateChange>& change : notification->changes) {
      const std::string& path = change->path;
      switch (change->changeType) {
      case 0:
      case Notifications::DsStateChange::Unlocked:
      case Notifications::DsStateChange::LockedError:
         if (lockedDatastores.erase(path) != 0) {
            Log(LOG_VERBOSE, "Removed datastore %1 from locked list", path);
            RecordRemove(KeyedPath("lockedDatastore", path));
         }
         break;
      // The entry is made or turned to true by OnInitialProtectedList, so a datastore does not
      // show as locked before its VMs are known.
      case Notifications::DsStateChange::Locked:
         Log(LOG_VERBOSE, "Delaying reporting datastore %1 is locked until CM reports protected vms", path);
         break;
      case Notifications::DsStateChange::LockedRemotely: {
         auto found = lockedDatastores.find(path);
         if (found == lockedDatastores.end()) {
            Log(LOG_VERBOSE, "Added busy datastore %1 to locked list", path);
            lockedDatastores[path] = false;
            // A datastore already marked busy falls through both branches and records nothing.
            RecordAdd(KeyedPath("lockedDatastore", path));
         } else if (found->second) {
            Log(LOG_VERBOSE, "Datastore %1 went from locked to busy", path);
            found->second = false;
            RecordAssign(KeyedPath("lockedDatastore", path));
         }
         break;
      }
      default:
         break;
      }
   }
   return true;
}

// Completes a lock that OnDsStateChange left unreported: the datastore becomes true and its VMs
// join the protected list under one lock, so readers get both together.
bool OvoServiceImpl::OnInitialProtectedList(const Notification<Notifications::InitialProtectedList>* notification)
{
   const Notifications::InitialProtectedList* list = notification->GetChange();
   WriteLockGuard hold(this);
   if (clusterState != Notifications::CLUSTER_MASTER) {
      Log(LOG_WARNING, "Ignoring datastore state notification as am not master");
      return true;
   }
   const std::string& datastore = list->datastore;
   auto found = lockedDatastores.find(datastore);
   if (found == lockedDatastores.end()) {
      lockedDatastores[datastore] = true;
      Log(LOG_VERBOSE, "Added datastore %1 to locked list", datastore);
      RecordAdd(KeyedPath("lockedDatastore", datastore));
   } else if (!found->second) {
      found->second = true;
      Log(LOG_VERBOSE, "Datastore %1 changed from busy to locked", datastore);
      RecordAssign(KeyedPath("lockedDatastore", datastore));
   } else {
      // Only one lock can be taken on a datastore.
      Log(LOG_ERROR, "Datastore %1 already in locked map", datastore);
      LATTIX_NOT_REACHED();
   }
   for (const std::string& vmId : list->vms) {
      if (protectedVms.insert(vmId).second) {
         Log(LOG_VERBOSE, "Vm %1 added to protected list", vmId);
         RecordAdd(KeyedPath("protectedVm", vmId));
      } else {
         // A VM already protected keeps its single entry and records no second add.
         Log(LOG_ERROR, "Vm %1 already in protected list", vmId);
      }
   }
   return true;
}

// --- Events ---

bool OvoServiceImpl::OnEvent(const Notification<Zeb::Event::Event>* notification)
{
   Zeb::Event::Event* event = notification->GetChange();
   std::string description;
   Ivex::DescribeEvent(event, description);
   WriteLockGuard hold(this);
   const bool master = clusterState == Notifications::CLUSTER_MASTER;
   if (master && IsDuplicateEvent(event, description)) {
      return true;
   }
   Log(LOG_VERBOSE, "New event: %1", description);
   events.emplace_back(event);
   // Added before trimming, so a limit of 0 records an add and then a removal of the same event.
   RecordAdd(EventPath(event));
   RecordAssign("serverTime");
   const size_t removed = TrimEvents(master ? maxMasterEvents.load() : maxSlaveEvents.load());
   if (removed > 0) {
      Log(LOG_TRIVIA, "Deleted %1 events", removed);
   }
   return true;
}

// With the write lock held: the master drops an event it has seen before, an
// older one of its host and one whose tag does not read.
bool OvoServiceImpl::IsDuplicateEvent(Zeb::Event::Event* event, const std::string& description)
{
   std::string hostId;
   int32_t version = 0;
   int32_t key = 0;
   if (!YoxEventTracker::ParseChangeTag(event, hostId, version, key)) {
      Log(LOG_ERROR, "Error parsing event tags - the event will be ignored");
      return true;
   }
   int32_t trackedVersion = 0;
   int32_t trackedKey = 0;
   // A host not yet tracked has nothing to compare with: its first event is accepted and becomes
   // the starting position.
   if (!eventTracker->GetHostVersion(hostId, trackedVersion, trackedKey)) {
      eventTracker->SetHost(version, key, hostId);
      return false;
   }
   YoxEventTracker::PositionMap pending;
   YoxEventTracker::PositionMap latest;
   YoxEventTracker::HostSet confirmed;
   if (YoxEventTracker::ShouldIgnore(pending, latest, confirmed, trackedVersion, trackedKey, version, key, hostId)) {
      Log(LOG_TRIVIA, "Duplicate event: %1", description);
      return true;
   }
   // ShouldIgnore fills latest; operator[] would add a default entry if the host were not in it.
   eventTracker->UpdateHost(latest, latest[hostId], hostId);
   return false;
}

bool OvoServiceImpl::OnClusterConfigChange(const Notification<Notifications::ClusterConfigChange>*)
{
   ReadEventLimits();
   return true;
}
