// The VM monitor behind the real VM listener and connection, against the
// stand-in host agent: VMs arrive, change and leave as records, and a
// mistyped property leaves the monitor without taking the agent down.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "agent/interfaces/ClusterManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/hal/HalStandinFixture.h"

namespace {

using HalStandin::Standin;
using Ivex::Notifications::ExecutionInterrupt;
using Ivex::Notifications::VmStateChange;
using KelpdTest::Eventually;
using Lattix::Ref;

const std::string kVm1 = "/ulmo/volumes/ds1/vm1/vm1.cfg";
const std::string kVm2 = "/ulmo/volumes/ds1/vm2/vm2.cfg";

// What the monitor queued, from the update thread.
class LockedSide : public Ivex::HalVmMonitorSide {
public:
   void QueueVmChanges(const VmChangeList& changes) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      vms_.insert(vms_.end(), changes.begin(), changes.end());
   }
   void QueueVmHeartbeatChanges(const HeartbeatChangeList& changes) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      heartbeats_ += changes.size();
   }
   void QueueVmAppStateChanges(const AppChangeList& changes) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      apps_ += changes.size();
   }
   void QueueExecutionInterrupt(
      const Ref<Ivex::Notifications::Notification<ExecutionInterrupt>>& notification) override
   {
      std::lock_guard<std::mutex> hold(lock_);
      interrupts_.push_back(notification->GetChange());
   }
   bool IsPoweredOn(const std::string&, bool) override { return false; }
   bool HasVm(const std::string&) override { return true; }
   Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> GetDvsManager() override
   {
      return HalCnx::GetManagers().hostDvsManager;
   }

   std::vector<Ref<VmStateChange>> Vms()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return vms_;
   }
   // The newest record of the VM that passes the test, null for none.
   Ref<VmStateChange> Last(const std::string& id, const std::function<bool(VmStateChange&)>& test)
   {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto at = vms_.rbegin(); at != vms_.rend(); ++at) {
         if ((*at)->id == id && test(**at)) {
            return *at;
         }
      }
      return Ref<VmStateChange>();
   }
   size_t Heartbeats()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return heartbeats_;
   }
   size_t Apps()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return apps_;
   }
   std::vector<Ref<ExecutionInterrupt>> Interrupts()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return interrupts_;
   }

private:
   std::mutex lock_;
   std::vector<Ref<VmStateChange>> vms_;
   size_t heartbeats_ = 0;
   size_t apps_ = 0;
   std::vector<Ref<ExecutionInterrupt>> interrupts_;
};

// "[name] rest" under the stand-in's announced root.
class RootDatastores : public Ivex::HalDsMonitor {
public:
   void Clear() override {}
   void DumpState(Lattix::Writer*, int32_t) override {}
   std::string ResolveDatastorePath(const std::string& datastorePath, bool) override
   {
      size_t close = datastorePath.find(']');
      if (datastorePath.empty() || datastorePath[0] != '[' || close == std::string::npos) {
         return std::string();
      }
      std::string rest = datastorePath.substr(close + 1);
      rest.erase(0, rest.find_first_not_of(' '));
      return "/ulmo/volumes/" + datastorePath.substr(1, close - 1) + "/" + rest;
   }
};

class HalVmMonitorStandinTest : public HalStandin::HalStandinTest {
protected:
   void SetUp() override
   {
      HalStandinTest::SetUp();
      if (IsSkipped() || !installed_) {
         return;
      }
      // The VM listener without a sink: its batches go to the installed monitor.
      HalCnx::ClearListenersForTest();
      realVm_ = new HalVmImpl;
      HalVm::SetInstance(realVm_.Get());
      for (OvoHalPropertyListener* listener : {HalHost::GetListener(), HalDatastore::GetListener(),
                                               static_cast<OvoHalPropertyListener*>(realVm_.Get()),
                                               HalResourcePool::GetListener()}) {
         HalCnx::RegisterListener(listener);
      }
      monitor_.reset(new Ivex::HalVmMonitorImpl(&side_));
      Ivex::HalVmMonitor::SetInstance(monitor_.get());
      Ivex::HalDsMonitor::SetInstance(&datastores_);
   }

   void TearDown() override
   {
      HalStandinTest::TearDown();
      Ivex::HalVmMonitor::SetInstance(nullptr);
      Ivex::HalDsMonitor::SetInstance(nullptr);
   }

