/*
 * Drives a placement manager through cluster role changes, VM additions, delays and cancellations,
 * and inventory notifications, then checks the outcome in posted events, log lines, the state dump
 * and the record repository. The first fixture sees the manager only from outside, through a
 * recording event sink, a test clock and the dump text; the second seeds and reads the repository
 * directly. The role is set before any record is added, because the manager refuses additions
 * unless it is master. Passes come either from the test clock or from an addition made on the
 * master, so the tests decide when each one runs.
 */
#include "agent/placement/PlacementManagerImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>


#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/placement/PlacementTestFixture.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementManagerImpl;
using Lattix::Ref;
namespace Notifications = Ivex::Notifications;

using OvoTest::AnswerAll;

namespace {

// Type ids the recording event sink is asked to count; a count covers one exact id, so the three
// stages of a failover are checked separately.
const char* const kInitiated = "com.quandrel.dw.HA.ClusterFailoverActionInitiatedEvent";
const char* const kInProgress = "com.quandrel.dw.HA.ClusterFailoverInProgressEvent";
const char* const kCompleted = "com.quandrel.dw.HA.ClusterFailoverActionCompletedEvent";

// FT secondaries: their restart does not depend on per-VM settings.
PlacementManagerImpl::VmTypes Secondaries(int first, int count)
{
   // The ids carry the index, so calls with separate ranges never overlap: Secondaries(100, 9)
   // gives vm-100 to vm-108 beside the vm-0 to vm-39 of Secondaries(0, 40).
   PlacementManagerImpl::VmTypes vms;
   for (int index = first; index < first + count; ++index) {
      // Type 1 is the one the dump prints as FtRestartSecondary.
      vms["vm-" + std::to_string(index)] = static_cast<Ivex::PlacementType>(1);
   }
   return vms;
}

// Runs the manager without inventory or cluster collaborators, for tests that need only roles,
// time, events and the dump. Tests look at records through Dump(), which writes nothing on a
// slave, so they return to master before they look.
class PlacementManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      // The sink goes in before the manager exists, so no event it posts can be missed.
      events->Install();
      // Installed first: the manager then starts no reservation manager of its own.
      Ivex::Dakt::SetDaktVmReservationManager(Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
      manager = new PlacementManagerImpl;
   }
   void TearDown() override
   {
      // These setters are global, so whatever stays installed would reach the next test. The
      // placement service is cleared although SetUp installs none, since the manager starts its
      // own. The manager itself is released later, with the fixture's members.
      events->Uninstall();
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
   }

   // Sends the role as a one-change notification through Handle. The tests rely on the role being
   // in force when this returns, as the next call is already judged by it.
   void BecomeState(int32_t state)
   {
      Ref<Notifications::Notification<Notifications::ClusterStateChange>> notification(
         new Notifications::Notification<Notifications::ClusterStateChange>(
            Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(state))));
      manager->Handle(notification.Get());
   }

   // Records that stay pending through the test: no request reaches the service.
   void Hold(const PlacementManagerImpl::VmTypes& vms)
   {
      // The delay is in seconds. The longest run of the clock in this fixture's tests is 59 + 1 +
      // 60 + 60 = 180 seconds, so a record due after 100000 never comes due.
      manager->AddDelayedVmsAt(vms, 100000, Ivex::Placement::NowMicros());
   }

   // Asks for the state dump with a notification and returns the text written while Handle ran. A
   // slave leaves it empty, so an id missing from the result proves something only on the master.
   std::string Dump()
   {
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      Ref<Notifications::DumpStateChange> change(new Notifications::DumpStateChange);
      change->writer = writer.Get();
      Ref<Notifications::Notification<Notifications::DumpStateChange>> notification(
         new Notifications::Notification<Notifications::DumpStateChange>(change));
      manager->Handle(notification.Get());
      return writer->GetString();
   }

   // Declared first and therefore destroyed last: the manager goes away while the clock it
   // scheduled its passes on still exists.
   OvoTest::TestClock clock;
   Ref<OvoTest::RecordingEventManager> events{new OvoTest::RecordingEventManager};
   Ref<PlacementManagerImpl> manager;
};

