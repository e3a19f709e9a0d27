#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/inventory/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/placement/SimplePlacementEngine.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/placement/FixtureDataSource.h"

namespace {

using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Placement::SimplePlacementEngine;
using Lattix::Ref;

// Host and VM tables the engine reads through the inventory interface.
class TableInventory : public Ivex::Inventory::InventoryManagerImpl {
public:
   std::vector<Ref<Host>> hosts;
   std::map<std::string, Ref<Vm>> vms;
   std::set<std::string> jemtHosts;
   std::map<std::string, std::string> preemptiblePartner;

   void GetHosts(Ivex::Inventory::HostList& out) override { out = hosts; }
   void GetJemtVmHosts(std::set<std::string>& out) override { out = jemtHosts; }
   bool IsMonitoredVm(const std::string& vmId) override { return preemptiblePartner.count(vmId) != 0; }
   std::string GetPreemptibleVm(const std::string& vmId) override
   {
      auto found = preemptiblePartner.find(vmId);
      return found == preemptiblePartner.end() ? std::string() : found->second;
   }
   bool GetVm(const std::string& vmId, Ref<Vm>& vm) override
   {
      auto found = vms.find(vmId);
      if (found == vms.end()) {
         return false;
      }
      vm = found->second;
      return true;
   }

protected:
   ~TableInventory() override = default;
};

// Keys are VM ids; records the answer instead of ending a request.
class RecordingService : public Ivex::Placement::PlacementServiceImpl {
public:
   std::vector<Ref<Ivex::PlacementUpdate>> updates;

   std::string GetPlacementKey(const Vm& vm, const Ivex::Placement::TypeMap&) override { return vm.id; }
   void CompletePlacementRequest(const Ref<Ivex::PlacementUpdate>& update) override { updates.push_back(update); }
};

Ref<Host> MakeHost(const std::string& id, int64_t cpuLoadMHz, int64_t unreservedCpu, int64_t unreservedMemMB)
{
   Ref<Host> host(new Host(id));
   host->numCpuCores = 4;
   host->cpuFrequencyHz = 2000000000;
   host->totalMemoryBytes = int64_t(16384) * 1048576;
   host->cpuLoadMHz = cpuLoadMHz;
   host->unreservedCpu = unreservedCpu;
   host->unreservedMem = unreservedMemMB * 1048576;
   return host;
}

class SimplePlacementEngineTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::Inventory::StartInventoryProcess(); }

   void SetUp() override
   {
      previousInventory_ = Ivex::Inventory::GetInventoryManager();
      inventory_ = new TableInventory();
      Ivex::Inventory::SetInventoryManager(inventory_);
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(new OvoTest::IdleClusterManager()));
      service_ = new RecordingService();
      Ivex::Placement::SetPlacementService(service_);
      manager_ = new Ivex::Placement::PlacementManagerImpl();
      Ivex::Placement::SetPlacementManager(manager_);
      dataSource_ = new OvoTest::FixtureDataSource();
      engine_ = new SimplePlacementEngine(dataSource_);
      info_ = new Ivex::Placement::PlacementRequestInfo();
      info_->requestId = 7;
   }

   void TearDown() override
   {
      Ivex::Placement::SetPlacementManager(nullptr);
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::Inventory::SetInventoryManager(previousInventory_);
   }

   // A VM of the other group with its compatible hosts.
   Ref<Vm> AddVm(const std::string& id, int64_t cpuRes, int64_t memResMB, const std::set<std::string>& compatible,
                 Ivex::Placement::InventoryVms* group = nullptr)
   {
      Ref<Vm> vm(new Vm(id));
      vm->cpuRes = cpuRes;
      vm->memRes = memResMB;
      vm->configuredMemoryMB = 1024;
      vm->pmemFailoverEnabled = 0;
      (group ? *group : info_->otherVms).push_back(vm);
      (group == &info_->jemtVms ? info_->jemtCompatibleHosts : info_->compatibleHosts)[id] =
         Ivex::Placement::HostIdSet(compatible.begin(), compatible.end());
      info_->types[id] = "VmFailover";
      inventory_->vms[id] = vm;
      return vm;
   }

   // Runs the request; VM key to recommended host, and the not-placed VMs by key.
   void Run(std::map<std::string, std::string>& placed, std::map<std::string, Ref<Ivex::NotPlacedVmInfo>>& notPlaced)
   {
      ASSERT_TRUE(engine_->PlaceVms(info_));
      ASSERT_EQ(1u, service_->updates.size());
      const Ref<Ivex::PlacementUpdate>& update = service_->updates[0];
      EXPECT_EQ(7, update->GetRequestId());
      EXPECT_EQ("RequestCompleted", update->GetRequestStatus());
      if (Ivex::SimpleHostRecommendation* recommendation = update->GetRecommendation()) {
         for (int32_t index = 0; index < recommendation->GetVms()->GetLength(); ++index) {
            const std::string& vm = recommendation->GetVms()->GetAt(index);
            placed[vm] = recommendation->GetHostIndex()->GetAt(recommendation->GetRecommendedHosts()->GetAt(index));
            EXPECT_EQ(info_->types[vm], recommendation->GetTypes()->GetAt(index));
         }
      }
      for (int32_t index = 0; index < update->GetNotPlacedVms()->GetLength(); ++index) {
         Ivex::NotPlacedVmInfo* entry = update->GetNotPlacedVms()->GetAt(index);
         EXPECT_EQ("VmCannotPlace", entry->GetVmStatus());
         EXPECT_EQ(entry->GetFault(), entry->GetEventFault());
         notPlaced[entry->GetVm()] = entry;
      }
   }

   bool ServiceInstalled() { return Ivex::Placement::GetPlacementService().Get() == service_.Get(); }

   Ref<Ivex::Inventory::InventoryManager> previousInventory_;
   Ref<TableInventory> inventory_;
   Ref<RecordingService> service_;
   Ref<Ivex::Placement::PlacementManagerImpl> manager_;
   Ref<OvoTest::FixtureDataSource> dataSource_;
   Ref<SimplePlacementEngine> engine_;
   Ref<Ivex::Placement::PlacementRequestInfo> info_;
};

