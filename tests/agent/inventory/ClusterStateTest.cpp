/*
 * Queues cluster, slave, host, VM and snapshot changes on an inventory manager and checks what it
 * does with them. The tests write the starting state straight into the manager's maps under
 * inventoryLock, queue a change, call Drain, and only then compare. Results are read from the
 * maps, from dispatched notifications, from messages received by a test master, and from captured
 * log text. The event manager and the notification listeners write to one timeline, so the order
 * between different kinds of output can be checked. Most tests loop over a table of cases on a
 * single fixture, so a case must either rebuild what the previous one left or measure from a
 * baseline.
 */
#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterInventory.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmSnapshotRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/interfaces/EventManager.h"
#include "common/YoxQavHelpers.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/MasterPeerTestSupport.h"
#include "tests/agent/inventory/TimelineTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/HostListFile.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Notifications::ClusterStateChange;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::HostStateChange;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;
using OvoTest::Inventory::MasterPeer;
using OvoTest::Inventory::Timeline;
using OvoTest::Inventory::TimelineListener;
using OvoTest::Inventory::TypesOf;

// Key of the own host in the manager's maps. A change queued for the own cluster host id,
// "host-own" in these tests, is expected to arrive under this key.
const char kLocal[] = "__localhost__";
// The directory part matters: kVmA and kVmB lie under kDs1 and kVmC under kDs2. The health test
// relies on kDs1 being the home datastore of kVmA.
const std::string kVmA = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kVmB = "/ulmo/volumes/ds1/b/b.cfg";
const std::string kVmC = "/ulmo/volumes/ds2/c/c.cfg";
const std::string kDs1 = "/ulmo/volumes/ds1";
const std::string kDs2 = "/ulmo/volumes/ds2";

// Records the posted events on the timeline and keeps them.
class RecordingEventManager : public EventManager, public Lattix::ObjectImpl {
public:
   // Keeps a reference to the timeline, which must therefore outlive this object and must not be
   // replaced while events can still be posted.
   explicit RecordingEventManager(Timeline& timeline) : timeline_(timeline) {}
   void SetLocalHostId(const std::string&) override {}
   void LogEvent(Zeb::Event::Event*) override {}
   void PostEvent(Zeb::Event::Event* event) override
   {
      auto* posted = dynamic_cast<Zeb::Event::EventEx*>(event);
      // ASSERT returns from PostEvent on failure, so a posted event of another type fails the test
      // here and is not dereferenced below.
      ASSERT_NE(nullptr, posted);
      timeline_.Add("event " + posted->GetEventTypeId());
      // lock_ guards events_ only; the timeline entry above is added before it is taken.
      std::lock_guard<std::mutex> guard(lock_);
      // Stored as a Ref, so that a test can still inspect the event long after PostEvent has
      // returned.
      events_.emplace_back(posted);
   }
   std::vector<Ref<Zeb::Event::EventEx>> Events()
   {
      // Returns a copy made under the lock, so the caller can walk the list without holding lock_
      // while further events may come in.
      std::lock_guard<std::mutex> guard(lock_);
      return events_;
   }

private:
   Timeline& timeline_;
   std::mutex lock_;
   std::vector<Ref<Zeb::Event::EventEx>> events_;
};

// Keeps the dispatch order and any duplicates. Compare the result directly where the order is
// fixed, or pass it through Sorted where it is not.
std::vector<std::string> ChangeIds(const std::vector<Ref<VmStateChange>>& changes)
{
   std::vector<std::string> ids;
   for (const Ref<VmStateChange>& change : changes) {
      ids.push_back(change->id);
   }
   return ids;
}

// Turns ids into a set for comparisons that must not depend on order. Duplicates collapse: A, B, A
// compares equal to {A, B}, so a test that has to count needs a size check as well.
std::set<std::string> Sorted(const std::vector<std::string>& ids)
{
   return std::set<std::string>(ids.begin(), ids.end());
}

// Fixture with a started manager whose cluster, datastore, VM and host notifications and posted
// events all land on timeline_. The helpers take inventoryLock themselves, so call them without
// holding it.
class ClusterStateTest : public InventoryFixture {
protected:
   // The event manager and the four listeners are in place before Start, so anything published
   // from the start onwards is recorded. The start is checked with EXPECT because the ASSERT
   // macros return a value and cannot be used in a constructor.
   ClusterStateTest() : events_(new RecordingEventManager(timeline_))
   {
      Ivex::SetEventManager(events_.Get());
      Watch<ClusterStateChange>("cluster");
      Watch<DsStateChange>("ds");
      Watch<VmStateChange>("vm");
      Watch<HostStateChange>("host");
      EXPECT_TRUE(manager_->Start());
   }
   ~ClusterStateTest() override
   {
      // The order matters: queued work is drained while the listeners and the event manager are
      // still installed, then the listeners go, then the global event manager is reset. The
      // members are destroyed only after this body, so timeline_ and events_ still exist
      // throughout.
      Drain();
      for (const auto& remove : removers_) {
         remove();
      }
      Ivex::SetEventManager(nullptr);
   }

   // Puts an entry on the timeline for a dispatch of T and keeps the callable that undoes the
   // installation for the destructor. A plain dispatch reads as the label alone, such as
   // "cluster"; one with the complete state reads as "ds complete" or "vm complete".
   template <class T>
   void Watch(const std::string& label)
   {
      removers_.push_back(TimelineListener<T>::Install(timeline_, label));
   }

   // An existing host under the key is replaced by a new object, so a looping test gets default
   // values back in all fields but the state. The returned Ref is the object held in the map, and
   // fields set through it are seen by the manager.
   Ref<Host> AddHost(const std::string& key, int32_t state)
   {
      Ref<Host> host(new Host(key));
      host->state = state;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[key] = host;
      return host;
   }
   // A VM on the hosts; on the local host it is powered on there.
   Ref<Vm> AddLocalVm(const std::string& vmId, const std::vector<std::string>& hostKeys)
   {
      Ref<Vm> vm = AddVm(vmId, hostKeys);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // Set whatever hostKeys holds: a VM added only for host-b also gets these power states.
      vm->localPowerState = Ivex::Inventory::POWERED_ON;
      vm->powerState = Ivex::Inventory::POWERED_ON;
      vm->numCpu = 2;
      return vm;
   }
   // A datastore mounted and reachable on the hosts.
   Ref<Datastore> AddMountedDatastore(const std::string& id, const std::vector<std::string>& hostKeys)
   {
      Ref<Datastore> datastore = AddDatastore(id, Ivex::Inventory::DATASTORE_TYPE_NFS);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // The mount is recorded from both sides, in the datastore's host sets and in
      // datastoresByHost. Keep the two in step, because the tests on trimming and detaching check
      // both directions.
      for (const std::string& hostKey : hostKeys) {
         datastore->hosts.insert(hostKey);
         datastore->accessibleHosts.insert(hostKey);
         manager_->datastoresByHost[hostKey].insert(datastore);
      }
      return datastore;
   }