TEST_F(PlacementManagerTest, OnlyTheMasterPlacesAndPassesRepeatEveryPeriod)
{
   // A slave records nothing.
   BecomeState(Notifications::CLUSTER_SLAVE);
   // Both ways of adding are tried as a slave. The role then changes to master only so that the
   // dump can show whether either left a record.
   manager->AddVmsToPlace(Secondaries(0, 1));
   manager->AddDelayedVmsAt(Secondaries(1, 1), 0, Ivex::Placement::NowMicros());
   BecomeState(Notifications::CLUSTER_MASTER);
   EXPECT_EQ(std::string::npos, Dump().find("VmId = vm-"));

   // Becoming master starts no pass; delayed VMs wait for the periodic one.
   Hold(Secondaries(1, 1));
   EXPECT_EQ(0u, events->Count(kInitiated));
   // Two steps pin the period to exactly 60 seconds: nothing at 59, the first pass one second
   // later.
   clock.Advance(59 * kMicrosPerSecond);
   EXPECT_EQ(0u, events->Count(kInitiated));
   clock.Advance(1 * kMicrosPerSecond);
   EXPECT_EQ(1u, events->Count(kInitiated));

   // The next pass follows a period later; one that finds a slave ends the chain.
   manager->CancelPlacement({{"vm-1", static_cast<Ivex::PlacementType>(1)}});
   // The cancel left no records, so the pass at 120 seconds finds the failover over and posts its
   // completion.
   clock.Advance(60 * kMicrosPerSecond);
   EXPECT_EQ(1u, events->Count(kCompleted));
   BecomeState(Notifications::CLUSTER_SLAVE);
   // The pass due at 180 seconds was scheduled while the manager was master. It still runs, finds
   // a slave and schedules no successor, which leaves the clock with nothing pending.
   clock.Advance(60 * kMicrosPerSecond);
   EXPECT_TRUE(clock.PendingDueTimes().empty());
}

TEST_F(PlacementManagerTest, ProgressEventsFollowTheThreshold)
{
   struct Case {
      int added;
      size_t progressEvents;
   };
   // The cases sit on either side of the limit: after 40 pending VMs were reported, 48 post no
   // further progress event and 49 post one.
   const Case cases[] = {{8, 0}, {9, 1}};
   for (const Case& item : cases) {
      SCOPED_TRACE(item.added);
      // The last reported total lives in the manager, so each case needs a new one. With a shared
      // manager the second case would start from 48 records and a failover already under way.
      Ref<PlacementManagerImpl> fresh(new PlacementManagerImpl);
      manager = fresh;
      Ref<OvoTest::RecordingEventManager> recorder(new OvoTest::RecordingEventManager);
      // The member follows the new recorder, so the counts start at zero and TearDown uninstalls
      // the recorder installed last.
      events = recorder;
      events->Install();
      BecomeState(Notifications::CLUSTER_MASTER);

      Hold(Secondaries(0, 40));
      // An empty map adds no record but still runs a pass at once. The tests use this to step the
      // manager without moving the clock.
      manager->AddVmsToPlace({});
      ASSERT_EQ(1u, events->Count(kInitiated));
      // Events are read by position: the initiated event is posted first and the progress event
      // second. The null check after the cast ends the test before a wrong event type is
      // dereferenced.
      auto* initiated = dynamic_cast<Zeb::Event::EventEx*>(events->GetPosted()[0].event.Get());
      ASSERT_NE(nullptr, initiated);
      ASSERT_EQ(1, initiated->GetArguments()->GetLength());
      EXPECT_EQ("pendingVms", initiated->GetArguments()->GetAt(0)->GetKey());
      // The first pass of a failover reports and keeps 40 as the total.
      manager->AddVmsToPlace({});
      ASSERT_EQ(1u, events->Count(kInProgress));
      auto* progress = dynamic_cast<Zeb::Event::EventEx*>(events->GetPosted()[1].event.Get());
      ASSERT_NE(nullptr, progress);
      ASSERT_EQ(4, progress->GetArguments()->GetLength());
      // Keys and values are matched by index. All 40 VMs are held back by their delay, so they
      // count as to be placed and the other three numbers are 0.
      const char* const keys[] = {"numBeingPlaced", "numToBePlaced", "numAwaitingResource",
                                  "numAwaitingLodexVmChange"};
      const int32_t values[] = {0, 40, 0, 0};
      for (int32_t index = 0; index < 4; ++index) {
         EXPECT_EQ(keys[index], progress->GetArguments()->GetAt(index)->GetKey());
         auto* value = dynamic_cast<Plexo::Primitive<int32_t>*>(progress->GetArguments()->GetAt(index)->GetValue());
         ASSERT_NE(nullptr, value);
         EXPECT_EQ(values[index], value->GetValue());
      }
      Hold(Secondaries(100, item.added));
      manager->AddVmsToPlace({});
      // One progress event is already there from the first report, so the case with 9 added VMs
      // expects 1 + 1 = 2 and the case with 8 expects 1 + 0 = 1.
      EXPECT_EQ(1 + item.progressEvents, events->Count(kInProgress));
      // The next pass compares with the new total: no change, no event.
      manager->AddVmsToPlace({});
      EXPECT_EQ(1 + item.progressEvents, events->Count(kInProgress));
      // These events concern the cluster as a whole, so none of them may name a host.
      for (const auto& posted : events->GetPosted()) {
         EXPECT_FALSE(posted.event->IsSetHost()) << posted.typeId;
      }
   }
}