   std::string Dump()
   {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      monitor_->DumpState(writer.Get(), 0);
      return writer->GetString();
   }

   LockedSide side_;
   RootDatastores datastores_;
   std::unique_ptr<Ivex::HalVmMonitorImpl> monitor_;
   Ref<HalVmImpl> realVm_;
};

TEST_F(HalVmMonitorStandinTest, VmsArriveChangeAndLeaveAsRecords)
{
   Standin& standin = Start(Vms(2));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   auto any = [](VmStateChange&) { return true; };
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm1, any) && side_.Last(kVm2, any); })) << log.Text();
   Ref<VmStateChange> first = side_.Last(kVm1, any);
   const std::string moId = first->moId;
   ASSERT_FALSE(moId.empty());
   EXPECT_TRUE(first->pwrState.has_value());
   EXPECT_TRUE(first->cnxState.has_value());
   EXPECT_TRUE(first->type.has_value());
   EXPECT_EQ(2u, side_.Heartbeats());
   EXPECT_EQ(2u, side_.Apps());
   EXPECT_NE(std::string::npos, Dump().find("\t" + moId + " -> " + kVm1 + "\n")) << Dump();

   // A partial update of the power state.
   ASSERT_EQ("ok", standin.Control("set " + moId + " runtime.powerState poweredOn"));
   ASSERT_TRUE(Eventually([&] {
      return side_.Last(kVm1, [](VmStateChange& c) { return c.pwrState == std::optional<int32_t>(0); });
   })) << log.Text();

   // Powered off without a task.
   ASSERT_EQ("ok", standin.Control("crash-vm " + moId));
   ASSERT_TRUE(Eventually([&] {
      return side_.Last(kVm1, [](VmStateChange& c) { return c.pwrState == std::optional<int32_t>(1); });
   })) << log.Text();

   // A question reaches failover execution as an interrupt.
   ASSERT_EQ("ok", standin.Control("question " + moId + " q1 Continue?"));
   ASSERT_TRUE(Eventually([&] { return !side_.Interrupts().empty(); })) << log.Text();
   EXPECT_EQ(kVm1, side_.Interrupts().at(0)->vmId);
   ASSERT_TRUE(side_.Interrupts().at(0)->question);
   EXPECT_EQ("q1", side_.Interrupts().at(0)->question->GetId());

   // Unregistered: one removed record, and the monitor forgets it.
   ASSERT_EQ("ok", standin.Control("remove-vm " + moId));
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm1, [](VmStateChange& c) { return c.removed == 1; }); }))
      << log.Text();
   EXPECT_EQ(std::string::npos, Dump().find(moId + " -> ")) << Dump();
   EXPECT_NE(std::string::npos, Dump().find(kVm2)) << Dump();
   Drop(log);
}

// A "config" of another type leaves the monitor as an error of the update
// call; the agent stays up and the monitor keeps its VMs.
TEST_F(HalVmMonitorStandinTest, AMistypedConfigurationLeavesTheMonitorAndTheAgentLives)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   auto any = [](VmStateChange&) { return true; };
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm1, any); })) << log.Text();
   const std::string moId = side_.Last(kVm1, any)->moId;
   const size_t before = side_.Vms().size();

   ASSERT_EQ("ok", standin.Control("set-raw " + moId + " config not-a-configuration"));
   ASSERT_TRUE(Eventually([&] { return log.Text().find("Error calling WaitForUpdates: ") != std::string::npos; }))
      << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Type Mismatch")) << log.Text();
   // Nothing of that batch was queued; the VM is still known.
   EXPECT_EQ(before, side_.Vms().size());
   EXPECT_NE(std::string::npos, Dump().find(moId + " -> " + kVm1)) << Dump();
   Drop(log);
}