   // Copies the keys under the lock, so the comparison itself runs without it.
   std::set<std::string> HostKeys()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      std::set<std::string> keys;
      for (const auto& entry : manager_->hosts) {
         keys.insert(entry.first);
      }
      return keys;
   }
   std::set<std::string> VmIds()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      std::set<std::string> ids;
      for (const auto& entry : manager_->vms) {
         ids.insert(entry.first);
      }
      return ids;
   }

   // Lists the ids the host layer was asked to apply, in recorded order. An id appears even when
   // the layer answered false, meaning no effect, so this shows what was attempted and the
   // notifications show what was published.
   std::vector<std::string> AppliedIds(const std::string& kind)
   {
      std::vector<std::string> ids;
      for (const OvoTest::Inventory::AppliedChange& applied : hostLayer_.Applied()) {
         if (applied.kind == kind) {
            ids.push_back(applied.id);
         }
      }
      return ids;
   }

   // Declared before events_, which refers to it: members are destroyed in reverse order, so the
   // timeline goes after the fixture's Ref to the event manager.
   Timeline timeline_;
   Ref<RecordingEventManager> events_;
   // Several tests search the captured log for particular lines, so the inventory logger runs at
   // LOG_TRIVIA to let the detailed ones through.
   OvoTest::RaisedLogLevel trivia_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};

private:
   // One callable for each Watch call, run in the destructor.
   std::vector<std::function<void()>> removers_;
};

// A repeated role is no change at all: nothing is trimmed, nothing published.
TEST_F(ClusterStateTest, RepeatedClusterStateDoesNothing)
{
   // A host other than the own one and a VM on it give a wrongly handled repeat something to trim.
   // A real change to one of these three roles would drop host-b.
   AddHost("host-b", Ivex::Inventory::SLAVE_LIVE);
   AddLocalVm(kVmA, {kLocal, "host-b"});
   for (int32_t state : {Ivex::Notifications::CLUSTER_STARTUP, Ivex::Notifications::CLUSTER_SLAVE,
                         Ivex::Notifications::CLUSTER_ISOLATED_MASTER}) {
      // Written directly instead of through the queue, so that the change queued next carries the
      // role the manager already has.
      manager_->clusterState = state;
      manager_->QueueClusterChange(state);
      Drain();
      // The timeline is not reset between roles, so an entry caused by an earlier role would fail
      // the later checks too.
      EXPECT_TRUE(timeline_.Entries().empty()) << state;
      EXPECT_EQ((std::set<std::string>{kLocal, "host-b"}), HostKeys()) << state;
   }
}

// The complete state is published again, datastores before VMs, after the
// role change itself, only when the old role was Uninitialized or the new one
// Slave or Master.
TEST_F(ClusterStateTest, RoleChangeRepublishesCompleteStateFromUninitializedOrToSlaveOrMaster)
{
   using namespace Ivex::Notifications;
   struct Case {
      int32_t from;
      int32_t to;
      bool republished;
   };
   // Three conditions lead to republishing. Uninitialized to IsolatedMaster does so because of the
   // old role, and Startup to Master because of the new one. Startup to IsolatedMaster meets
   // neither condition and yields "cluster" alone.
   const Case cases[] = {
      {CLUSTER_UNINITIALIZED, CLUSTER_STARTUP, true}, {CLUSTER_STARTUP, CLUSTER_ISOLATED_MASTER, false},
      {CLUSTER_UNINITIALIZED, CLUSTER_ISOLATED_MASTER, true}, {CLUSTER_STARTUP, CLUSTER_MASTER, true},
      {CLUSTER_MASTER, CLUSTER_SLAVE, true}, {CLUSTER_SLAVE, CLUSTER_STARTUP, false},
      {CLUSTER_ISOLATED_MASTER, CLUSTER_MASTER, true},
   };
   // Both objects are on the local host, so they survive the trimming done by the non-master
   // roles, and the complete state stays at one datastore and one VM through the whole table.
   AddLocalVm(kVmA, {kLocal});
   AddMountedDatastore(kDs1, {kLocal});
   auto states = Listen<ClusterStateChange>();
   auto datastores = Listen<DsStateChange>();
   auto vms = Listen<VmStateChange>();
   // The three listeners stay installed across the cases and their dispatch lists keep growing.
   // This counter gives the expected total of role changes, and back() picks the newest dispatch.
   size_t changesSeen = 0;
   for (const Case& c : cases) {
      const std::string name = std::to_string(c.from) + " -> " + std::to_string(c.to);
      const size_t before = timeline_.Size();
      manager_->clusterState = c.from;
      manager_->QueueClusterChange(c.to);
      Drain();
      EXPECT_EQ(c.to, manager_->GetClusterState()) << name;
      std::vector<std::string> expected = {"cluster"};
      if (c.republished) {
         expected.push_back("ds complete");
         expected.push_back("vm complete");
      }
      EXPECT_EQ(expected, timeline_.EntriesAfter(before)) << name;
      // The increment sits inside the assertion and must run for all cases, republished or not,
      // since a role change is itself published once every time.
      ASSERT_EQ(++changesSeen, states->Dispatches().size()) << name;
      EXPECT_EQ(c.to, states->Dispatches().back().changes.at(0)->state) << name;
      if (!c.republished) {
         continue;
      }
      auto datastoreDispatch = datastores->Dispatches().back();
      ASSERT_EQ(1u, datastoreDispatch.changes.size()) << name;
      EXPECT_EQ(kDs1, datastoreDispatch.changes[0]->path) << name;
      // In a complete state a datastore is reported as Added, although it was in the inventory
      // before the role change.
      EXPECT_EQ(DsStateChange::Added, datastoreDispatch.changes[0]->changeType) << name;
      EXPECT_EQ(std::vector<std::string>{kVmA}, ChangeIds(vms->Dispatches().back().changes)) << name;
      EXPECT_TRUE(vms->Dispatches().back().isCompleteState) << name;
      // The listener must be called with no named mutex held; listener code that takes locks of
      // its own could otherwise deadlock with the publisher.
      EXPECT_FALSE(vms->Dispatches().back().heldNamedMutex) << name;
   }
}

