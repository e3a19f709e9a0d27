// The host monitor behind the real host and resource-pool listeners and
// connection, against the stand-in host agent: the host's properties reach
// the inventory's entry of the local host through the inventory's own rules.
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/hal/HalStandinFixture.h"

namespace {

using KelpdTest::Eventually;
using Lattix::Ref;

class HalHostMonitorStandinTest : public HalStandin::HalStandinTest {
protected:
   void SetUp() override
   {
      HalStandin::HalStandinTest::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
         return;
      }
      OvoTest::Inventory::StartInventoryProcess();
      clusterManager_ = new OvoTest::Inventory::FakeClusterManager;
      manager_ = new Ivex::Inventory::InventoryManagerImpl();
      Ivex::HalHostMonitor::SetInstance(&monitor_);
      Ivex::Cluster::SetClusterManager(clusterManager_);
      Ivex::Inventory::SetInventoryManager(manager_);
      manager_->updateQueue->Start(true);
   }

   void TearDown() override
   {
      HalStandin::HalStandinTest::TearDown();
      Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
   }

   // The inventory's local host, null while it has none.
   Ref<Ivex::Inventory::Host> LocalHost()
   {
      Ref<Ivex::Inventory::Host> host;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->LookupHost(manager_->GetLocalHostKey(), host);
      return host;
   }

   Ivex::HalHostMonitorImpl monitor_;
   Ref<OvoTest::Inventory::FakeClusterManager> clusterManager_;
   Ref<Ivex::Inventory::InventoryManagerImpl> manager_;
};

TEST_F(HalHostMonitorStandinTest, TheHostsPropertiesReachTheInventory)
{
   HalStandin::Standin& standin = Start({"--version", "7.0.3"});
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   ASSERT_TRUE(Eventually([&] {
      Ref<Ivex::Inventory::Host> host = LocalHost();
      return host && host->version == "7.0.3" && host->unreservedMem == 68719476736;
   })) << log.Text();
   EXPECT_TRUE(monitor_.IsVrekSupportedHost()) << "7.0.3";

   // A later change of the root pool arrives as its own record.
   ASSERT_EQ("ok", standin.Control("set " + OvoInvtHost::ReferenceOf(HalCnx::GetManagers().resourcePool.Get())->GetId() +
                                   " summary.runtime.memory.reservationUsedForVm 4096"));
   ASSERT_TRUE(Eventually([&] {
      Ref<Ivex::Inventory::Host> host = LocalHost();
      return host && host->reservedMem == 4096;
   })) << log.Text();
   EXPECT_TRUE(OvoInvtHost::IsConnected());
   EXPECT_EQ(std::string::npos, log.Text().find("Ignoring host change")) << "every value of its declared type";
}

} // namespace