TEST_F(PlacementManagerTest, CompletionOnceAndReservationsNeverStartAFailover)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   // Types 3 and 4 are the reservations. They are pending like any held VM, yet a pass that finds
   // nothing else must not open a failover.
   PlacementManagerImpl::VmTypes reservations{{"r-1", static_cast<Ivex::PlacementType>(3)},
                                              {"r-2", static_cast<Ivex::PlacementType>(4)}};
   Hold(reservations);
   manager->AddVmsToPlace({});
   EXPECT_EQ(0u, events->Count(kInitiated));

   Hold(Secondaries(0, 2));
   manager->AddVmsToPlace({});
   EXPECT_EQ(1u, events->Count(kInitiated));
   // Cancels both secondaries, naming vm-1 under a second type as well. The two reservations stay
   // pending, so the completion below also shows that they do not keep a failover open.
   manager->CancelPlacement({{"vm-0", static_cast<Ivex::PlacementType>(1)},
                             {"vm-1", static_cast<Ivex::PlacementType>(0)},
                             {"vm-1", static_cast<Ivex::PlacementType>(1)}});
   // The first pass posts the completion; the second proves that it is not posted again while
   // nothing is pending.
   manager->AddVmsToPlace({});
   manager->AddVmsToPlace({});
   EXPECT_EQ(1u, events->Count(kCompleted));
}

TEST_F(PlacementManagerTest, StartupDropsRecordsSlaveKeepsThem)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   // The clock stands still in this test, so the 10-second delay never runs out and no pass can
   // take the record. Only the role changes can remove it.
   manager->AddDelayedVmsAt(Secondaries(0, 1), 10, Ivex::Placement::NowMicros());
   BecomeState(Notifications::CLUSTER_SLAVE);
   BecomeState(Notifications::CLUSTER_MASTER);
   // The space after the id ends the match, so a longer id such as vm-01 would not be taken for
   // vm-0.
   EXPECT_NE(std::string::npos, Dump().find("VmId = vm-0 "));
   BecomeState(Notifications::CLUSTER_STARTUP);
   BecomeState(Notifications::CLUSTER_MASTER);
   EXPECT_EQ(std::string::npos, Dump().find("VmId = vm-0 "));
}

TEST_F(PlacementManagerTest, DelayPastTheLargestTimeSaturates)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   // Only 5 seconds are left below the largest int64_t, so adding the 10-second delay would
   // overflow. The due time has to stop at the maximum instead of wrapping to a negative time,
   // which would make the VM due at once.
   const int64_t now = std::numeric_limits<int64_t>::max() - 5 * kMicrosPerSecond;
   PlacementManagerImpl::VmTypes vm{{"vm-0", static_cast<Ivex::PlacementType>(0)}};
   manager->AddDelayedVmsAt(vm, 10, now);
   // The dump counts the remaining delay from the clock's own time, not from the time passed in
   // above, so the expected value is the maximum less the clock's time, in whole seconds.
   const int64_t expected = (std::numeric_limits<int64_t>::max() - Ivex::Placement::NowMicros()) / kMicrosPerSecond;
   EXPECT_NE(std::string::npos, Dump().find("delaySecs = " + std::to_string(expected) + "\n"));
}


using Ivex::Placement::RecordRepository;

// Held as int32_t so that they compare directly with what StatusOf returns, which is -1 for a VM
// without a record.
constexpr int32_t kToBePlaced = RecordRepository::ToBePlaced;
constexpr int32_t kBeingPlaced = RecordRepository::BeingPlaced;
constexpr int32_t kAwaitingRrc = RecordRepository::AwaitingRrc;
constexpr int32_t kAwaitingLodex = RecordRepository::AwaitingLodexVmChg;

size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   // The search resumes one character after each hit, so overlapping matches count too: "aa"
   // occurs twice in "aaa".
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// The manager among its real collaborators (inventory, cluster manager,
// service, API object), records set through the repository.
class PlacementManagerRolesTest : public OvoTest::PlacementTestFixture {
protected:
   // "waiting" for resources, "lodex" for a Lodex change, "running" with an
   // execution sent to host-dead, "idle" to be placed later.
   void AddRecords()
   {
      WithRepository([](RecordRepository& repository) {
         // Starting from an empty repository lets the table tests call this once per case,
         // whatever the case before did to the records.
         repository.Clear();
         for (const char* vm : {"waiting", "lodex", "running", "idle"}) {
            repository.AddVm(0, vm);
         }
         // Due in 1000 seconds, so a pass leaves it alone and it stays ToBePlaced until a test
         // drops it or makes it due.
         repository.UpdateVm(0, "idle", kToBePlaced, Ivex::Placement::NowMicros() + 1000 * kMicrosPerSecond);
         repository.SetStatus("waiting", kAwaitingRrc);
         repository.SetStatus("lodex", kAwaitingLodex);
         // Adding the execution is what moves the VM to BeingPlaced, and the host can be set only
         // once there is a pending execution. A failed ASSERT here leaves just the lambda, not the
         // calling test.
         ASSERT_TRUE(repository.AddPendingExecution("running", "host-dead", "VmFailover"));
         ASSERT_TRUE(repository.SetExecutionHost("running", "host-dead"));
      });
   }