// Every role but Master keeps only the own host, with the VMs and datastores
// that are on it, and no protection marks.
TEST_F(ClusterStateTest, AnyRoleButMasterKeepsOnlyTheLocalHostAndClearsProtection)
{
   using namespace Ivex::Notifications;
   for (int32_t state : {CLUSTER_STARTUP, CLUSTER_SLAVE, CLUSTER_ISOLATED_MASTER, CLUSTER_MASTER}) {
      const bool master = state == CLUSTER_MASTER;
      {
         // hosts is left alone here. The own host stays, and AddHost puts back the host-b that the
         // previous role trimmed.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.clear();
         manager_->vmsByHost.clear();
         manager_->datastores.clear();
         manager_->datastoresByMoId.clear();
         manager_->datastoresByHost.clear();
      }
      AddHost("host-b", Ivex::Inventory::SLAVE_LIVE);
      // The three VMs cover the three outcomes of trimming: kVmA is local only and stays, kVmB is
      // on host-b only and goes, and kVmC is on both and stays with its host-b part removed.
      std::vector<Ref<Vm>> vms = {AddLocalVm(kVmA, {kLocal}), AddLocalVm(kVmB, {"host-b"}),
                                  AddLocalVm(kVmC, {kLocal, "host-b"})};
      Ref<Datastore> shared = AddMountedDatastore(kDs1, {kLocal, "host-b"});
      Ref<Datastore> remote = AddMountedDatastore(kDs2, {"host-b"});
      {
         // The block releases inventoryLock before the change is queued and drained, as the
         // manager applies changes to these maps under the lock.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         for (const Ref<Vm>& vm : vms) {
            vm->actualProtected = true;
            vm->desiredProtected = true;
         }
         shared->masterOwned = true;
         remote->masterOwned = true;
      }
      // The starting role must differ from the queued one, because a repeated role does nothing.
      // Master is therefore entered from Startup and the others from Master.
      manager_->clusterState = master ? CLUSTER_STARTUP : CLUSTER_MASTER;
      manager_->QueueClusterChange(state);
      Drain();

      const std::string name = std::to_string(state);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // As Master nothing is trimmed: both hosts, three VMs and two datastores remain, along with
      // the protection and ownership marks.
      if (master) {
         EXPECT_EQ(2u, manager_->hosts.size()) << name;
         EXPECT_EQ(3u, manager_->vms.size()) << name;
         EXPECT_EQ(2u, manager_->datastores.size()) << name;
         EXPECT_TRUE(vms[2]->actualProtected && vms[2]->desiredProtected) << name;
         EXPECT_TRUE(shared->masterOwned) << name;
         continue;
      }
      EXPECT_EQ(1u, manager_->hosts.count(kLocal)) << name;
      EXPECT_EQ(1u, manager_->hosts.size()) << name;
      EXPECT_EQ(0u, manager_->vms.count(kVmB)) << name;
      // kVmC stays although kDs2, the datastore its path lies on, is dropped below. Whether a VM
      // is kept depends on its hosts, not on its datastore.
      ASSERT_EQ(1u, manager_->vms.count(kVmC)) << name;
      EXPECT_EQ((Vm::HostMoIds{{kLocal, "vm-3"}}), manager_->vms[kVmC]->hostMoIds) << name;
      // The index by host has to lose its host-b entry along with the VMs, or later lookups for
      // that host would find VMs that are no longer in the inventory.
      EXPECT_EQ(0u, manager_->vmsByHost.count("host-b")) << name;
      for (const auto& entry : manager_->vms) {
         EXPECT_FALSE(entry.second->actualProtected) << name << " " << entry.first;
         EXPECT_FALSE(entry.second->desiredProtected) << name << " " << entry.first;
      }
      EXPECT_EQ(0u, manager_->datastores.count(kDs2)) << name;
      ASSERT_EQ(1u, manager_->datastores.count(kDs1)) << name;
      // Looks at the object through the Ref taken before the change, so the manager has to trim
      // this datastore in place. Of its two hosts only the local one is left.
      EXPECT_EQ(std::unordered_set<std::string>{kLocal}, shared->hosts) << name;
      EXPECT_FALSE(shared->masterOwned) << name;
   }
}

// A new slave sends its whole state to the master over its master connection,
// datastores, then VMs, then its one host, publishes the role and then posts
// that it reached the master; the complete state is published after that.
TEST_F(ClusterStateTest, NewSlaveSendsItsStateToTheMasterAndPostsConnectedToMaster)
{
   struct Case {
      const char* name;
      // Empty: no master connection.
      std::string masterHostId;
      // Expected entries in order. The event stands between the role change and the complete
      // state, and is absent where no listed master can be named.
      std::vector<std::string> timeline;
      // Null where no log line is checked.
      const char* logLine;
   };
   // The second case separates two effects: a master missing from the host list still receives the
   // whole state, but no event is posted for it. Without a connection neither happens, yet the
   // role and the complete state are still published locally.
   const Case cases[] = {
      {"listed master",
       "host-master",
       {"cluster", "event com.quandrel.dw.HA.ConnectedToMaster", "ds complete", "vm complete"},
       nullptr},
      {"master not in the host list", "host-unlisted", {"cluster", "ds complete", "vm complete"},
       "Master host host-unlisted not in hostlist"},
      {"no master", "", {"cluster", "ds complete", "vm complete"}, "There is no master"},
   };
   // Only host-master gets host information. The name in the event, host-master.cluster.test,
   // belongs to this entry, and host-unlisted has none.
   clusterManager_->AddHostInfo("host-master", OvoTest::MakeHostInfo("host-master", "", {"127.0.0.2"}));
   AddLocalVm(kVmA, {kLocal});
   AddLocalVm(kVmB, {kLocal});
   AddMountedDatastore(kDs1, {kLocal});
   AddMountedDatastore(kDs2, {kLocal});
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      // Lives for one case only, so that the next case starts with a new peer and no unread
      // messages from this one.
      std::unique_ptr<MasterPeer> master;
      if (!c.masterHostId.empty()) {
         master.reset(new MasterPeer(c.masterHostId));
         ASSERT_TRUE(master->Connection()) << c.name;
         clusterManager_->SetMaster(master->Connection());
      } else {
         clusterManager_->SetMaster(Ref<Ivex::Cluster::MasterConnection>());
      }
      // Timeline and events accumulate over the cases, so both are measured from here.
      const size_t before = timeline_.Entries().size();
      const size_t eventsBefore = events_->Events().size();
      manager_->clusterState = Ivex::Notifications::CLUSTER_STARTUP;
      manager_->QueueClusterChange(Ivex::Notifications::CLUSTER_SLAVE);
      Drain();

      EXPECT_EQ(c.timeline, timeline_.EntriesAfter(before)) << c.name;
      if (c.logLine != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(c.logLine)) << c.name;
      }
      if (!master) {
         continue;
      }
      std::vector<OvoTest::StateChange::DecodedMessage> sent = master->ReadUntilMarker();
      // The type numbers show the sending order: 10 is a datastore change, 7 a VM change and 11 a
      // host change. Two datastores, two VMs and the own host give five messages.
      EXPECT_EQ((std::vector<int32_t>{10, 10, 7, 7, 11}), TypesOf(sent)) << c.name;
      ASSERT_EQ(5u, sent.size()) << c.name;
      std::vector<std::string> datastorePaths = {sent[0].record.Get("path"), sent[1].record.Get("path")};
      // The order within one kind is not fixed, so the two paths, and the two VM ids below, are
      // compared as sets.
      EXPECT_EQ((std::set<std::string>{kDs1, kDs2}), Sorted(datastorePaths)) << c.name;
      EXPECT_EQ("2", sent[0].record.Get("changeType")) << c.name;
      EXPECT_EQ((std::set<std::string>{kVmA, kVmB}), Sorted({sent[2].record.Get("id"), sent[3].record.Get("id")}))
         << c.name;
      // Checks that all five messages decoded completely; on failure the output names the field
      // that did not.
      for (const auto& message : sent) {
         EXPECT_TRUE(message.record.ok) << c.name << " " << message.type << " " << message.record.failedField;
      }
      EXPECT_EQ("0", sent[4].record.Get("removed")) << c.name;

      std::vector<Ref<Zeb::Event::EventEx>> posted = events_->Events();
      // The unlisted master ends here, after the same message checks as the listed one: only the
      // event depends on the host list.
      if (c.masterHostId != "host-master") {
         EXPECT_EQ(eventsBefore, posted.size()) << c.name;
         continue;
      }
      ASSERT_EQ(eventsBefore + 1, posted.size()) << c.name;
      const Zeb::Event::EventEx* event = posted.back().Get();
      EXPECT_EQ("com.quandrel.dw.HA.ConnectedToMaster", event->GetEventTypeId());
      EXPECT_EQ("info", event->GetSeverity());
      // The event concerns the host and not a VM, and it reports no fault, so both optional fields
      // must stay unset.
      EXPECT_FALSE(event->IsSetVm());
      EXPECT_FALSE(event->IsSetFault());
      ASSERT_NE(nullptr, event->GetArguments());
      ASSERT_EQ(1, event->GetArguments()->GetLength());
      const Plexo::KeyAnyValue* argument = event->GetArguments()->GetAt(0);
      EXPECT_EQ("masterHostName", argument->GetKey());
      // The argument value is of a general type. The cast checks that it holds a string before it
      // is compared.
      auto* value = dynamic_cast<const Plexo::Primitive<std::string>*>(argument->GetValue());
      ASSERT_NE(nullptr, value);
      EXPECT_EQ("host-master.cluster.test", value->GetValue());
   }
   // Leaves the cluster manager without a master connection, whichever case comes last in the
   // table.
   clusterManager_->SetMaster(Ref<Ivex::Cluster::MasterConnection>());
}