// A new VM's configuration is read from the host agent outside the
// monitor's lock: while that read is held up, a dump on another thread
// returns at once, and the VM joins the map once the read is answered.
TEST_F(HalVmMonitorStandinTest, ADumpDoesNotWaitForANewVmsRead)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   Listen();
   ASSERT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   auto any = [](VmStateChange&) { return true; };
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm1, any); })) << log.Text();

   Vms(2);
   ASSERT_EQ("ok", standin.Control("stall Fetch:config 2000"));
   ASSERT_EQ(0u, standin.Control("add-vm [ds1] vm2/vm2.cfg").rfind("ok ", 0));
   ASSERT_TRUE(Eventually([&] { return standin.Journal().find("op=Fetch:config task=- outcome=stalled") !=
                                       std::string::npos; }))
      << standin.Journal();
   const auto start = std::chrono::steady_clock::now();
   const std::string during = Dump();
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
   EXPECT_EQ(std::string::npos, during.find(kVm2)) << during;
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm2, any); })) << log.Text();
   EXPECT_NE(std::string::npos, Dump().find(kVm2)) << Dump();
   Drop(log);
}

// A reconnection: the monitor forgets the old session's VMs before the new
// session's first update, which the host agent answers at once.
TEST_F(HalVmMonitorStandinTest, AReconnectionForgetsTheOldSessionsVms)
{
   Standin& first = Start(Vms(2));
   ASSERT_TRUE(first.ready);
   OvoTest::CapturedLog log;
   Listen();
   auto any = [](VmStateChange&) { return true; };
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm1, any) && side_.Last(kVm2, any); })) << log.Text();

   // The host agent goes; it comes back with only the first VM.
   standins_.clear();
   ASSERT_TRUE(Eventually([] { return !OvoInvtHost::IsConnected(); })) << log.Text();
   const size_t before = side_.Vms().size();
   Standin& second = Start(Vms(1));
   ASSERT_TRUE(second.ready);
   HalCnx::TriggerConnect();
   ASSERT_TRUE(OvoInvtHost::IsConnected()) << log.Text();
   ASSERT_TRUE(Eventually([&] { return side_.Vms().size() > before && side_.Last(kVm1, any); })) << log.Text();
   EXPECT_NE(std::string::npos, Dump().find(kVm1)) << Dump();
   EXPECT_EQ(std::string::npos, Dump().find(kVm2)) << Dump();
   Drop(log);
}

// The inventory's reset for a new connection runs on its queue, here only
// after the first update has reached the monitor: the monitor keeps that
// update's VMs, so a VM that then leaves is still reported by its id.
TEST_F(HalVmMonitorStandinTest, TheInventorysLateResetLeavesTheMonitorsVms)
{
   OvoTest::Inventory::StartInventoryProcess();
   Ref<OvoTest::Inventory::FakeClusterManager> cluster(new OvoTest::Inventory::FakeClusterManager);
   Ref<Ivex::Inventory::InventoryManagerImpl> inventory(new Ivex::Inventory::InventoryManagerImpl());
   Ivex::Cluster::SetClusterManager(cluster);
   Ivex::Inventory::SetInventoryManager(inventory);
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   // The connection's change waits on the inventory's queue, not yet started.
   OvoInvtHost::SetConnectStateCallback(
      [inventory](OvoInvtHost::ConnectState state) { inventory->QueueHostAgentCnxChange(state); });
   ASSERT_TRUE(OvoInvtHost::IsConnected()) << log.Text();
   auto any = [](VmStateChange&) { return true; };
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm1, any); })) << log.Text();
   const std::string moId = side_.Last(kVm1, any)->moId;

   inventory->updateQueue->Start(true);
   ASSERT_TRUE(Eventually([&] {
      YoxMutex::ScopedLock hold(inventory->inventoryLock.Get());
      return inventory->hostAgentCnxState == OvoInvtHost::Connected;
   })) << log.Text();
   EXPECT_NE(std::string::npos, Dump().find(moId + " -> " + kVm1)) << Dump();

   ASSERT_EQ("ok", standin.Control("remove-vm " + moId));
   ASSERT_TRUE(Eventually([&] { return side_.Last(kVm1, [](VmStateChange& c) { return c.removed == 1; }); }))
      << log.Text();
   EXPECT_TRUE(side_.Interrupts().empty());
   Drop(log);
   // The stand-in's end in TearDown must queue no change that runs once the inventory is let go,
   // and what is queued runs first.
   OvoInvtHost::SetConnectStateCallback(nullptr);
   auto drained = std::make_shared<std::promise<void>>();
   inventory->updateQueue->Enqueue([drained]() { drained->set_value(); });
   EXPECT_EQ(std::future_status::ready, drained->get_future().wait_for(std::chrono::seconds(60)));
   Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>());
   Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
}

} // namespace