   std::vector<int32_t> Statuses()
   {
      // The order is fixed, and the expected vectors in the tests are read by position: waiting,
      // lodex, running, idle.
      return {StatusOf("waiting"), StatusOf("lodex"), StatusOf("running"), StatusOf("idle")};
   }

   // Puts all changes into one notification, so the manager handles the list as a whole, as
   // opposed to one call per change.
   template <class T>
   void Deliver(const std::vector<Ref<T>>& changes)
   {
      Ref<Notifications::Notification<T>> notification(
         new Notifications::Notification<T>(changes.begin(), changes.end()));
      manager->Handle(notification.Get());
   }
};

TEST_F(PlacementManagerRolesTest, CompatibilityChangeDropsListedVmsAndResetsThoseWithoutExecution)
{
   // A slave changes nothing.
   BecomeState(Notifications::CLUSTER_SLAVE);
   AddRecords();
   Deliver(std::vector<Ref<Notifications::CompatListChange>>{
      Ref<Notifications::CompatListChange>(new Notifications::CompatListChange({"idle"}))});
   EXPECT_EQ((std::vector<int32_t>{kAwaitingRrc, kAwaitingLodex, kBeingPlaced, kToBePlaced}), Statuses());

   BecomeState(Notifications::CLUSTER_MASTER);
   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::CapturedLog log;
   Deliver(std::vector<Ref<Notifications::CompatListChange>>{
      Ref<Notifications::CompatListChange>(new Notifications::CompatListChange({"idle", "unknown"}))});
   // idle is listed and loses its record, hence -1, while the id without a record has no effect.
   // waiting and lodex go back to ToBePlaced, and running keeps its state because its execution is
   // still pending.
   EXPECT_EQ((std::vector<int32_t>{kToBePlaced, kToBePlaced, kBeingPlaced, -1}), Statuses());
   EXPECT_EQ(1u, Occurrences(log.Text(), "Reset Vm waiting to ToBePlaced"));
   EXPECT_EQ(0u, Occurrences(log.Text(), "Reset Vm running to ToBePlaced"));
   // The total is 2 because the listed VM is dropped before the reset. In the other order idle
   // would be counted as well, giving 3 VMs without a pending execution.
   EXPECT_EQ(1u, Occurrences(log.Text(), "Reset 2 VMs to ToBePlaced state out of 2 VMs without pending execution"));
}

TEST_F(PlacementManagerRolesTest, DatastoreChangeResetsLodexWaitersForALodexDatastoreOfTheCluster)
{
   AddDatastore("/ulmo/volumes/local", Ivex::Inventory::DATASTORE_TYPE_LODEX, Ivex::Inventory::LODEX_LOCAL);
   AddDatastore("/ulmo/volumes/remote", Ivex::Inventory::DATASTORE_TYPE_LODEX, Ivex::Inventory::LODEX_REMOTE);
   struct Case {
      const char* name;
      bool vrek;
      // Has three states: not set, false and true. Only true asks for the reset.
      std::optional<bool> mark;
      const char* path;
      int32_t role;
      int32_t lodexStatus;
      // Null means that the case makes no claim about the log.
      const char* line;
   };
   // The first row meets every condition, and each later row changes one of them: the role, the
   // datastore path, the mark or the Vrek support. The role is the only one whose change still
   // resets the VM.
   const Case cases[] = {
      {"local Lodex datastore", true, true, "/ulmo/volumes/local", Notifications::CLUSTER_MASTER, kToBePlaced,
       "Reevaluated placement for 1 local Lodex VMs because of Lodex VM accessibility change"},
      {"also on a slave", true, true, "/ulmo/volumes/local", Notifications::CLUSTER_SLAVE, kToBePlaced,
       "Reevaluated placement for 1 local Lodex VMs"},
      {"remote Lodex datastore", true, true, "/ulmo/volumes/remote", Notifications::CLUSTER_MASTER, kAwaitingLodex,
       nullptr},
      {"unknown datastore", true, true, "/ulmo/volumes/gone", Notifications::CLUSTER_MASTER, kAwaitingLodex,
       "Could not find datastore for path /ulmo/volumes/gone in change. Skipping"},
      {"no mark", true, std::nullopt, "/ulmo/volumes/local", Notifications::CLUSTER_MASTER, kAwaitingLodex, nullptr},
      {"mark false", true, false, "/ulmo/volumes/local", Notifications::CLUSTER_MASTER, kAwaitingLodex, nullptr},
      {"no Vrek support", false, true, "/ulmo/volumes/local", Notifications::CLUSTER_MASTER, kAwaitingLodex,
       nullptr},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      BecomeState(item.role);
      hostLayer_.vrekSupported = item.vrek;
      // Restores the four starting statuses, since an earlier case may have reset the lodex
      // record.
      AddRecords();
      Ref<Notifications::DsStateChange> change(
         new Notifications::DsStateChange(item.path, Notifications::DsStateChange::AccessibilityUpdate, 4));
      change->recheckLodexProtection = item.mark;
      // Created after the setup, so lines logged by the role change or by filling the repository
      // are not counted.
      OvoTest::CapturedLog log;
      Deliver(std::vector<Ref<Notifications::DsStateChange>>{change});
      // Only the Lodex waiter may move. The VM waiting for resources and the running one keep
      // their state in every case.
      EXPECT_EQ((std::vector<int32_t>{kAwaitingRrc, item.lodexStatus, kBeingPlaced, kToBePlaced}), Statuses());
      if (item.line != nullptr) {
         EXPECT_EQ(1u, Occurrences(log.Text(), item.line)) << log.Text();
      }
   }
}