// A slave's new state: Live and Dead leave its VMs' power state unknown,
// OVOUnreachable detaches its datastores, and every state but Live clears
// the health of its VMs; the host change itself applies and is published.
TEST_F(ClusterStateTest, SlaveStateMarksItsVmsAndDatastores)
{
   using namespace Ivex::Inventory;
   struct Case {
      int32_t state;
      bool vmsUnknown;
      bool datastoresDetached;
      bool healthCleared;
   };
   // Reading down the columns: Live and Dead make the VMs unknown, only OVOUnreachable detaches
   // datastores, and only Live keeps the VMs' health.
   const Case cases[] = {
      {SLAVE_LIVE, true, false, false},         {SLAVE_OVO_UNREACHABLE, false, true, true},
      {SLAVE_DEAD, true, false, true},          {SLAVE_PARTITIONED, false, false, true},
      {SLAVE_ISOLATED, false, false, true},
   };
   for (const Case& c : cases) {
      const std::string name = Ivex::SlaveStateName(c.state);
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.clear();
         manager_->vmsByHost.clear();
         manager_->datastores.clear();
         manager_->datastoresByMoId.clear();
         manager_->datastoresByHost.clear();
      }
      // host-b starts as Live in all cases. The SLAVE_LIVE case therefore queues the state the
      // host already has and still expects the VMs to be marked and the host change to be
      // published.
      AddHost("host-b", SLAVE_LIVE);
      std::vector<Ref<Vm>> hostVms = {AddVm(kVmA, {"host-b"}), AddVm(kVmB, {"host-b"})};
      AddLocalVm(kVmC, {kLocal});
      // kDs1 is shared with the local host and kDs2 is on host-b alone. Detaching host-b takes the
      // hosts of kDs1 from two to one and removes kDs2, whose last host is gone.
      Ref<Datastore> shared = AddMountedDatastore(kDs1, {kLocal, "host-b"});
      AddMountedDatastore(kDs2, {"host-b"});
      // Installed anew for each case and uninstalled at its end, so the dispatch counts below
      // start from zero.
      auto vmDispatches = Listen<VmStateChange>();
      auto hostDispatches = Listen<HostStateChange>();
      manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
      manager_->QueueSlaveStateChange("host-b", c.state);
      Drain();

      auto vmNotifications = vmDispatches->Dispatches();
      if (c.vmsUnknown) {
         // Both VMs of host-b come in one dispatch, and the local kVmC must not be among them.
         ASSERT_EQ(1u, vmNotifications.size()) << name;
         EXPECT_EQ((std::set<std::string>{kVmA, kVmB}), Sorted(ChangeIds(vmNotifications[0].changes))) << name;
         for (const Ref<VmStateChange>& change : vmNotifications[0].changes) {
            EXPECT_EQ(POWER_STATE_UNKNOWN, change->pwrState) << name;
            EXPECT_EQ("host-b", change->host) << name;
         }
      } else {
         EXPECT_TRUE(vmNotifications.empty()) << name;
      }
      auto hostNotifications = hostDispatches->Dispatches();
      ASSERT_EQ(1u, hostNotifications.size()) << name;
      EXPECT_EQ("host-b", hostNotifications[0].changes.at(0)->hostId) << name;
      EXPECT_FALSE(hostNotifications[0].heldNamedMutex) << name;

      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      EXPECT_EQ(c.datastoresDetached ? 0u : 1u, manager_->datastores.count(kDs2)) << name;
      EXPECT_EQ(c.datastoresDetached ? 1u : 2u, shared->hosts.size()) << name;
      EXPECT_EQ(c.datastoresDetached ? 0u : 1u, manager_->datastoresByHost.count("host-b")) << name;
      for (const Ref<Vm>& vm : hostVms) {
         // The VMs start out healthy, so a case that does not clear health expects the flag to be
         // still set.
         EXPECT_EQ(!c.healthCleared, vm->componentHealth) << name << " " << vm->id;
      }
      // A VM on another host keeps its health whatever happens to host-b.
      EXPECT_TRUE(manager_->vms[kVmC]->componentHealth) << name;
      // Released early, so that the listeners are uninstalled without inventoryLock being held.
      hold.Release();
      vmDispatches->Uninstall();
      hostDispatches->Uninstall();
   }
   // Runs once after the loop and covers the records of all five cases: the host layer must be
   // called with the lock held.
   for (const OvoTest::Inventory::AppliedChange& applied : hostLayer_.Applied()) {
      EXPECT_TRUE(applied.lockHeld) << applied.kind << " " << applied.id;
   }
}

