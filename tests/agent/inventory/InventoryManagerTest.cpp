#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/inventory/operations/ZebOperationQueue.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/FreshProcess.h"

namespace {

using Ivex::Inventory::InventoryManagerImpl;
using Ivex::Notifications::VmAppStateChange;
using Ivex::Notifications::VmHeartbeatStateChange;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;

Ref<VmHeartbeatStateChange> Heartbeat(const std::string& vmId)
{
   return Ref<VmHeartbeatStateChange>(new VmHeartbeatStateChange(vmId));
}

Ref<VmAppStateChange> AppState(const std::string& vmId)
{
   return Ref<VmAppStateChange>(new VmAppStateChange(vmId, 1));
}

template <class T>
std::vector<std::string> VmIds(const std::vector<Ref<T>>& changes)
{
   std::vector<std::string> ids;
   for (const Ref<T>& change : changes) {
      ids.push_back(change->vmId);
   }
   return ids;
}

class InventoryManagerCoreTest : public InventoryFixture {};

TEST_F(InventoryManagerCoreTest, StartsWithItsOwnUnreachableHostAndNothingElse)
{
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   ASSERT_EQ(1u, manager_->hosts.count("__localhost__"));
   EXPECT_EQ(1u, manager_->hosts.size());
   EXPECT_EQ(Ivex::Inventory::SLAVE_OVO_UNREACHABLE, manager_->hosts["__localhost__"]->state);
   EXPECT_TRUE(manager_->vms.empty());
   EXPECT_TRUE(manager_->datastores.empty());
   hold.Release();

   EXPECT_EQ("__localhost__", manager_->GetLocalHostKey());
   EXPECT_EQ(Ivex::Notifications::CLUSTER_UNINITIALIZED, manager_->GetClusterState());
   EXPECT_FALSE(manager_->updateQueue->IsStarted());
   EXPECT_EQ("InventoryLock", manager_->inventoryLock->GetName());
   EXPECT_EQ(7, manager_->inventoryLock->GetRank());
   EXPECT_EQ("DisabledDsLock", manager_->disabledDsLock->GetName());
   EXPECT_EQ(2, manager_->disabledDsLock->GetRank());
   EXPECT_TRUE(manager_->GetStatsProvider());
   EXPECT_TRUE(manager_->GetOperationQueue());
   EXPECT_EQ(static_cast<Ivex::Inventory::InventoryOperationProvider*>(manager_.Get()),
             manager_->GetOperationProvider().Get());
   EXPECT_EQ(manager_.Get(), Ivex::Inventory::GetInventoryManagerImpl().Get());
}

// Heartbeat and application batches queued before Start wait; once it
// runs they apply in queue order, one at a time on one worker, each under the
// inventory lock, and every listener runs after the lock is gone.
TEST_F(InventoryManagerCoreTest, ChangesQueuedBeforeStartApplyAfterItInOrderOnOneWorker)
{
   auto heartbeats = Listen<VmHeartbeatStateChange>();
   auto appStates = Listen<VmAppStateChange>();
   manager_->QueueVmHeartbeatChanges({Heartbeat("/ulmo/volumes/ds1/a/a.cfg"), Heartbeat("/ulmo/volumes/ds1/b/b.cfg")});
   manager_->QueueVmAppStateChanges({AppState("/ulmo/volumes/ds1/c/c.cfg")});
   manager_->QueueVmHeartbeatChanges({Heartbeat("/ulmo/volumes/ds1/d/d.cfg")});
   EXPECT_EQ(3, manager_->updateQueue->GetQueueSize());
   EXPECT_TRUE(hostLayer_.Applied().empty());

   ASSERT_TRUE(manager_->Start());
   Drain();

   std::vector<OvoTest::Inventory::AppliedChange> applied = hostLayer_.Applied();
   ASSERT_EQ(4u, applied.size());
   const std::vector<std::string> order = {"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/b/b.cfg",
                                           "/ulmo/volumes/ds1/c/c.cfg", "/ulmo/volumes/ds1/d/d.cfg"};
   for (size_t i = 0; i < applied.size(); ++i) {
      EXPECT_EQ(order[i], applied[i].id);
      EXPECT_TRUE(applied[i].lockHeld) << applied[i].id;
      EXPECT_EQ(applied[0].thread, applied[i].thread) << applied[i].id;
   }
   EXPECT_NE(std::this_thread::get_id(), applied[0].thread);

   auto heartbeatDispatches = heartbeats->Dispatches();
   ASSERT_EQ(2u, heartbeatDispatches.size());
   EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2), VmIds(heartbeatDispatches[0].changes));
   EXPECT_EQ(std::vector<std::string>{order[3]}, VmIds(heartbeatDispatches[1].changes));
   auto appDispatches = appStates->Dispatches();
   ASSERT_EQ(1u, appDispatches.size());
   EXPECT_EQ(std::vector<std::string>{order[2]}, VmIds(appDispatches[0].changes));
   for (const auto& dispatch : heartbeatDispatches) {
      EXPECT_FALSE(dispatch.heldNamedMutex);
   }
   EXPECT_FALSE(appDispatches[0].heldNamedMutex);
}