TEST_F(PlacementManagerRolesTest, HostChangesResetRecordsAfterCapacityAccessibilityOrDeath)
{
   // The manager's own host differs from host-dead, so the changes below are about another host.
   clusterManager_->SetHostId("host-own");
   struct Case {
      const char* name;
      int32_t role;
      // Sets just the fields the case is about on a new change; the rest keep the state the
      // constructor gave them.
      std::function<void(Notifications::HostStateChange&)> set;
      std::vector<int32_t> statuses;
      const char* line;
   };
   // Each kind of change frees its own group: capacity or switch information resets waiting, Lodex
   // accessibility resets lodex, and a dead host resets running. idle is ToBePlaced from the
   // start, so it looks the same in every row.
   const std::vector<Case> cases = {
      {"capacity increased", Notifications::CLUSTER_MASTER,
       [](Notifications::HostStateChange& change) { change.capacityIncreased = true; },
       {kToBePlaced, kAwaitingLodex, kBeingPlaced, kToBePlaced},
       "Reevaluated placement because of possible cluster capacity increase \n"},
      {"switch information", Notifications::CLUSTER_MASTER,
       [](Notifications::HostStateChange& change) { change.dvsSwitchInfoMap = Ivex::Inventory::Host::ProxySwitches(); },
       {kToBePlaced, kAwaitingLodex, kBeingPlaced, kToBePlaced}, nullptr},
      {"Lodex accessibility", Notifications::CLUSTER_MASTER,
       [](Notifications::HostStateChange& change) { change.lodexVmAccessibility = true; },
       {kAwaitingRrc, kToBePlaced, kBeingPlaced, kToBePlaced},
       "Reevaluated placement because of Lodex VM accessibility change"},
      {"Lodex accessibility false", Notifications::CLUSTER_MASTER,
       [](Notifications::HostStateChange& change) { change.lodexVmAccessibility = false; },
       {kAwaitingRrc, kAwaitingLodex, kBeingPlaced, kToBePlaced}, nullptr},
      {"host dead", Notifications::CLUSTER_MASTER,
       [](Notifications::HostStateChange& change) { change.state = Ivex::Inventory::SLAVE_DEAD; },
       {kAwaitingRrc, kAwaitingLodex, kToBePlaced, kToBePlaced},
       "Reevaluated placement because of 1 new failed hosts"},
      {"host live", Notifications::CLUSTER_MASTER,
       [](Notifications::HostStateChange& change) { change.state = Ivex::Inventory::SLAVE_LIVE; },
       {kAwaitingRrc, kAwaitingLodex, kBeingPlaced, kToBePlaced}, nullptr},
      {"slave", Notifications::CLUSTER_SLAVE,
       [](Notifications::HostStateChange& change) {
          // Sets two triggers that each reset a record on the master, so an unchanged result can
          // come only from the role.
          change.capacityIncreased = true;
          change.state = Ivex::Inventory::SLAVE_DEAD;
       },
       {kAwaitingRrc, kAwaitingLodex, kBeingPlaced, kToBePlaced}, nullptr},
   };
   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_INFO);
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      BecomeState(item.role);
      AddRecords();
      // The change names the host that the execution of running was sent to. A death of that host
      // is therefore what puts the VM back.
      Ref<Notifications::HostStateChange> change(new Notifications::HostStateChange("host-dead"));
      item.set(*change);
      OvoTest::CapturedLog log;
      Deliver(std::vector<Ref<Notifications::HostStateChange>>{change});
      EXPECT_EQ(item.statuses, Statuses());
      if (item.line != nullptr) {
         EXPECT_EQ(1u, Occurrences(log.Text(), item.line)) << log.Text();
      }
   }
   // A dead host's finished execution is a failed host of the VM.
   BecomeState(Notifications::CLUSTER_MASTER);
   AddRecords();
   manager->OnHostStateChanges({Ref<Notifications::HostStateChange>(
      new Notifications::HostStateChange("host-dead", Ivex::Inventory::SLAVE_DEAD))});
   // The host was recorded with the execution in AddRecords. When it dies the execution ends, but
   // the host stays in the history as one where the VM failed.
   WithRepository([](RecordRepository& repository) {
      RecordRepository::HostIdSet failed;
      repository.GetFailedHosts("running", 0, failed);
      EXPECT_EQ((RecordRepository::HostIdSet{"host-dead"}), failed);
   });
}