// A host that left: each of its VMs gets a removal for that host, published
// when it applied; the own cluster host id is taken as the local host key.
TEST_F(ClusterStateTest, RemovedHostRemovesItsVmsAndOwnHostIdIsTheLocalKey)
{
   AddHost("host-b", Ivex::Inventory::SLAVE_DEAD);
   AddVm(kVmA, {"host-b"});
   AddVm(kVmB, {"host-b"});
   // Lets every change take effect except the one for kVmB. Both removals reach the host layer,
   // but only the one for kVmA may be published.
   hostLayer_.answer = [](const std::string& kind, const std::string& id) { return kind != "vm" || id == kVmA; };
   auto vmDispatches = Listen<VmStateChange>();
   auto hostDispatches = Listen<HostStateChange>();
   // No state means that the host has left the cluster, as opposed to a host that is still a
   // member in a state such as Dead.
   manager_->QueueSlaveStateChange("host-b", std::nullopt);
   Drain();

   EXPECT_EQ((std::set<std::string>{kVmA, kVmB}), Sorted(AppliedIds("vm")));
   auto vmNotifications = vmDispatches->Dispatches();
   ASSERT_EQ(1u, vmNotifications.size());
   ASSERT_EQ(std::vector<std::string>{kVmA}, ChangeIds(vmNotifications[0].changes));
   EXPECT_EQ(1, vmNotifications[0].changes[0]->removed);
   EXPECT_EQ("host-b", vmNotifications[0].changes[0]->host);
   ASSERT_EQ(1u, hostDispatches->Dispatches().size());
   EXPECT_TRUE(hostDispatches->Dispatches()[0].changes.at(0)->removed);

   // A host without VMs adds no VM change.
   manager_->QueueSlaveStateChange("host-empty", std::nullopt);
   Drain();
   // Still the one dispatch from host-b, as the listener has stayed installed. Not even an empty
   // VM batch is published for a host without VMs.
   EXPECT_EQ(1u, vmDispatches->Dispatches().size());

   manager_->QueueHostChange(Ref<HostStateChange>(new HostStateChange("host-own", Ivex::Inventory::SLAVE_LIVE)));
   Drain();
   // The host id is replaced before the change is applied: the host layer and the published
   // notification both see the local key, not host-own.
   EXPECT_EQ(kLocal, AppliedIds("host").back());
   EXPECT_EQ(kLocal, hostDispatches->Dispatches().back().changes.at(0)->hostId);
}

// A slave sends every host change that applied to its master; a master sends
// none, nor does a slave for a change without effect.
TEST_F(ClusterStateTest, AppliedHostChangeGoesToTheMasterOnlyFromASlave)
{
   struct Case {
      const char* name;
      int32_t clusterState;
      bool applies;
      std::vector<int32_t> sent;
   };
   const Case cases[] = {
      {"slave", Ivex::Notifications::CLUSTER_SLAVE, true, {11}},
      {"slave, no effect", Ivex::Notifications::CLUSTER_SLAVE, false, {}},
      {"master", Ivex::Notifications::CLUSTER_MASTER, true, {}},
   };
   // One peer serves all cases. Reading up to the marker after each case empties the connection,
   // so a message belongs to the case that caused it.
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   clusterManager_->SetMaster(master.Connection());
   for (const Case& c : cases) {
      const bool applies = c.applies;
      // Captures a copy, because the function stays in hostLayer_ after this iteration has ended.
      hostLayer_.answer = [applies](const std::string&, const std::string&) { return applies; };
      manager_->clusterState = c.clusterState;
      Ref<HostStateChange> change(new HostStateChange("host-own"));
      // Gives the change a value that can be recognised in the message the master receives.
      change->kelpdHttpPort = 8080;
      manager_->QueueHostChange(change);
      Drain();
      std::vector<OvoTest::StateChange::DecodedMessage> sent = master.ReadUntilMarker();
      EXPECT_EQ(c.sent, TypesOf(sent)) << c.name;
      if (!sent.empty()) {
         EXPECT_EQ("8080", sent[0].record.Get("kelpdHttpPort")) << c.name;
      }
   }
   clusterManager_->SetMaster(Ref<Ivex::Cluster::MasterConnection>());
}

