#include "agent/placement/PlacementManagerImpl.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent/dakt/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/notifications/ClusterStateChange.h"
#include "agent/inventory/notifications/DumpStateChange.h"
#include "agent/inventory/notifications/Notification.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/execution/RecordingEventManager.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementManagerImpl;
using Lattix::Ref;
namespace Notifications = Ivex::Notifications;

namespace {

const char* const kInitiated = "com.quandrel.dw.HA.ClusterFailoverActionInitiatedEvent";
const char* const kInProgress = "com.quandrel.dw.HA.ClusterFailoverInProgressEvent";
const char* const kCompleted = "com.quandrel.dw.HA.ClusterFailoverActionCompletedEvent";

// FT secondaries: their restart does not depend on per-VM settings.
PlacementManagerImpl::VmTypes Secondaries(int first, int count)
{
   PlacementManagerImpl::VmTypes vms;
   for (int index = first; index < first + count; ++index) {
      vms["vm-" + std::to_string(index)] = static_cast<Ivex::PlacementType>(1);
   }
   return vms;
}

class PlacementManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      events->Install();
      // Installed first: the manager then starts no reservation manager of its own.
      Ivex::Dakt::SetDaktVmReservationManager(Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
      manager = new PlacementManagerImpl;
   }
   void TearDown() override
   {
      events->Uninstall();
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
   }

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
      manager->AddDelayedVmsAt(vms, 100000, Ivex::Placement::NowMicros());
   }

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

   OvoTest::TestClock clock;
   Ref<OvoTest::RecordingEventManager> events{new OvoTest::RecordingEventManager};
   Ref<PlacementManagerImpl> manager;
};

TEST_F(PlacementManagerTest, OnlyTheMasterPlacesAndPassesRepeatEveryPeriod)
{
   // A slave records nothing.
   BecomeState(Notifications::CLUSTER_SLAVE);
   manager->AddVmsToPlace(Secondaries(0, 1));
   manager->AddDelayedVmsAt(Secondaries(1, 1), 0, Ivex::Placement::NowMicros());
   BecomeState(Notifications::CLUSTER_MASTER);
   EXPECT_EQ(std::string::npos, Dump().find("VmId = vm-"));

   // Becoming master starts no pass; delayed VMs wait for the periodic one.
   Hold(Secondaries(1, 1));
   EXPECT_EQ(0u, events->Count(kInitiated));
   clock.Advance(59 * kMicrosPerSecond);
   EXPECT_EQ(0u, events->Count(kInitiated));
   clock.Advance(1 * kMicrosPerSecond);
   EXPECT_EQ(1u, events->Count(kInitiated));

   // The next pass follows a period later; one that finds a slave ends the chain.
   manager->CancelPlacement({{"vm-1", static_cast<Ivex::PlacementType>(1)}});
   clock.Advance(60 * kMicrosPerSecond);
   EXPECT_EQ(1u, events->Count(kCompleted));
   BecomeState(Notifications::CLUSTER_SLAVE);
   clock.Advance(60 * kMicrosPerSecond);
   EXPECT_TRUE(clock.PendingDueTimes().empty());
}

TEST_F(PlacementManagerTest, ProgressEventsFollowTheThreshold)
{
   struct Case {
      int added;
      size_t progressEvents;
   };
   const Case cases[] = {{8, 0}, {9, 1}};
   for (const Case& item : cases) {
      SCOPED_TRACE(item.added);
      Ref<PlacementManagerImpl> fresh(new PlacementManagerImpl);
      manager = fresh;
      Ref<OvoTest::RecordingEventManager> recorder(new OvoTest::RecordingEventManager);
      events = recorder;
      events->Install();
      BecomeState(Notifications::CLUSTER_MASTER);

      Hold(Secondaries(0, 40));
      manager->AddVmsToPlace({});
      ASSERT_EQ(1u, events->Count(kInitiated));
      auto* initiated = dynamic_cast<Zeb::Event::EventEx*>(events->GetPosted()[0].event.Get());
      ASSERT_NE(nullptr, initiated);
      ASSERT_EQ(1, initiated->GetArguments()->GetLength());
      EXPECT_EQ("pendingVms", initiated->GetArguments()->GetAt(0)->GetKey());
      // The first pass of a failover reports and keeps 40 as the total.
      manager->AddVmsToPlace({});
      ASSERT_EQ(1u, events->Count(kInProgress));
      Hold(Secondaries(100, item.added));
      manager->AddVmsToPlace({});
      EXPECT_EQ(1 + item.progressEvents, events->Count(kInProgress));
      // The next pass compares with the new total: no change, no event.
      manager->AddVmsToPlace({});
      EXPECT_EQ(1 + item.progressEvents, events->Count(kInProgress));
      for (const auto& posted : events->GetPosted()) {
         EXPECT_FALSE(posted.event->IsSetHost()) << posted.typeId;
      }
   }
}

TEST_F(PlacementManagerTest, CompletionOnceAndReservationsNeverStartAFailover)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   PlacementManagerImpl::VmTypes reservations{{"r-1", static_cast<Ivex::PlacementType>(3)},
                                              {"r-2", static_cast<Ivex::PlacementType>(4)}};
   Hold(reservations);
   manager->AddVmsToPlace({});
   EXPECT_EQ(0u, events->Count(kInitiated));

   Hold(Secondaries(0, 2));
   manager->AddVmsToPlace({});
   EXPECT_EQ(1u, events->Count(kInitiated));
   manager->CancelPlacement({{"vm-0", static_cast<Ivex::PlacementType>(1)},
                             {"vm-1", static_cast<Ivex::PlacementType>(0)},
                             {"vm-1", static_cast<Ivex::PlacementType>(1)}});
   manager->AddVmsToPlace({});
   manager->AddVmsToPlace({});
   EXPECT_EQ(1u, events->Count(kCompleted));
}

TEST_F(PlacementManagerTest, StartupDropsRecordsSlaveKeepsThem)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   manager->AddDelayedVmsAt(Secondaries(0, 1), 10, Ivex::Placement::NowMicros());
   BecomeState(Notifications::CLUSTER_SLAVE);
   BecomeState(Notifications::CLUSTER_MASTER);
   EXPECT_NE(std::string::npos, Dump().find("VmId = vm-0 "));
   BecomeState(Notifications::CLUSTER_STARTUP);
   BecomeState(Notifications::CLUSTER_MASTER);
   EXPECT_EQ(std::string::npos, Dump().find("VmId = vm-0 "));
}

TEST_F(PlacementManagerTest, DelayPastTheLargestTimeSaturates)
{
   BecomeState(Notifications::CLUSTER_MASTER);
   const int64_t now = std::numeric_limits<int64_t>::max() - 5 * kMicrosPerSecond;
   PlacementManagerImpl::VmTypes vm{{"vm-0", static_cast<Ivex::PlacementType>(0)}};
   manager->AddDelayedVmsAt(vm, 10, now);
   const int64_t expected = (std::numeric_limits<int64_t>::max() - Ivex::Placement::NowMicros()) / kMicrosPerSecond;
   EXPECT_NE(std::string::npos, Dump().find("delaySecs = " + std::to_string(expected) + "\n"));
}

} // namespace