// A batch publishes only the changes whose apply had an effect, in batch
// order, whatever the role; a batch without effect publishes nothing. Only a
// slave sends, each applied change at once (one master look-up per record).
TEST_F(InventoryManagerCoreTest, OnlyAppliedHeartbeatAndApplicationChangesArePublished)
{
   struct Case {
      const char* name;
      int32_t clusterState;
      std::set<std::string> applying;
      std::vector<std::string> published;
      int32_t sent;
   };
   const std::string a = "/ulmo/volumes/ds1/a/a.cfg";
   const std::string b = "/ulmo/volumes/ds1/b/b.cfg";
   const std::string c = "/ulmo/volumes/ds1/c/c.cfg";
   const Case cases[] = {
      {"slave, nothing applies", Ivex::Notifications::CLUSTER_SLAVE, {}, {}, 0},
      {"slave, one applies", Ivex::Notifications::CLUSTER_SLAVE, {b}, {b}, 2},
      {"master, nothing applies", Ivex::Notifications::CLUSTER_MASTER, {}, {}, 0},
      {"master, two apply", Ivex::Notifications::CLUSTER_MASTER, {a, c}, {a, c}, 0},
      {"startup, one applies", Ivex::Notifications::CLUSTER_STARTUP, {b}, {b}, 0},
   };
   ASSERT_TRUE(manager_->Start());
   for (const Case& testCase : cases) {
      auto heartbeats = Listen<VmHeartbeatStateChange>();
      auto appStates = Listen<VmAppStateChange>();
      manager_->clusterState = testCase.clusterState;
      std::set<std::string> applying = testCase.applying;
      hostLayer_.answer = [applying](const std::string&, const std::string& id) { return applying.count(id) != 0; };
      int32_t requestsBefore = clusterManager_->MasterRequests();
      manager_->QueueVmHeartbeatChanges({Heartbeat(a), Heartbeat(b), Heartbeat(c)});
      manager_->QueueVmAppStateChanges({AppState(a), AppState(b), AppState(c)});
      Drain();

      EXPECT_EQ(testCase.sent, clusterManager_->MasterRequests() - requestsBefore) << testCase.name;
      auto heartbeatDispatches = heartbeats->Dispatches();
      auto appDispatches = appStates->Dispatches();
      if (testCase.published.empty()) {
         EXPECT_TRUE(heartbeatDispatches.empty()) << testCase.name;
         EXPECT_TRUE(appDispatches.empty()) << testCase.name;
      } else {
         ASSERT_EQ(1u, heartbeatDispatches.size()) << testCase.name;
         ASSERT_EQ(1u, appDispatches.size()) << testCase.name;
         EXPECT_EQ(testCase.published, VmIds(heartbeatDispatches[0].changes)) << testCase.name;
         EXPECT_EQ(testCase.published, VmIds(appDispatches[0].changes)) << testCase.name;
      }
      heartbeats->Uninstall();
      appStates->Uninstall();
   }
}

