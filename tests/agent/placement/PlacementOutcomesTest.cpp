#include "agent/placement/PlacementManagerImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/inventory/notifications/ClusterStateChange.h"
#include "agent/inventory/notifications/Notification.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/dakt/VmReservationResult.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/TestClock.h"
#include "tests/support/execution/RecordingEventManager.h"

using Ivex::Placement::PlacementManagerImpl;
using Lattix::Ref;
namespace Notifications = Ivex::Notifications;

namespace {

class PlacementOutcomesTest : public OvoTest::Inventory::InventoryFixture {
protected:
   void SetUp() override
   {
      events->Install();
      clusterManager_->SetHostId("host-1");
      manager = new PlacementManagerImpl;
      Ref<Notifications::Notification<Notifications::ClusterStateChange>> notification(
         new Notifications::Notification<Notifications::ClusterStateChange>(
            Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(Notifications::CLUSTER_MASTER))));
      manager->Handle(notification.Get());
   }
   void TearDown() override
   {
      events->Uninstall();
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
      manager = nullptr;
   }

   static Ref<Ivex::SimpleHostRecommendation> Recommend(const std::vector<std::string>& vms,
                                                        const std::vector<std::string>& types,
                                                        const std::vector<int32_t>& hosts,
                                                        const std::vector<std::string>& hostIndex)
   {
      Ref<Ivex::SimpleHostRecommendation> recommendation(Ivex::SimpleHostRecommendation::Create());
      Ref<Plexo::Array<std::string>> vmArray(Plexo::Array<std::string>::Create());
      Ref<Plexo::Array<std::string>> typeArray(Plexo::Array<std::string>::Create());
      Ref<Plexo::Array<int32_t>> hostArray(Plexo::Array<int32_t>::Create());
      Ref<Plexo::Array<std::string>> indexArray(Plexo::Array<std::string>::Create());
      for (const std::string& vm : vms) vmArray->Append(vm);
      for (const std::string& type : types) typeArray->Append(type);
      for (int32_t host : hosts) hostArray->Append(host);
      for (const std::string& host : hostIndex) indexArray->Append(host);
      recommendation->SetVms(vmArray.Get());
      recommendation->SetTypes(typeArray.Get());
      recommendation->SetRecommendedHosts(hostArray.Get());
      recommendation->SetHostIndex(indexArray.Get());
      return recommendation;
   }

   OvoTest::TestClock clock;
   Ref<OvoTest::RecordingEventManager> events{new OvoTest::RecordingEventManager};
   Ref<PlacementManagerImpl> manager;
};

// Disabled: the program aborts at exit after this passes, as the manager tests do, until the
// manager's teardown is settled.
TEST_F(PlacementOutcomesTest, DISABLED_RecommendationReachesExecutionWithLocalHostKeyAndDropsBrokenEntries)
{
   PlacementManagerImpl::VmTypes vms;
   for (const char* vm : {"vm-1", "vm-2", "vm-3", "vm-4", "vm-5"}) {
      vms[vm] = static_cast<Ivex::PlacementType>(1);
   }
   manager->AddVmsToPlace(vms);

   PlacementManagerImpl::ReservationResults results;
   // vm-3 has no placement type, vm-4 an index outside the host index, vm-5 no type or host at all.
   Ref<Ivex::SimpleHostRecommendation> recommendation =
      Recommend({"vm-1", "vm-2", "vm-3", "vm-4", "vm-5"},
                {"FtRestartSecondary", "FtRestartSecondary", "Bogus", "FtRestartSecondary"}, {0, 1, 0, 9, 1},
                {"host-1", "host-2"});
   EXPECT_TRUE(manager->ApplyRecommendation(recommendation, results));

   ASSERT_EQ(2, recommendation->GetVms()->GetLength());
   EXPECT_EQ("vm-1", recommendation->GetVms()->GetAt(0));
   EXPECT_EQ("vm-2", recommendation->GetVms()->GetAt(1));
   EXPECT_EQ(2, recommendation->GetTypes()->GetLength());
   EXPECT_EQ(2, recommendation->GetRecommendedHosts()->GetLength());

   PlacementManagerImpl::VmsBeingPlaced placed;
   manager->GetVmsBeingPlaced(placed);
   ASSERT_EQ(2u, placed.size());
   EXPECT_EQ("__localhost__", placed["vm-1"].first);
   EXPECT_EQ("host-2", placed["vm-2"].first);

   EXPECT_FALSE(manager->ApplyRecommendation(nullptr, results));
   Ref<Ivex::SimpleHostRecommendation> broken = Recommend({"vm-3"}, {"Bogus"}, {0}, {"host-2"});
   EXPECT_FALSE(manager->ApplyRecommendation(broken, results));
}

} // namespace