TEST_F(PlacementManagerRolesTest, ForwardingOperationsWorkOnTheRecords)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   AddRecords();
   PlacementManagerImpl::VmsBeingPlaced placed;
   manager->GetVmsBeingPlaced(placed);
   // Only running is being placed. Checking the size first matters because the lookups below would
   // insert an empty entry for a missing key.
   ASSERT_EQ(1u, placed.size());
   EXPECT_EQ("host-dead", placed["running"].first);
   EXPECT_EQ(0, static_cast<int32_t>(placed["running"].second));

   // Needs a pending execution to attach the host to, so it fails both for a VM without a record
   // and for idle, which has a record but no execution.
   EXPECT_TRUE(manager->SetVmExecutionHost("running", "host-other"));
   EXPECT_FALSE(manager->SetVmExecutionHost("unknown", "host-other"));
   EXPECT_FALSE(manager->SetVmExecutionHost("idle", "host-other"));

   // True requires a record with an empty history. False can therefore mean either an earlier
   // attempt or no record at all, as the third call shows.
   EXPECT_TRUE(manager->HasNoFailoverAttempts("idle"));
   EXPECT_FALSE(manager->HasNoFailoverAttempts("running"));
   EXPECT_FALSE(manager->HasNoFailoverAttempts("unknown"));
   EXPECT_TRUE(manager->ClearVmExecutionHistory("running"));
   EXPECT_TRUE(manager->HasNoFailoverAttempts("running"));
   EXPECT_FALSE(manager->ClearVmExecutionHistory("unknown"));
   // idle had no attempts so far. Without this execution the check after clearing all histories
   // would pass even if nothing were cleared.
   WithRepository([](RecordRepository& repository) {
      ASSERT_TRUE(repository.AddPendingExecution("idle", "host-a", "VmFailover"));
   });
   manager->ClearAllExecutionHistory();
   EXPECT_TRUE(manager->HasNoFailoverAttempts("idle"));

   // A request that ended: a failed one puts its VMs back, a completed one keeps them.
   WithRepository([](RecordRepository& repository) {
      Ref<Ivex::Placement::PlacementPolicySettings> settings(new Ivex::Placement::PlacementPolicySettings);
      repository.Clear();
      repository.AddVm(1, "first");
      Ref<Ivex::PlacementRequest> request;
      // A request takes the VMs that are to be placed at that moment. first goes alone into
      // request 0 and is being placed afterwards, so second, added later, goes alone into request
      // 1.
      ASSERT_TRUE(repository.BuildPlacementRequest(settings.Get(), request));
      repository.RegisterRequest(request, 0);
      repository.AddVm(1, "second");
      ASSERT_TRUE(repository.BuildPlacementRequest(settings.Get(), request));
      repository.RegisterRequest(request, 0);
   });
   manager->OnRequestEnded(0, true);
   manager->OnRequestEnded(1, false);
   // No request has id 5, so this call changes nothing; the other two calls have already removed
   // both request records.
   manager->OnRequestEnded(5, true);
   EXPECT_EQ(kToBePlaced, StatusOf("first"));
   EXPECT_EQ(kBeingPlaced, StatusOf("second"));
   EXPECT_EQ(0u, Ivex::Placement::PlacementManagerProbe::RequestRecordCount(*manager));

   // Made due at once.
   manager->AddDelayedVmsAt({{"later", static_cast<Ivex::PlacementType>(0)}}, 1000, Ivex::Placement::NowMicros());
   EXPECT_NE(std::string::npos, Dump().find("VmId = later \n\t\t Type = VmFailover, Status = ToBePlaced, numAtt = 0, delaySecs = 1000\n"));
   // Only the due time moves, from 1000 seconds ahead to 0. The status is still ToBePlaced, so the
   // call itself starts no placement, and the id without a record is skipped.
   manager->PlaceVmsNow({"later", "unknown"});
   EXPECT_NE(std::string::npos, Dump().find("VmId = later \n\t\t Type = VmFailover, Status = ToBePlaced, numAtt = 0, delaySecs = 0\n"));
   WithRepository([](RecordRepository& repository) { repository.Clear(); });

   // Both start with values that no call below should leave behind, so an output that was not
   // written fails the check.
   bool enabled = false;
   int32_t priority = -1;
   manager->GetRestartPriority(static_cast<Ivex::PlacementType>(1), "any", enabled, priority);
   EXPECT_TRUE(enabled);
   EXPECT_EQ(6, priority);
   manager->GetRestartPriority(static_cast<Ivex::PlacementType>(0), "any", enabled, priority);
   EXPECT_TRUE(enabled);
   EXPECT_EQ(3, priority);

   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   // Null until one is set; afterwards the getter returns the same object, not a copy, as the
   // pointers are compared.
   EXPECT_EQ(nullptr, manager->GetEngineConfig().Get());
   manager->SetEngineConfig(config);
   EXPECT_EQ(config.Get(), manager->GetEngineConfig().Get());
   EXPECT_NE(nullptr, manager->GetDataSource().Get());
}