// A partitioned or isolated host's power-on list applies once per version:
// its role change when it differs, and the VM changes the list implies.
TEST_F(ClusterStateTest, PowerOnListAppliesOncePerVersion)
{
   using namespace Ivex::Inventory;
   struct Case {
      const char* name;
      std::string hostId;
      int64_t version;
      bool isolated;
      int32_t hostState;
      bool vmsApply;
      const char* logLine;
      // Empty where no host change may be published.
      std::optional<int32_t> publishedHostState;
      std::map<std::string, int32_t> publishedVms;
      uint64_t versionAfter;
   };
   // In the host's list but not in the inventory, so it has to show up as newly powered on.
   const std::string kVmZ = "/ulmo/volumes/ds1/z/z.cfg";
   // The applied version is 5. Versions 5 and 4 are skipped and 6 and 7 are processed; the skipped
   // version 4 also leaves the host state alone, although its isolated flag differs from it. The
   // last case shows that the version advances and the role change is published even when no VM
   // change takes effect.
   const Case cases[] = {
      {"own host", "host-own", 9, false, SLAVE_LIVE, true,
       "Process partition for master's host host-own. Skipping update", std::nullopt, {}, 5},
      {"unknown host", "host-x", 9, false, SLAVE_LIVE, true, "Host host-x should be in the inventory. Skipping update",
       std::nullopt, {}, 5},
      {"applied version", "host-b", 5, false, SLAVE_LIVE, true, "Version 5 has already been applied for host host-b",
       std::nullopt, {}, 5},
      {"older version", "host-b", 4, true, SLAVE_LIVE, true, "Version 4 has already been applied for host host-b",
       std::nullopt, {}, 5},
      {"partitioned host now isolated", "host-b", 6, true, SLAVE_PARTITIONED, true,
       "Processing version 6 for host host-b", SLAVE_ISOLATED, {{kVmZ, POWERED_ON}, {kVmB, POWER_STATE_UNKNOWN}}, 6},
      {"isolated host now partitioned", "host-b", 6, false, SLAVE_ISOLATED, true,
       "Processing version 6 for host host-b", SLAVE_PARTITIONED, {{kVmZ, POWERED_ON}, {kVmB, POWER_STATE_UNKNOWN}}, 6},
      {"still isolated", "host-b", 6, true, SLAVE_ISOLATED, true, "Processing version 6 for host host-b", std::nullopt,
       {{kVmZ, POWERED_ON}, {kVmB, POWER_STATE_UNKNOWN}}, 6},
      {"still partitioned", "host-b", 7, false, SLAVE_PARTITIONED, true, "Processing version 7 for host host-b",
       std::nullopt, {{kVmZ, POWERED_ON}, {kVmB, POWER_STATE_UNKNOWN}}, 7},
      {"no VM change applies", "host-b", 6, false, SLAVE_ISOLATED, false, "Processing version 6 for host host-b",
       SLAVE_PARTITIONED, {}, 6},
   };
   for (const Case& c : cases) {
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.clear();
         manager_->vmsByHost.clear();
      }
      // A new Host object in each case resets the applied version, which the previous case may
      // have raised to 6 or 7.
      Ref<Host> host = AddHost("host-b", c.hostState);
      host->powerOnListVersion = 5;
      Ref<Vm> listed = AddVm(kVmA, {"host-b"});
      Ref<Vm> missing = AddVm(kVmB, {"host-b"});
      // Both VMs count as running before the list arrives. kVmA is listed, so nothing changes for
      // it; kVmB is not, so its state becomes unknown.
      listed->powerState = POWERED_ON;
      missing->powerState = POWERED_ON;
      const bool vmsApply = c.vmsApply;
      // Only VM changes can be refused here; the host's role change takes effect in all cases.
      hostLayer_.answer = [vmsApply](const std::string& kind, const std::string&) { return kind != "vm" || vmsApply; };
      auto vmDispatches = Listen<VmStateChange>();
      auto hostDispatches = Listen<HostStateChange>();
      OvoTest::CapturedLog log;
      Ref<Ivex::Cluster::PartitionedHostStateChange> change(new Ivex::Cluster::PartitionedHostStateChange);
      change->hostId = c.hostId;
      change->listVersion = c.version;
      change->isolated = c.isolated;
      change->poweredOnVms = {kVmA, kVmZ};
      manager_->QueuePartitionedHostChange(change);
      Drain();

      EXPECT_NE(std::string::npos, log.Text().find(c.logLine)) << c.name;
      // For the own host and the unknown host this checks that host-b, which the list did not
      // name, keeps version 5.
      EXPECT_EQ(c.versionAfter, host->powerOnListVersion) << c.name;
      auto hostNotifications = hostDispatches->Dispatches();
      if (c.publishedHostState) {
         ASSERT_EQ(1u, hostNotifications.size()) << c.name;
         EXPECT_EQ("host-b", hostNotifications[0].changes.at(0)->hostId) << c.name;
         EXPECT_EQ(c.publishedHostState, hostNotifications[0].changes.at(0)->state) << c.name;
      } else {
         EXPECT_TRUE(hostNotifications.empty()) << c.name;
      }
      // Gathers the VM changes over all dispatches into one map, so the comparison does not depend
      // on their order.
      std::map<std::string, int32_t> publishedVms;
      for (const auto& dispatch : vmDispatches->Dispatches()) {
         for (const Ref<VmStateChange>& vmChange : dispatch.changes) {
            EXPECT_EQ("host-b", vmChange->host) << c.name;
            // A change without a power state becomes -1 and then fails the map comparison, instead
            // of reading an empty optional.
            publishedVms[vmChange->id] = vmChange->pwrState.value_or(-1);
         }
      }
      EXPECT_EQ(c.publishedVms, publishedVms) << c.name;
      // The changes a list implies go out as a single batch. None at all is also allowed, for
      // skipped lists.
      EXPECT_LE(vmDispatches->Dispatches().size(), 1u) << c.name;
      vmDispatches->Uninstall();
      hostDispatches->Uninstall();
   }
}

// Which changes of a VM batch are published: those that applied, unless a
// power-off file is being retried, and any carrying an unprotect request or
// the clearing of a suspend-to-memory host; the batch always publishes.
TEST_F(ClusterStateTest, VmBatchPublishesAppliedAndRequestCarryingChanges)
{
   using namespace Ivex::Inventory;
   struct Case {
      const char* name;
      bool applies;
      std::optional<int32_t> pwrState;
      bool unprotect;
      bool stmHost;
      bool retrying;
      bool published;
      bool stmCleared;
      const char* logLine;
   };
   // Publishing does not simply follow whether the change applied. An unprotect request is
   // published without effect, and so is a power-on that clears a preferred host. A pending
   // power-off file holds back even a change that applied. A power-off leaves the preferred host
   // in place and so gains nothing from it.
   const Case cases[] = {
      {"applied", true, POWERED_OFF, false, false, false, true, false, nullptr},
      {"no effect", false, POWERED_OFF, false, false, false, false, false, "Not notifying vm change for " },
      {"no effect, unprotect request", false, std::nullopt, true, false, false, true, false, nullptr},
      {"applied, power-off file retried", true, POWERED_OFF, false, false, true, false, false,
       "since PM needs to retry creating power-off file"},
      {"powered on with a preferred host", false, POWERED_ON, false, true, false, true, true, nullptr},
      {"powered on without a preferred host", false, POWERED_ON, false, false, false, false, false, nullptr},
      {"powered off with a preferred host", false, POWERED_OFF, false, true, false, false, false, nullptr},
   };
   AddHost("host-b", SLAVE_DEAD);
   Ref<Vm> vm = AddVm(kVmA, {"host-b"});
   manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
   for (const Case& c : cases) {
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         // The same VM serves all cases, so the preferred host and the retry set are put back
         // before each one.
         vm->stmVMFailoverPreferredHostId.reset();
         if (c.stmHost) {
            vm->stmVMFailoverPreferredHostId = "host-c";
            vm->stmStartTimeUSecs = 77;
         }
         manager_->retryCreatePowerOffVms.clear();
         if (c.retrying) {
            manager_->retryCreatePowerOffVms.insert(kVmA);
         }
      }
      // Captured by value, as the function outlives this iteration.
      const bool applies = c.applies;
      hostLayer_.answer = [applies](const std::string&, const std::string&) { return applies; };
      Ref<VmStateChange> change(new VmStateChange(kVmA, "host-b"));
      change->pwrState = c.pwrState;
      if (c.unprotect) {
         change->unProtectReq = true;
      }
      auto dispatches = Listen<VmStateChange>();
      OvoTest::CapturedLog log;
      manager_->QueueVmChanges({change});
      Drain();

      auto notifications = dispatches->Dispatches();
      // The dispatch count is 1 even when the change is held back; such a batch is published with
      // zero changes.
      ASSERT_EQ(1u, notifications.size()) << c.name;
      EXPECT_EQ(c.published ? 1u : 0u, notifications[0].changes.size()) << c.name;
      // The field is an optional inside an optional. An outer value with an empty inner one means
      // "clear this", while an empty outer one means "not part of the change". The manager writes
      // the clearing into the queued change itself, which is why the test's own object is checked.
      EXPECT_EQ(c.stmCleared, change->stmVMFailoverPreferredHostId == std::make_optional(std::optional<std::string>()))
         << c.name;
      EXPECT_EQ(c.stmCleared, change->stmStartTimeUSecs == std::make_optional(std::optional<int64_t>())) << c.name;
      if (c.logLine != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(c.logLine)) << c.name;
      }
      dispatches->Uninstall();
   }
}