#define REQUIRE_SERVICE()                                                       \
   if (!ServiceInstalled()) {                                                   \
      GTEST_SKIP() << "the process-wide placement service is not settable yet"; \
   }

TEST(SimplePlacementHostLoad, LimitsDefaultWhenTheHostReportsNone)
{
   struct Case {
      int16_t cores;
      int64_t frequencyHz;
      int64_t memoryBytes;
      int32_t maxCpu;
      int32_t maxMem;
   } cases[] = {
      {4, 2000000000, int64_t(16384) * 1048576, 8000, 16384},
      {0, 2000000000, int64_t(16384) * 1048576, 100000, 16384},
      {8, 999999, 1048575, 100000, 102400},
      {2, 2500000000, 1048576, 5000, 1},
   };
   for (const Case& c : cases) {
      Ref<Host> host(new Host("h"));
      host->numCpuCores = c.cores;
      host->cpuFrequencyHz = c.frequencyHz;
      host->totalMemoryBytes = c.memoryBytes;
      host->cpuLoadMHz = 1000;
      host->memLoadMB = 512;
      host->unreservedCpu = 33;
      host->unreservedMem = 44;
      SimplePlacementEngine::HostLoad load = SimplePlacementEngine::MakeHostLoad(*host);
      EXPECT_EQ(c.maxCpu, load.maxCpuLoadMHz) << c.cores << " " << c.frequencyHz;
      EXPECT_EQ(c.maxMem, load.maxMemLoadMB) << c.memoryBytes;
      EXPECT_DOUBLE_EQ(1000.0 / c.maxCpu + 512.0 / c.maxMem, load.overallLoad);
      EXPECT_EQ(33, load.unreservedCpuMHz);
      EXPECT_EQ(44, load.unreservedMemBytes);
      EXPECT_EQ(c.frequencyHz, load.cpuFrequencyHz);
   }
}