// Start does not wait for the host agent: it registers the connect-state
// callback, starts connecting and reports success; a state the connection
// reports later becomes an item on the update queue.
TEST_F(InventoryManagerCoreTest, StartSucceedsWithTheHostAgentDown)
{
   EXPECT_TRUE(manager_->Start());
   EXPECT_TRUE(manager_->updateQueue->IsStarted());
   EXPECT_EQ(1, hostLayer_.connectAttempts.load());
   EXPECT_TRUE(hostLayer_.HasConnectStateCallback());
   EXPECT_TRUE(manager_->backupCallback);

   // The callback reaches the process-wide manager: one not started keeps
   // the item where the test can count it.
   Ref<InventoryManagerImpl> waiting(new InventoryManagerImpl());
   Ivex::Inventory::SetInventoryManager(waiting);
   hostLayer_.ReportConnectState(OvoInvtHost::Connected);
   EXPECT_EQ(1, waiting->updateQueue->GetQueueSize());
   Ivex::Inventory::SetInventoryManager(manager_);
}

TEST_F(InventoryManagerCoreTest, BackupDelayOutsideItsRangeFallsBackToThirty)
{
   struct Case {
      const char* setting;
      int64_t expected;
   };
   const Case cases[] = {
      {"", 30}, {"<backupStateDelay>0</backupStateDelay>", 30}, {"<backupStateDelay>-5</backupStateDelay>", 30},
      {"<backupStateDelay>1</backupStateDelay>", 1}, {"<backupStateDelay>45</backupStateDelay>", 45},
      {"<backupStateDelay>2147483647</backupStateDelay>", 2147483647},
      {"<backupStateDelay>9223372036854775807</backupStateDelay>", 30},
   };
   for (const Case& testCase : cases) {
      OvoTest::CommonTestApp::Get().Rewrite(std::string("<ovo>") + testCase.setting + "</ovo>");
      Ref<InventoryManagerImpl> manager(new InventoryManagerImpl());
      Ivex::Inventory::SetInventoryManager(manager);
      ASSERT_TRUE(manager->Start());
      EXPECT_EQ(testCase.expected, manager->backupStateDelaySecs) << testCase.setting;
      // The other settings Start reads keep their defaults.
      EXPECT_FALSE(manager->logVmStateChange);
      EXPECT_EQ(100, manager->parentRPMemoryLimit);
      EXPECT_TRUE(manager->dupVmDetectionEnabled);
   }
   OvoTest::CommonTestApp::Get().Rewrite("");
   Ivex::Inventory::SetInventoryManager(manager_);
}

TEST_F(InventoryManagerCoreTest, StartReadsItsSwitches)
{
   OvoTest::CommonTestApp::Get().Rewrite(
      "<ovo><LogVmStateChange>true</LogVmStateChange><parentRPMemoryLimit>250</parentRPMemoryLimit>"
      "<enableDupVmDetection>false</enableDupVmDetection></ovo>");
   ASSERT_TRUE(manager_->Start());
   OvoTest::CommonTestApp::Get().Rewrite("");
   EXPECT_TRUE(manager_->logVmStateChange);
   EXPECT_EQ(250, manager_->parentRPMemoryLimit);
   EXPECT_FALSE(manager_->dupVmDetectionEnabled);
}

TEST_F(InventoryManagerCoreTest, GetInventoryManagerImplNarrowsTheProcessWideReference)
{
   Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
   EXPECT_FALSE(Ivex::Inventory::GetInventoryManagerImpl());
   Ivex::Inventory::SetInventoryManager(manager_);
   EXPECT_EQ(manager_.Get(), Ivex::Inventory::GetInventoryManagerImpl().Get());
}