TEST_F(PlacementManagerRolesTest, DumpIsWrittenOnTheMasterAndStartAndEndRequestStateDumps)
{
   BecomeState(Notifications::CLUSTER_SLAVE);
   WithRepository([](RecordRepository& repository) { repository.AddVm(1, "vm-1"); });
   // The record exists, so the empty text comes from the role alone.
   EXPECT_EQ("", Dump());

   BecomeState(Notifications::CLUSTER_MASTER);
   // Compares the whole text. The settings part is taken from the probe so that the test does not
   // repeat their values, and vm-1 shows no delaySecs because it was added without a due time.
   EXPECT_EQ("\nMODULE = PlacementManagerImpl\n" + Ivex::Placement::PlacementManagerProbe::DumpSettings(*manager) +
                "\n Record Repository \n"
                "\n Vms\n"
                "\t VmId = vm-1 \n"
                "\t\t Type = FtRestartSecondary, Status = ToBePlaced, numAtt = 0\n"
                "attemptCount = 0, firstAttemptTime = -1\n"
                "\n Requests\n",
             Dump());

   // Held back by its delay, the record keeps the failover going; dropped, it ends it.
   manager->AddDelayedVmsAt({{"vm-1", static_cast<Ivex::PlacementType>(1)}}, 1000, Ivex::Placement::NowMicros());
   // The first pass opens the failover and requests dump 1; the second finds it still open and
   // requests nothing more.
   manager->AddVmsToPlace({});
   manager->AddVmsToPlace({});
   EXPECT_EQ((std::vector<int32_t>{1}), ovoService->GetRequestedDumps());
   manager->CancelPlacement({{"vm-1", static_cast<Ivex::PlacementType>(1)}});
   // With the record gone, the first pass closes the failover and requests dump 2, and the second
   // again adds nothing.
   manager->AddVmsToPlace({});
   manager->AddVmsToPlace({});
   EXPECT_EQ((std::vector<int32_t>{1, 2}), ovoService->GetRequestedDumps());
   EXPECT_EQ(1u, events->Count(kInitiated));
   EXPECT_EQ(1u, events->Count(kCompleted));
}

TEST_F(PlacementManagerRolesTest, SlaveLogsNotAMasterAndChangesNothing)
{
   BecomeState(Notifications::CLUSTER_SLAVE);
   // Put straight into the repository, because the manager would refuse to add it as a slave. It
   // gives the cancel below something it must leave alone.
   WithRepository([](RecordRepository& repository) { repository.AddVm(1, "vm-1"); });
   struct Case {
      int32_t level;
      size_t lines;
   };
   // Each round makes the same four calls. Three of them report the missing role at warning level
   // and the fourth only at the finer level, so 3 and 4 lines are expected.
   for (const Case& item : {Case{Lattix::Service::LOG_WARNING, 3}, Case{Lattix::Service::LOG_TRIVIA, 4}}) {
      SCOPED_TRACE(item.level);
      OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), item.level);
      OvoTest::CapturedLog log;
      manager->AddVmsToPlace(Secondaries(5, 1));
      manager->AddDelayedVmsAt(Secondaries(6, 1), 0, Ivex::Placement::NowMicros());
      manager->CancelPlacement({{"vm-1", static_cast<Ivex::PlacementType>(1)}});
      manager->EvaluatePlacement(true);
      EXPECT_EQ(item.lines, Occurrences(log.Text(), "Not a OVO master")) << log.Text();
   }
   // The cancel was refused, so vm-1 is still there, and -1 shows that neither addition left a
   // record.
   EXPECT_EQ(kToBePlaced, StatusOf("vm-1"));
   EXPECT_EQ(-1, StatusOf("vm-5"));
   EXPECT_EQ(-1, StatusOf("vm-6"));
   // The slave's pass scheduled nothing.
   EXPECT_TRUE(clock_.PendingDueTimes().empty());
}

TEST_F(PlacementManagerRolesTest, FullPassResetsATimedOutVmThatNeverGotAnExecution)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   // Sent in a request that ended without an answer: being placed, no history.
   WithRepository([](RecordRepository& repository) {
      Ref<Ivex::Placement::PlacementPolicySettings> settings(new Ivex::Placement::PlacementPolicySettings);
      repository.AddVm(1, "orphan");
      Ref<Ivex::PlacementRequest> request;
      ASSERT_TRUE(repository.BuildPlacementRequest(settings.Get(), request));
      repository.RegisterRequest(request, 1);
      // Removing the request as not failed leaves the VM being placed, with no execution and no
      // request that could ever move it on. Only the time-out in a full pass can free it.
      ASSERT_TRUE(repository.RemoveRequest(request->GetRequestId(), false));
   });
   OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   // Passes at 60 … 480 s: not timed out yet.
   clock_.Advance(480 * kMicrosPerSecond);
   EXPECT_EQ(kBeingPlaced, StatusOf("orphan"));
   EXPECT_EQ(0u, Occurrences(log.Text(), "History for vm orphan is empty"));
   // Brings the clock to 540 seconds. The pass that runs then is the first to find the time-out
   // reached.
   clock_.Advance(60 * kMicrosPerSecond);
   EXPECT_EQ(1u, Occurrences(log.Text(), "History for vm orphan is empty and execution timeout is reached. "
                                         "Resetting the vm state to TO_BE_PLACED"));
   EXPECT_EQ(1u, Occurrences(log.Text(), "Placement of 1 vms timedout, reset."));
}