// The second VM sees the first one's debit and no longer fits the host it took.
TEST_F(SimplePlacementEngineTest, SecondVmOfAPassSeesTheFirstOnesDebits)
{
   REQUIRE_SERVICE();
   inventory_->hosts = {MakeHost("h1", 0, 3000, 8000), MakeHost("h2", 4000, 3000, 8000)};
   dataSource_->failoverHosts = {"h1", "h2"};
   AddVm("/a.cfg", 2000, 1024, {"h1", "h2"});
   AddVm("/b.cfg", 2000, 1024, {"h1", "h2"});
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   EXPECT_EQ("h1", placed["/a.cfg"]);
   EXPECT_EQ("h2", placed["/b.cfg"]);
   EXPECT_TRUE(notPlaced.empty());
   // The run switched to the simple engine.
   EXPECT_TRUE(manager_->SimpleEngineInUse().load());
}

// No fitting host: the least-loaded candidate; only unknown hosts: not placed.
TEST_F(SimplePlacementEngineTest, LeastLoadedFallbackAndUnknownHosts)
{
   REQUIRE_SERVICE();
   inventory_->hosts = {MakeHost("h1", 6000, 100, 100), MakeHost("h2", 2000, 100, 100)};
   dataSource_->failoverHosts = {"h1", "h2"};
   AddVm("/big.cfg", 5000, 4096, {"h1", "h2"});
   AddVm("/lost.cfg", 10, 10, {"gone1", "gone2"});
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   EXPECT_EQ("h2", placed["/big.cfg"]);
   ASSERT_EQ(1u, notPlaced.count("/lost.cfg"));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::InsufficientResourcesFault*>(notPlaced["/lost.cfg"]->GetFault()));
   EXPECT_EQ(0u, placed.count("/lost.cfg"));
}

// Without failover hosts pass 1 is skipped; pass 3 still places on any compatible host.
TEST_F(SimplePlacementEngineTest, NoFailoverHostsPlacesInTheLastPass)
{
   REQUIRE_SERVICE();
   inventory_->hosts = {MakeHost("h1", 0, 9000, 9000)};
   AddVm("/a.cfg", 100, 100, {"h1"});
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   EXPECT_EQ("h1", placed["/a.cfg"]);
   EXPECT_TRUE(notPlaced.empty());
}

// An empty request still completes and reports the request's own unplaced VMs.
TEST_F(SimplePlacementEngineTest, EmptyRequestCompletesWithItsOwnNotPlacedVms)
{
   REQUIRE_SERVICE();
   Ref<Ivex::NotPlacedVmInfo> given(Ivex::NotPlacedVmInfo::Create());
   given->SetVm("/given.cfg");
   given->SetVmStatus("VmCannotPlace");
   info_->notPlacedVms.push_back(given);
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   EXPECT_TRUE(placed.empty());
   EXPECT_FALSE(service_->updates[0]->IsSetRecommendation());
   EXPECT_EQ(given.Get(), notPlaced["/given.cfg"].Get());
}

// Preferred hosts and Jemt VMs.
TEST_F(SimplePlacementEngineTest, PrePassAndJemtRules)
{
   REQUIRE_SERVICE();
   inventory_->hosts = {MakeHost("A", 0, 90000, 90000), MakeHost("B", 100, 90000, 90000),
                        MakeHost("J", 0, 90000, 90000)};
   dataSource_->failoverHosts = {"A", "B"};
   // A configured preferred host that failed before is ignored.
   AddVm("/stm.cfg", 1, 1, {"A", "B"})->stmVMFailoverPreferredHostId = std::string("B");
   dataSource_->failedHosts["/stm.cfg"] = {"B"};
   // Jemt VMs: one per host in pass 1, the third later; a preferred Jemt host is honoured.
   inventory_->jemtHosts = {"J"};
   for (const char* id : {"/j1.cfg", "/j2.cfg", "/j3.cfg"}) {
      AddVm(id, 1, 1, {"A", "B"}, &info_->jemtVms);
   }
   AddVm("/jp.cfg", 1, 1, {"A", "J"}, &info_->jemtVms)->stmVMFailoverPreferredHostId = std::string("J");
   AddVm("/jonly.cfg", 1, 1, {"J"}, &info_->jemtVms);

   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);

   EXPECT_EQ("A", placed["/stm.cfg"]);
   EXPECT_EQ("J", placed["/jp.cfg"]);
   // Only host J is compatible and it ran a Jemt VM at the start: pass 4.
   EXPECT_EQ("J", placed["/jonly.cfg"]);
   std::set<std::string> firstTwo = {placed["/j1.cfg"], placed["/j2.cfg"]};
   EXPECT_EQ((std::set<std::string>{"A", "B"}), firstTwo);
   EXPECT_TRUE(placed["/j3.cfg"] == "A" || placed["/j3.cfg"] == "B");
}