// On a slave every published VM change goes to the master at once; a master
// sends none.
TEST_F(ClusterStateTest, SlaveSendsPublishedVmChangesToTheMaster)
{
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   clusterManager_->SetMaster(master.Connection());
   // Only the change for kVmA takes effect. kVmB is dropped, and kVmC goes out solely because of
   // its unprotect request.
   hostLayer_.answer = [](const std::string&, const std::string& id) { return id == kVmA; };
   for (int32_t state : {Ivex::Notifications::CLUSTER_SLAVE, Ivex::Notifications::CLUSTER_MASTER}) {
      manager_->clusterState = state;
      Ref<VmStateChange> unprotect(new VmStateChange(kVmC));
      unprotect->unProtectReq = true;
      manager_->QueueVmChanges(
         {Ref<VmStateChange>(new VmStateChange(kVmA)), Ref<VmStateChange>(new VmStateChange(kVmB)), unprotect});
      Drain();
      std::vector<OvoTest::StateChange::DecodedMessage> sent = master.ReadUntilMarker();
      if (state == Ivex::Notifications::CLUSTER_MASTER) {
         EXPECT_TRUE(sent.empty());
         continue;
      }
      ASSERT_EQ((std::vector<int32_t>{7, 7}), TypesOf(sent));
      // The two messages keep the order of the batch, with kVmB left out between them.
      EXPECT_EQ(kVmA, sent[0].record.Get("id"));
      EXPECT_EQ(kVmC, sent[1].record.Get("id"));
   }
   clusterManager_->SetMaster(Ref<Ivex::Cluster::MasterConnection>());
}

// A changed VM's health is its accessibility on the first of its hosts the
// inventory knows, when that host is live, and false otherwise.
TEST_F(ClusterStateTest, VmHealthFollowsItsHostAndHomeDatastore)
{
   using namespace Ivex::Inventory;
   struct Case {
      const char* name;
      int32_t hostState;
      bool homeReachable;
      bool health;
   };
   // Health needs both a live host and a reachable home datastore. The dead and the partitioned
   // host reach the datastore and still give false.
   const Case cases[] = {
      {"live host reaching the home datastore", SLAVE_LIVE, true, true},
      {"live host without the home datastore", SLAVE_LIVE, false, false},
      {"dead host", SLAVE_DEAD, true, false},
      {"partitioned host", SLAVE_PARTITIONED, true, false},
   };
   for (const Case& c : cases) {
      AddHost("host-b", c.hostState);
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->datastores.clear();
         manager_->datastoresByMoId.clear();
         manager_->datastoresByHost.clear();
      }
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.clear();
         manager_->vmsByHost.clear();
      }
      // In the unreachable case the datastore stays in the inventory but is mounted on the local
      // host only, so it is known and yet not accessible from host-b.
      const std::vector<std::string> reaching = c.homeReachable ? std::vector<std::string>{"host-b"}
                                                                : std::vector<std::string>{kLocal};
      AddMountedDatastore(kDs1, reaching);
      Ref<Vm> vm = AddVm(kVmA, {"host-b"});
      // Starts from the opposite of the expected value, so the check passes only if the flag was
      // really written.
      vm->componentHealth = !c.health;
      // Carries no new values: queuing a change for the VM is enough to have its health worked out
      // again.
      manager_->QueueVmChanges({Ref<VmStateChange>(new VmStateChange(kVmA, "host-b"))});
      Drain();
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      EXPECT_EQ(c.health, vm->componentHealth) << c.name;
   }
}

// The FT role a change carries puts the VM into the FT list or takes it out.
TEST_F(ClusterStateTest, ChangeTypeMaintainsTheFtVmList)
{
   using namespace Ivex::Inventory;
   struct Case {
      int32_t type;
      bool listedBefore;
      bool listedAfter;
   };
   // FT_UNKNOWN leaves the list as it was, both with and without the VM in it. Only NON_FT takes
   // the VM out.
   const Case cases[] = {
      {FT_PRIMARY, false, true}, {FT_SECONDARY, false, true}, {FT_UNKNOWN, false, false},
      {FT_UNKNOWN, true, true},  {NON_FT, true, false},
   };
   Ref<Vm> vm = AddVm(kVmA, {kLocal});
   vm->localPowerState = POWERED_OFF;
   for (const Case& c : cases) {
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->ftVms.clear();
         if (c.listedBefore) {
            manager_->ftVms[kVmA] = vm;
         }
      }
      Ref<VmStateChange> change(new VmStateChange(kVmA));
      change->type = c.type;
      manager_->QueueVmChanges({change});
      Drain();
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      EXPECT_EQ(c.listedAfter ? 1u : 0u, manager_->ftVms.count(kVmA)) << FtRoleName(c.type);
      if (c.listedAfter) {
         // The list must refer to the inventory's own VM object and not to a copy, or the two
         // would drift apart.
         EXPECT_EQ(vm.Get(), manager_->ftVms[kVmA].Get());
      }
   }
}

// A master hands a VM running on two hosts to duplicate remediation when the
// switch is on and its datastore's type is known.
TEST_F(ClusterStateTest, VmOnTwoHostsIsADuplicateCandidateOnlyOnAMaster)
{
   using namespace Ivex::Inventory;
   struct Case {
      const char* name;
      int32_t clusterState;
      bool detectionEnabled;
      int32_t datastoreType;
      bool candidate;
   };
   // The first case meets all conditions; each of the others breaks exactly one of them.
   const Case cases[] = {
      {"master", Ivex::Notifications::CLUSTER_MASTER, true, DATASTORE_TYPE_NFS, true},
      {"slave", Ivex::Notifications::CLUSTER_SLAVE, true, DATASTORE_TYPE_NFS, false},
      {"switched off", Ivex::Notifications::CLUSTER_MASTER, false, DATASTORE_TYPE_NFS, false},
      {"datastore of type other", Ivex::Notifications::CLUSTER_MASTER, true, DATASTORE_TYPE_OTHER, false},
   };
   AddHost("host-b", SLAVE_LIVE);
   AddHost("host-c", SLAVE_LIVE);
   AddVm(kVmA, {"host-b", "host-c"});
   for (const Case& c : cases) {
      Ref<Datastore> datastore = AddMountedDatastore(kDs1, {"host-b", "host-c"});
      // Overrides the NFS type the helper sets, so that the last case has a datastore whose type
      // does not qualify.
      datastore->datastoreType = c.datastoreType;
      manager_->dupVmDetectionEnabled = c.detectionEnabled;
      manager_->clusterState = c.clusterState;
      OvoTest::CapturedLog log;
      manager_->QueueVmChanges({Ref<VmStateChange>(new VmStateChange(kVmA, "host-b"))});
      Drain();
      // Remediation is observed through this log line alone, so a change to its wording has to be
      // made here too. The search stops before the list of hosts.
      const bool logged =
         log.Text().find("Adding duplicate VM for remediation; vm: " + kVmA + ", runningHosts: ") != std::string::npos;
      EXPECT_EQ(c.candidate, logged) << c.name;
   }
}