TEST_F(PlacementManagerRolesTest, AddingOnTheMasterEvaluatesAtOnceWithoutTimeoutResetOrReschedule)
{
   const std::string due = "/ulmo/volumes/ds1/due/due.cfg";
   AddLiveHost("host-a");
   AddPoweredOffVm(due);
   AddPoweredOffVm("stale");
   // Taken before the manager becomes master. The clock does not move in between, so pass times
   // can be written as start plus a multiple of 60 seconds.
   const int64_t start = Ivex::Placement::NowMicros();
   BecomeState(Notifications::CLUSTER_MASTER);
   WithRepository([](RecordRepository& repository) {
      repository.AddVm(0, "stale");
      ASSERT_TRUE(repository.AddPendingExecution("stale", "host-a", "VmFailover"));
   });
   // Full passes at 60 … 480 s find nothing timed out yet.
   clock_.Advance(500 * kMicrosPerSecond);
   ASSERT_EQ((std::vector<int64_t>{start + 540 * kMicrosPerSecond}), clock_.PendingDueTimes());

   // The management server is still heard: the remote engine takes the request.
   ovoService->SetHeartBeat();
   // Read before the VM is added. Read afterwards, it could already include the new request, and
   // the wait below would then look for one that never comes.
   const uint64_t version = ovoService->GetPlacementRequestVersion();
   manager->AddVmsToPlace({{due, static_cast<Ivex::PlacementType>(0)}});
   ASSERT_TRUE(ovoService->WaitForPlacementRequestVersion(version, 20000));
   Ref<Ivex::PlacementRequest> published = ovoService->GetVmPlacementRequest();
   ASSERT_EQ(1, published->GetEntries()->GetLength());
   EXPECT_EQ(due, published->GetEntries()->GetAt(0)->GetVmCfgPath());
   // Not full: the stale execution stays, and no further pass was scheduled
   // (the other due time is the remote engine's time-out, armed just after
   // the publication, so it is waited for).
   EXPECT_EQ(kBeingPlaced, StatusOf("stale"));
   // The time-out is armed by another thread, so the list is compared only once it holds two
   // entries. 515 is the 500 seconds already passed plus 15 for the time-out, and 540 is the
   // periodic pass from before.
   clock_.WaitForPending([](const std::vector<int64_t>& due) { return due.size() >= 2; });
   EXPECT_EQ((std::vector<int64_t>{start + 515 * kMicrosPerSecond, start + 540 * kMicrosPerSecond}),
             clock_.PendingDueTimes());

   // The server's answer reaches execution.
   ovoService->SetPlacementUpdate(AnswerAll(published).Get());
   // The answer is handled elsewhere, so the request has to be finished before its recommendation
   // and the host are checked.
   DrainRequests();
   ASSERT_EQ(1u, execution->recommendations.size());
   PlacementManagerImpl::VmsBeingPlaced placed;
   manager->GetVmsBeingPlaced(placed);
   EXPECT_EQ("host-a", placed[due].first);

   // The next full pass resets the stale execution and offers the VM again.
   const uint64_t answered = ovoService->GetPlacementRequestVersion();
   // Moves from 500 to 540 seconds, the moment of the next periodic pass, which is a full one and
   // so applies the execution time-out.
   clock_.Advance(40 * kMicrosPerSecond);
   ASSERT_TRUE(ovoService->WaitForPlacementRequestVersion(answered, 20000));
   // Only the stale VM is offered: the other one was sent to host-a at 500 seconds and is still
   // being placed.
   published = ovoService->GetVmPlacementRequest();
   ASSERT_EQ(1, published->GetEntries()->GetLength());
   EXPECT_EQ("stale", published->GetEntries()->GetAt(0)->GetVmCfgPath());
   // The timed-out execution is no longer pending but still counts as an attempt, so the count
   // stays 1 rather than going back to 0.
   WithRepository([](RecordRepository& repository) {
      EXPECT_FALSE(repository.HasPendingExecution("stale"));
      EXPECT_EQ(1, repository.GetAttemptCount("stale"));
   });
   // Answers the second request too, so that it is not still open when the fixture is taken down.
   ovoService->SetHeartBeat();
   ovoService->SetPlacementUpdate(AnswerAll(published).Get());
}

} // namespace