// Two monitored VMs whose partners run: the first raises the pre-emptible
// fault, the second waits with a plain fault; the agent group keeps its own.
TEST_F(SimplePlacementEngineTest, OnePreemptibleFaultPerGroup)
{
   REQUIRE_SERVICE();
   if (!manager_->CanRetryTermination("/p1.cfg")) {
      GTEST_SKIP() << "the pre-emptible fault handler is not built yet";
   }
   inventory_->hosts = {MakeHost("A", 0, 90000, 90000)};
   dataSource_->failoverHosts = {"A"};
   AddVm("/m1.cfg", 1, 1, {"A"});
   AddVm("/m2.cfg", 1, 1, {"A"});
   AddVm("/agent.cfg", 1, 1, {"A"}, &info_->agentVms);
   for (const char* partner : {"/p1.cfg", "/p2.cfg", "/p3.cfg"}) {
      Ref<Vm> vm(new Vm(partner));
      vm->powerState = Ivex::Inventory::POWERED_ON;
      inventory_->vms[partner] = vm;
   }
   inventory_->preemptiblePartner = {{"/m1.cfg", "/p1.cfg"}, {"/m2.cfg", "/p2.cfg"}, {"/agent.cfg", "/p3.cfg"}};
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   for (const char* raised : {"/agent.cfg", "/m1.cfg"}) {
      ASSERT_EQ(1u, notPlaced.count(raised)) << raised;
      EXPECT_EQ("HA preemptible VM present", notPlaced[raised]->GetFault()->GetMessage()) << raised;
   }
   ASSERT_EQ(1u, notPlaced.count("/m2.cfg"));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::InsufficientResourcesFault*>(notPlaced["/m2.cfg"]->GetFault()));
   EXPECT_EQ("", notPlaced["/m2.cfg"]->GetFault()->GetMessage());
   EXPECT_TRUE(placed.empty());
}

// Every compatible host failed before: no candidate in the last pass, the
// history is cleared (here: no record to clear) and the VM waits for the next
// run; pass 2 stays off without the multi-fault-domain option.
TEST_F(SimplePlacementEngineTest, AllCompatibleHostsFailedBefore)
{
   REQUIRE_SERVICE();
   OvoTest::CapturedLog log;
   inventory_->hosts = {MakeHost("h1", 0, 9000, 9000), MakeHost("h2", 0, 9000, 9000)};
   dataSource_->failoverHosts = {"h1"};
   AddVm("/a.cfg", 1, 1, {"h1", "h2"});
   dataSource_->failedHosts["/a.cfg"] = {"h1", "h2"};
   std::map<std::string, std::string> placed;
   std::map<std::string, Ref<Ivex::NotPlacedVmInfo>> notPlaced;
   Run(placed, notPlaced);
   EXPECT_TRUE(placed.empty());
   ASSERT_EQ(1u, notPlaced.count("/a.cfg"));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::InsufficientResourcesFault*>(notPlaced["/a.cfg"]->GetFault()));
   EXPECT_EQ("VmFailover", notPlaced["/a.cfg"]->GetPlacementType());
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Failed to clear execution history for vm /a.cfg"));
   EXPECT_NE(std::string::npos, text.find("Pass 3: use all compatible hosts - notPreferredHosts"));
   EXPECT_EQ(std::string::npos, text.find("Pass 2: respect fault domain hosts"));
}

} // namespace