// A change that lowers a VM's NIC reservations makes a master tell placement
// that bandwidth came free, after the batch.
TEST_F(ClusterStateTest, LoweredNicReservationsPublishCapacityOnAMaster)
{
   // Reports a lowered reservation for kVmB only, so the change for kVmA alone must not announce
   // capacity.
   hostLayer_.lowersVnicReservation = [](const std::string& vmId) { return vmId == kVmB; };
   for (int32_t state : {Ivex::Notifications::CLUSTER_MASTER, Ivex::Notifications::CLUSTER_SLAVE}) {
      manager_->clusterState = state;
      auto hostDispatches = Listen<HostStateChange>();
      // Two batches are queued: the first contains kVmB and the second does not. A single host
      // notification shows that the announcement is made for the first batch only.
      manager_->QueueVmChanges(
         {Ref<VmStateChange>(new VmStateChange(kVmA)), Ref<VmStateChange>(new VmStateChange(kVmB))});
      manager_->QueueVmChanges({Ref<VmStateChange>(new VmStateChange(kVmA))});
      Drain();
      auto notifications = hostDispatches->Dispatches();
      if (state != Ivex::Notifications::CLUSTER_MASTER) {
         EXPECT_TRUE(notifications.empty());
         continue;
      }
      ASSERT_EQ(1u, notifications.size());
      // The announcement travels as a host change for the local host with capacityIncreased set,
      // although the change that caused it was a VM change.
      EXPECT_EQ(kLocal, notifications[0].changes.at(0)->hostId);
      EXPECT_TRUE(notifications[0].changes.at(0)->capacityIncreased);
      hostDispatches->Uninstall();
   }
}

// A snapshot request sends the VM's whole state, or a removal when the VM is
// not here, to the master and publishes it.
TEST_F(ClusterStateTest, VmSnapshotSendsTheWholeStateOrARemoval)
{
   using namespace Ivex::Inventory;
   struct Case {
      const char* name;
      std::string vmId;
      bool removed;
      bool poweredOnHere;
      const char* logLine;
   };
   // Two different ways of not being here: kAbsent is never added to the inventory, while kNowhere
   // is added without any host. Both lead to a removal, but with different log lines.
   const std::string kAbsent = "/ulmo/volumes/ds1/absent/absent.cfg";
   const std::string kNowhere = "/ulmo/volumes/ds1/nowhere/nowhere.cfg";
   const std::string kOff = "/ulmo/volumes/ds1/off/off.cfg";
   const std::string kRemote = "/ulmo/volumes/ds1/remote/remote.cfg";
   const Case cases[] = {
      {"powered on here", kVmA, false, true, "Construct VmStatechange with vm snapshot: "},
      {"powered off here", kOff, false, false, "Construct VmStatechange with vm snapshot: "},
      {"on another host", kRemote, false, false, "Construct VmStatechange with vm snapshot: "},
      {"absent", kAbsent, true, false, "doesn't exist in local inventory - sending removed notification"},
      {"on no host", kNowhere, true, false, "is not on any host in the cluster - sending removed notification"},
   };
   AddLocalVm(kVmA, {kLocal})->moId = "vm-42";
   // AddLocalVm powers the VM on, so this turns it off again on the local host.
   AddLocalVm(kOff, {kLocal})->localPowerState = POWERED_OFF;
   AddVm(kRemote, {"host-b"});
   AddVm(kNowhere, {});
   MasterPeer master;
   ASSERT_TRUE(master.Connection());
   clusterManager_->SetMaster(master.Connection());
   for (const Case& c : cases) {
      auto dispatches = Listen<VmStateChange>();
      OvoTest::CapturedLog log;
      manager_->QueueVmSnapshotRequest(
         Ref<Ivex::Notifications::VmSnapshotRequest>(new Ivex::Notifications::VmSnapshotRequest(c.vmId)));
      Drain();
      EXPECT_NE(std::string::npos, log.Text().find(c.logLine)) << c.name;
      ASSERT_EQ(1u, dispatches->Dispatches().size()) << c.name;
      ASSERT_EQ(1u, dispatches->Dispatches()[0].changes.size()) << c.name;
      const Ref<VmStateChange> change = dispatches->Dispatches()[0].changes[0];
      EXPECT_EQ(c.vmId, change->id) << c.name;
      // A snapshot of a present VM leaves the removed field unset instead of sending an explicit
      // zero.
      EXPECT_EQ(c.removed ? 1 : TRI_STATE_UNSET, change->removed) << c.name;
      EXPECT_EQ(c.poweredOnHere, change->pwrLocalHost) << c.name;
      std::vector<OvoTest::StateChange::DecodedMessage> sent = master.ReadUntilMarker();
      ASSERT_EQ(std::vector<int32_t>{7}, TypesOf(sent)) << c.name;
      EXPECT_EQ(c.vmId, sent[0].record.Get("id")) << c.name;
      // The decoder shows a field that the message does not carry as "<unset>", which matches the
      // TRI_STATE_UNSET check above.
      EXPECT_EQ(c.removed ? "1" : "<unset>", sent[0].record.Get("removed")) << c.name;
      if (!c.removed) {
         // The message to the master must carry the same power state as the published change,
         // since both come from one snapshot.
         EXPECT_EQ(std::to_string(change->pwrState.value_or(-1)), sent[0].record.Get("pwrState")) << c.name;
      }
      dispatches->Uninstall();
   }
   clusterManager_->SetMaster(Ref<Ivex::Cluster::MasterConnection>());
}

// Asks the manager directly, without a queued change or Drain. A single partitioned host among the
// others is enough, while dead and isolated hosts do not count.
TEST_F(ClusterStateTest, HasPartitionedHostWhenAnyHostIsPartitioned)
{
   using namespace Ivex::Inventory;
   struct Case {
      std::vector<int32_t> remoteStates;
      bool partitioned;
   };
   const Case cases[] = {
      {{}, false},
      {{SLAVE_LIVE, SLAVE_DEAD, SLAVE_ISOLATED}, false},
      {{SLAVE_LIVE, SLAVE_PARTITIONED}, true},
   };
   for (const Case& c : cases) {
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         for (auto entry = manager_->hosts.begin(); entry != manager_->hosts.end();) {
            // erase returns the iterator after the removed entry, which keeps the loop valid while
            // hosts are dropped. The local host stays in the map in all cases.
            entry = entry->first == kLocal ? std::next(entry) : manager_->hosts.erase(entry);
         }
      }
      for (size_t i = 0; i < c.remoteStates.size(); ++i) {
         AddHost("host-" + std::to_string(i), c.remoteStates[i]);
      }
      // The number of remote hosts, 0, 3 or 2, tells the cases apart in the failure output.
      EXPECT_EQ(c.partitioned, manager_->HasPartitionedHost()) << c.remoteStates.size();
   }
}

} // namespace