// The module's initialisation replaces the process-wide manager with a new
// one that listens to dumps and configurations, and creates the host
// connection's lock. The simulator it makes is made once per process, so the
// case runs in a process of its own.
void InstallsAListeningManagerAndTheConnectLock()
{
   OvoTest::Inventory::StartInventoryProcess();
   using Ivex::Notifications::ClusterConfigChange;
   using Ivex::Notifications::DumpStateChange;
   using Ivex::Notifications::Notification;
   Ref<InventoryManagerImpl> earlier(new InventoryManagerImpl());
   Ivex::Inventory::SetInventoryManager(earlier);
   size_t dumpListeners = Notification<DumpStateChange>::GetListenerCount();
   size_t configListeners = Notification<ClusterConfigChange>::GetListenerCount();

   ASSERT_TRUE(Ivex::Inventory::InventoryManager::Init());

   Ref<InventoryManagerImpl> manager = Ivex::Inventory::GetInventoryManagerImpl();
   ASSERT_TRUE(manager);
   EXPECT_NE(earlier.Get(), manager.Get());
   EXPECT_EQ(dumpListeners + 1, Notification<DumpStateChange>::GetListenerCount());
   // The simulator listens to configurations as well.
   EXPECT_EQ(configListeners + 2, Notification<ClusterConfigChange>::GetListenerCount());
   EXPECT_FALSE(Notification<DumpStateChange>::AddListener(manager.Get()));
   EXPECT_FALSE(Notification<ClusterConfigChange>::AddListener(manager.Get()));
   ASSERT_NE(nullptr, OvoInvtHost::GetConnectLock());
   EXPECT_EQ("OvoInvtHost::connectLock", OvoInvtHost::GetConnectLock()->GetName());
   EXPECT_EQ(9, OvoInvtHost::GetConnectLock()->GetRank());
   EXPECT_FALSE(manager->updateQueue->IsStarted());
}

TEST(InventoryModuleInit, InstallsAListeningManagerAndTheConnectLock)
{
   OVO_IN_FRESH_PROCESS(InstallsAListeningManagerAndTheConnectLock);
}

using InventoryManagerCoreDeathTest = InventoryManagerCoreTest;

TEST_F(InventoryManagerCoreDeathTest, QueueingNullRecordsIsFatal)
{
   INVENTORY_EXPECT_PANIC(manager_->QueueVmHeartbeatChanges({Ref<VmHeartbeatStateChange>()}), "ASSERT");
   INVENTORY_EXPECT_PANIC(manager_->QueueHostChange(Ref<Ivex::Notifications::HostStateChange>()), "ASSERT");
}

TEST_F(InventoryManagerCoreDeathTest, ASlaveStateOfTheOwnHostIsFatal)
{
   clusterManager_->SetHostId("host-7");
   INVENTORY_EXPECT_PANIC(manager_->QueueSlaveStateChange("host-7", Ivex::Inventory::SLAVE_DEAD), "ASSERT");
   INVENTORY_EXPECT_PANIC(manager_->QueueSlaveStateChange("host-7", std::nullopt), "ASSERT");
}

TEST_F(InventoryManagerCoreTest, ASlaveStateBecomesAHostChange)
{
   auto hostChanges = Listen<Ivex::Notifications::HostStateChange>();
   ASSERT_TRUE(manager_->Start());
   manager_->QueueSlaveStateChange("host-2", Ivex::Inventory::SLAVE_DEAD);
   manager_->QueueSlaveStateChange("host-3", std::nullopt);
   Drain();

   std::vector<Ref<Ivex::Notifications::HostStateChange>> published;
   for (const auto& dispatch : hostChanges->Dispatches()) {
      published.insert(published.end(), dispatch.changes.begin(), dispatch.changes.end());
   }
   ASSERT_EQ(2u, published.size());
   EXPECT_EQ("host-2", published[0]->hostId);
   EXPECT_EQ(std::optional<int32_t>(Ivex::Inventory::SLAVE_DEAD), published[0]->state);
   EXPECT_FALSE(published[0]->removed);
   EXPECT_EQ("host-3", published[1]->hostId);
   EXPECT_FALSE(published[1]->state.has_value());
   EXPECT_TRUE(published[1]->removed);
}

} // namespace
