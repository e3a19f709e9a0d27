// The remote engine against a test management server, over the real manager,
// service, preparation and simple engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationManagerImpl.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/interfaces/DaktReservationReceiver.h"
#include "agent/service/OvoServiceImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TestClock.h"
#include "tests/support/dakt/RecordingDaktPolicy.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingExecutionManager.h"
#include "tests/support/placement/TestManagementServer.h"

namespace {

using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementManagerImpl;
using Ivex::Placement::PlacementServiceImpl;
using Lattix::Ref;
using OvoTest::TestManagementServer;
namespace Notifications = Ivex::Notifications;

// A fixed start time lets the tests set the clock to absolute points such as 96 seconds later.
const int64_t kStart = 1700000000 * kMicrosPerSecond;
// This host goes by two names. The management server reads and writes host-a, while the inventory
// and the record of VMs being placed use __localhost__, and the tests check the translation in
// both directions.
const char* const kThisHost = "host-a";
const char* const kLocalKey = "__localhost__";

// VM keys are configuration paths, so Path("a") is /ulmo/volumes/ds1/a/a.cfg.
std::string Path(const std::string& name) { return "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg"; }

class ThisHostClusterManager : public OvoTest::IdleClusterManager {
public:
   // Supplies the outward name of this host, under which it shows up in the visible hosts of a
   // published request.
   void GetHostId(std::string& id) override { id = kThisHost; }

protected:
   // Protected, so that the object cannot be put on the stack or deleted directly; a Ref ends its
   // life.
   ~ThisHostClusterManager() override = default;
};

// The inventory's answers from tables the test fills before it places.
class TableInventory : public Ivex::Inventory::InventoryManagerImpl {
public:
   // Filled by AddHost and AddVm of the fixture. The objects are shared, so a test may go on
   // changing a VM after it was added.
   std::map<std::string, Ref<Host>> hosts;
   std::map<std::string, Ref<Vm>> vms;
   // VM key to the hosts it may be restarted on. The table below does the same for migration,
   // which is the one that counts for an FT secondary.
   std::map<std::string, std::vector<std::string>> restartCompatible;
   std::map<std::string, std::vector<std::string>> migrationCompatible;
   std::set<std::string> agentVms;
   std::set<std::string> jemtVms;

   void GetHostsAndVms(std::unordered_map<std::string, Ref<Host>>& out,
                       std::unordered_map<std::string, Ivex::Inventory::VmList>& vmsByHost,
                       std::unordered_map<std::string, std::string>& agents) override
   {
      // Hosts and VM lists are cleared, while agents are added to whatever the caller has in its
      // map. The lists of VMs by host stay empty in these tests.
      out.clear();
      vmsByHost.clear();
      for (const auto& [id, host] : hosts) {
         out[id] = host;
      }
      for (const std::string& agent : agentVms) {
         agents[agent] = "agent";
      }
   }
   void GetHosts(Ivex::Inventory::HostList& out) override
   {
      out.clear();
      for (const auto& entry : hosts) {
         out.push_back(entry.second);
      }
   }
   // Returns false for an unknown key and leaves vm as it was. The "missing" VM of the first test
   // depends on this.
   bool GetVm(const std::string& vmId, Ref<Vm>& vm) override
   {
      auto found = vms.find(vmId);
      if (found == vms.end()) {
         return false;
      }
      vm = found->second;
      return true;
   }
   // Hands out the object from the table itself, so what a test set on the VM is seen here as
   // well.
   bool GetVmCopy(const std::string& vmId, Ref<Vm>& vm) override { return GetVm(vmId, vm); }
   void GetRestartCompatSets(const Ivex::Inventory::VmIdSet& ids, Ivex::Inventory::CompatSets& sets) override
   {
      Fill(restartCompatible, ids, sets);
   }
   void GetGlissenCompatSets(const Ivex::Inventory::VmIdSet& ids, Ivex::Inventory::CompatSets& sets) override
   {
      Fill(migrationCompatible, ids, sets);
   }
   bool IsJemtVm(const std::string& vmId) override { return jemtVms.count(vmId) != 0; }
   // The text is set in either case; the return value alone tells whether the VM is an agent VM.
   bool GetAgentVmInfo(const std::string& vmId, std::string& info) override
   {
      info = "agent";
      return agentVms.count(vmId) != 0;
   }
   int32_t GetClusterState() override { return Notifications::CLUSTER_MASTER; }

protected:
   ~TableInventory() override = default;

private:
   // A VM without a row gets no entry in sets, which differs from a row with an empty list of
   // hosts.
   static void Fill(const std::map<std::string, std::vector<std::string>>& table, const Ivex::Inventory::VmIdSet& ids,
                    Ivex::Inventory::CompatSets& sets)
   {
      for (const std::string& id : ids) {
         auto found = table.find(id);
         if (found == table.end()) {
            continue;
         }
         Ref<Plexo::Array<std::string>> hostIds = Plexo::Array<std::string>::Create();
         for (const std::string& host : found->second) {
            hostIds->Append(host);
         }
         sets[id] = hostIds;
      }
   }
};

// Records the recommendations and lets the test wait for them.
class WaitingExecutionManager : public OvoTest::RecordingExecutionManager {
public:
   bool ExecuteRecommendation(const Ref<Ivex::SimpleHostRecommendation>& recommendation) override
   {
      // Recording comes before counting. A test woken by the count therefore finds the
      // recommendation already in the list.
      OvoTest::RecordingExecutionManager::ExecuteRecommendation(recommendation);
      {
         // The inner block gives up the lock before the notification, so a woken thread need not
         // wait for it.
         std::lock_guard<std::mutex> guard(lock_);
         ++count_;
      }
      changed_.notify_all();
      return true;
   }
   // The count is the total since the object was made, not since the last wait. Recommendations
   // that came earlier satisfy the predicate at once, and the 20 seconds are real time, apart from
   // the test clock.
   bool WaitForRecommendations(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(20), [&]() { return count_ >= count; });
   }
   std::vector<Ref<Ivex::SimpleHostRecommendation>> Recommendations()
   {
      std::vector<Ref<Ivex::SimpleHostRecommendation>> out;
      // The list belongs to the base class and is filled from other threads, so it is copied under
      // the base class lock.
      WithLock([&]() { out = recommendations; });
      return out;
   }

protected:
   ~WaitingExecutionManager() override = default;

private:
   // Guards count_ alone; the recommendations have the lock of the base class.
   std::mutex lock_;
   std::condition_variable changed_;
   size_t count_ = 0;
};

// The updates that reached the service's callback, recorded once it returned.
class UpdateLog {
public:
   // Called from whatever thread delivers the answer. The entry is stored under the lock and the
   // waiters are notified after it is released.
   void Add(int32_t engineId, const Ref<Ivex::PlacementUpdate>& update)
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         updates_.emplace_back(engineId, update);
      }
      changed_.notify_all();
   }
   // Waits for a total, like WaitForRecommendations, and gives up after 20 seconds of real time.
   bool WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(20), [&]() { return updates_.size() >= count; });
   }
   // Returns a copy, so a test can go through it while further updates arrive. The updates
   // themselves are shared, which lets a test compare their addresses.
   std::vector<std::pair<int32_t, Ref<Ivex::PlacementUpdate>>> Updates()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return updates_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<std::pair<int32_t, Ref<Ivex::PlacementUpdate>>> updates_;
};

// VM key to the host id the recommendation names.
std::map<std::string, std::string> Placed(Ivex::SimpleHostRecommendation* recommendation)
{
   std::map<std::string, std::string> placed;
   // An update without a recommendation gives an empty map, so callers can compare without
   // checking first.
   if (recommendation == nullptr) {
      return placed;
   }
   for (int32_t i = 0; i < recommendation->GetVms()->GetLength(); ++i) {
      // The recommendation names hosts by position. With a host index of host-a, host-b, host-c, a
      // recommended host of 1 means host-b. VMs and recommended hosts are parallel arrays and
      // share the position i.
      placed[recommendation->GetVms()->GetAt(i)] =
         recommendation->GetHostIndex()->GetAt(recommendation->GetRecommendedHosts()->GetAt(i));
   }
   return placed;
}

// Keeps the order of the array, for checks where the order counts. A null array gives an empty
// list.
std::vector<std::string> Strings(Plexo::Array<std::string>* array)
{
   std::vector<std::string> out;
   for (int32_t i = 0; array != nullptr && i < array->GetLength(); ++i) {
      out.push_back(array->GetAt(i));
   }
   return out;
}

// For lists such as excluded hosts, where the order is left open.
std::set<std::string> StringSet(Plexo::Array<std::string>* array)
{
   std::vector<std::string> list = Strings(array);
   return std::set<std::string>(list.begin(), list.end());
}

// An answer of the management server: (name, type, host) per VM.
struct Recommended {
   std::string vm;
   std::string type;
   // Position in the host list that MakeUpdate writes: 0 is host-a, 1 is host-b and 2 is host-c.
   int32_t host;
};

// Builds an answer as the management server would send it, with its own names for hosts and VMs.
// The status is free to choose, so a failed answer can still carry content.
Ref<Ivex::PlacementUpdate> MakeUpdate(int32_t requestId, const std::string& status,
                                      const std::vector<Recommended>& recommended,
                                      const std::vector<std::string>& notPlaced)
{
   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(requestId);
   update->SetRequestStatus(status);
   Ref<Ivex::SimpleHostRecommendation> recommendation = Ivex::SimpleHostRecommendation::Create();
   Ref<Plexo::Array<std::string>> hostIndex = Plexo::Array<std::string>::Create();
   // The order fixes the meaning of Recommended::host, so changing it changes the hosts in all
   // scripted answers.
   for (const char* host : {kThisHost, "host-b", "host-c"}) {
      hostIndex->Append(host);
   }
   Ref<Plexo::Array<std::string>> vms = Plexo::Array<std::string>::Create();
   Ref<Plexo::Array<std::string>> types = Plexo::Array<std::string>::Create();
   Ref<Plexo::Array<int32_t>> hosts = Plexo::Array<int32_t>::Create();
   // Names, types and hosts are appended together. Position i has to mean the same VM in all three
   // arrays.
   for (const Recommended& entry : recommended) {
      vms->Append(entry.vm);
      types->Append(entry.type);
      hosts->Append(entry.host);
   }
   recommendation->SetHostIndex(hostIndex.Get());
   recommendation->SetVms(vms.Get());
   recommendation->SetTypes(types.Get());
   recommendation->SetRecommendedHosts(hosts.Get());
   update->SetRecommendation(recommendation.Get());
   Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>> entries = Ivex::NotPlacedVmInfo::CreateArray();
   for (const std::string& vm : notPlaced) {
      Ref<Ivex::NotPlacedVmInfo> info = Ivex::NotPlacedVmInfo::Create();
      info->SetVm(vm);
      info->SetVmStatus("VmCannotPlace");
      // Each entry says VmFailover and host-c. The reservation test overwrites the type
      // afterwards.
      info->SetPlacementType("VmFailover");
      info->SetFault(Zeb::Fault::InsufficientResourcesFault::Create());
      info->SetEventFault(info->GetFault());
      info->SetHost("host-c");
      entries->Append(info.Get());
   }
   update->SetNotPlacedVms(entries.Get());
   return update;
}

class RemotePlacementEngineTest : public ::testing::Test {
protected:
   // Runs once for the whole suite; the per-test state is made in SetUp.
   static void SetUpTestSuite() { OvoTest::Inventory::StartInventoryProcess(); }

   void SetUp() override
   {
      // Set before the services are created, so that whatever time they take note of starts from
      // kStart.
      clock.SetUtcTimeMicros(kStart);
      events->Install();
      // Kept to be put back in TearDown, as the inventory manager was there before the test.
      previousInventory = Ivex::Inventory::GetInventoryManager();
      inventory = new TableInventory;
      Ivex::Inventory::SetInventoryManager(inventory);
      // The local host is entered under its inventory key, not as host-a.
      for (const char* host : {kLocalKey, "host-b", "host-c"}) {
         AddHost(host);
      }
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(new ThisHostClusterManager));
      execution = new WaitingExecutionManager;
      Ivex::Execution::SetExecutionManager(execution);
      Ivex::Dakt::SetDaktVmReservationManager(
         Ref<Ivex::Dakt::DaktVmReservationManagerImpl>(new Ivex::Dakt::DaktVmReservationManagerImpl));
      ovo = new OvoServiceImpl;
      Ivex::SetOvoService(ovo);
      // The service is made and registered before the manager, because creating the manager
      // initializes it.
      service = new PlacementServiceImpl;
      Ivex::Placement::SetPlacementService(service);
      // Initializes the service with its data source and both engines.
      manager = new PlacementManagerImpl;
      Ivex::Placement::SetPlacementManager(manager);
      BecomeMaster();
      // The callbacks hold their own reference to the log, so an update delivered late still has
      // somewhere to go.
      auto log = updates;
      // Engine 0 is the simple engine and engine 1 the remote one. The first number of a logged
      // update tells which of them answered.
      for (int32_t engineId : {0, 1}) {
         Ref<PlacementServiceImpl> owner = service;
         service->GetEngineById(engineId)->SetUpdateCallback(
            [owner, log](int32_t id, const Ref<Ivex::PlacementUpdate>& update) {
               // The service handles the update before it is logged. Once WaitFor returns, the
               // effects of the update on the service can be checked.
               bool handled = owner->PlacementUpdateCb(id, update);
               log->Add(id, update);
               return handled;
            });
      }
      // Comes last, since the server talks to the agent through ovo and everything behind it has
      // to be ready.
      server.reset(new TestManagementServer(ovo));
   }

   // The server goes first, so that no call from it can reach services that are being taken away.
   // The rest is removed starting with what was installed last.
   void TearDown() override
   {
      server.reset();
      // Set by the two reservation tests only; for the others this changes nothing.
      Ivex::Policies::SetDaktReservationReceiver(nullptr);
      Ivex::Placement::SetPlacementManager(nullptr);
      Ivex::Placement::SetPlacementService(nullptr);
      Ivex::SetOvoService(nullptr);
      Ivex::Dakt::SetDaktVmReservationManager(nullptr);
      Ivex::Execution::SetExecutionManager(nullptr);
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::Inventory::SetInventoryManager(previousInventory);
      events->Uninstall();
   }

   // Tells the placement manager alone. The reservation manager needs its own notification, which
   // the reservation tests send.
   void BecomeMaster()
   {
      Ref<Notifications::Notification<Notifications::ClusterStateChange>> notification(
         new Notifications::Notification<Notifications::ClusterStateChange>(
            Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(Notifications::CLUSTER_MASTER))));
      manager->Handle(notification.Get());
   }

   // Adds a live host with nothing reserved: 8 cores of 2000 MHz give the 16000 of unreserved CPU,
   // and the unreserved memory equals the total of 64 GiB.
   void AddHost(const std::string& id)
   {
      Ref<Host> host(new Host(id));
      host->state = Ivex::Inventory::SLAVE_LIVE;
      host->inMaintenanceMode = false;
      host->numCpuCores = 8;
      host->cpuFrequencyHz = 2000000000;
      // The product is 2 to the power of 36 and does not fit into 32 bits, hence the widening
      // before the multiplication.
      host->totalMemoryBytes = int64_t(65536) * 1048576;
      host->unreservedCpu = 16000;
      host->unreservedMem = int64_t(65536) * 1048576;
      inventory->hosts[id] = host;
   }

   // Makes a powered-off VM that may restart on the given hosts. The returned reference shares the
   // object in the inventory table, so setting a role or power state on it afterwards changes what
   // the engines see.
   Ref<Vm> AddVm(const std::string& name, const std::vector<std::string>& compatible)
   {
      Ref<Vm> vm(new Vm(Path(name)));
      vm->powerState = Ivex::Inventory::POWERED_OFF;
      vm->configuredMemoryMB = 1024;
      inventory->vms[vm->GetId()] = vm;
      inventory->restartCompatible[vm->GetId()] = compatible;
      return vm;
   }

   // Takes plain numbers for the types: 0 is a failover and 1 the restart of an FT secondary. An
   // empty list is allowed and still starts a pass over the VMs already recorded.
   void Place(const std::vector<std::pair<std::string, int>>& vms)
   {
      PlacementManagerImpl::VmTypes types;
      for (const auto& [path, type] : vms) {
         types[path] = static_cast<Ivex::PlacementType>(type);
      }
      manager->AddVmsToPlace(types);
   }

   std::string Dump()
   {
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      Ref<Notifications::DumpStateChange> change(new Notifications::DumpStateChange);
      // The notification carries a bare pointer, so the local reference must hold the writer until
      // Handle has returned.
      change->writer = writer.Get();
      Ref<Notifications::Notification<Notifications::DumpStateChange>> notification(
         new Notifications::Notification<Notifications::DumpStateChange>(change));
      manager->Handle(notification.Get());
      return writer->GetString();
   }

   // The hosts where the VM's failover failed, as the simple engine learns them.
   Ivex::Placement::HostIdSet FailedHosts(const std::string& vmId)
   {
      std::unordered_map<std::string, Ivex::Placement::HostIdSet> out;
      manager->GetDataSource()->GetNotPreferredHosts({vmId}, {{vmId, "VmFailover"}}, out);
      // A VM without failed hosts gives an empty set, as the index operator makes a missing entry.
      return out[vmId];
   }

   // The request loop arms the remote engine's 15 s timer just after it
   // published: true once count such timers are due 15 s from now (other
   // timers, such as a record removal, may fall due sooner).
   bool WaitForRemoteTimers(size_t count)
   {
      // The due time comes from the present clock, so this has to be called before the clock is
      // moved on.
      const int64_t due = Ivex::Placement::NowMicros() + 15 * kMicrosPerSecond;
      return clock.WaitForPending([&](const std::vector<int64_t>& pending) {
         // Compares for equality, so a timer armed at another clock time is not counted.
         return size_t(std::count(pending.begin(), pending.end(), due)) >= count;
      });
   }

   // The management server stays away: the simple engine is chosen.
   void LoseTheManagementServer() { clock.SetUtcTimeMicros(kStart + 96 * kMicrosPerSecond); }

   // Declared first and thus destroyed last, after the members that may still use it.
   OvoTest::TestClock clock;
   Ref<OvoTest::RecordingEventManager> events{new OvoTest::RecordingEventManager};
   Ref<Ivex::Inventory::InventoryManager> previousInventory;
   Ref<TableInventory> inventory;
   Ref<WaitingExecutionManager> execution;
   Ref<OvoServiceImpl> ovo;
   Ref<PlacementServiceImpl> service;
   Ref<PlacementManagerImpl> manager;
   std::shared_ptr<UpdateLog> updates = std::make_shared<UpdateLog>();
   // Declared last, so it would also be the first member destroyed; TearDown has normally emptied
   // it by then.
   std::unique_ptr<TestManagementServer> server;
};

// Follows one request out to the management server and its answer back, checking names, excluded
// hosts and order at each station.
TEST_F(RemotePlacementEngineTest, PublishedRequestAndTranslatedAnswer)
{
   const std::string agent = AddVm("agent", {kLocalKey, "host-b", "host-c"})->GetId();
   inventory->agentVms.insert(agent);
   // Agent and jemt VMs are expected at the front of the request, in this order.
   const std::string jemt = AddVm("jemt", {kLocalKey, "host-b", "host-c"})->GetId();
   inventory->jemtVms.insert(jemt);
   const std::string a = AddVm("a", {kLocalKey, "host-b"})->GetId();
   const std::string b = AddVm("b", {"host-b"})->GetId();
   // An FT primary on host-b whose secondary is restarted.
   Ref<Vm> primary = AddVm("p", {});
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   primary->ftState = 3;
   primary->powerState = Ivex::Inventory::POWERED_ON;
   primary->ftPair = Path("s");
   // Marks host-b as the host of the primary, which rules it out for the secondary although the
   // migration list contains it.
   primary->hostMoIds["host-b"] = "host-2";
   inventory->migrationCompatible[primary->GetId()] = {kLocalKey, "host-b", "host-c"};
   const std::string secondary = Path("s");
   const std::string ghost = Path("ghost");
   // No VM is added under this key. It is asked for all the same, to see how an unknown VM is
   // reported.
   const std::string missing = Path("missing");

   server->Script({TestManagementServer::Answer([&](const Ref<Ivex::PlacementRequest>& request) {
      // The ghost is no VM of the request: it goes with its type and host.
      return MakeUpdate(request->GetRequestId(), "RequestCompleted",
                        {{secondary, "FtRestartSecondary", 0},
                         {a, "VmFailover", 1},
                         {ghost, "VmFailover", 2},
                         {b, "VmFailover", 1}},
                        {ghost, agent});
   })});
   // The FT restart is asked for under the key of the primary, while the published request names
   // the secondary.
   Place({{agent, 0}, {jemt, 0}, {a, 0}, {b, 0}, {primary->GetId(), 1}, {missing, 0}});
   // Server, update callback and execution are reached at different moments, so each is waited for
   // before its results are read.
   ASSERT_TRUE(server->WaitForHandled(1));
   ASSERT_TRUE(updates->WaitFor(1));
   ASSERT_TRUE(execution->WaitForRecommendations(1));

   // What the management server read.
   std::vector<Ref<Ivex::PlacementRequest>> seen = server->Seen();
   ASSERT_EQ(1u, seen.size());
   EXPECT_EQ((std::set<std::string>{kThisHost, "host-b", "host-c"}), StringSet(seen[0]->GetVisibleHosts()));
   Plexo::DataArray<Ivex::PlacementRequestEntry>* entries = seen[0]->GetEntries();
   // Six VMs were asked for and five are published; the missing one is held back and reported as
   // not placed further down.
   ASSERT_EQ(5, entries->GetLength());
   EXPECT_EQ(agent, entries->GetAt(0)->GetVmCfgPath());
   EXPECT_EQ(jemt, entries->GetAt(1)->GetVmCfgPath());
   struct Expected {
      std::string type;
      std::set<std::string> excluded;
   };
   // The excluded hosts are the visible ones the VM is not compatible with. For a, compatible with
   // this host and host-b, that leaves host-c; for b it leaves host-a and host-c.
   std::map<std::string, Expected> expected = {
      {agent, {"VmFailover", {}}},
      {jemt, {"VmFailover", {}}},
      {a, {"VmFailover", {"host-c"}}},
      {b, {"VmFailover", {kThisHost, "host-c"}}},
      // Keyed by the primary; its own host is no target.
      {secondary, {"FtRestartSecondary", {"host-b"}}},
   };
   std::set<std::string> others;
   for (int32_t i = 0; i < entries->GetLength(); ++i) {
      Ivex::PlacementRequestEntry* entry = entries->GetAt(i);
      SCOPED_TRACE(entry->GetVmCfgPath());
      auto want = expected.find(entry->GetVmCfgPath());
      ASSERT_NE(expected.end(), want);
      EXPECT_EQ(want->second.type, entry->GetTypeField());
      EXPECT_EQ(want->second.excluded, StringSet(entry->GetExcludeHosts()));
      // After the two leading entries the order is open, so the rest is collected in a set.
      if (i >= 2) {
         others.insert(entry->GetVmCfgPath());
      }
   }
   EXPECT_EQ((std::set<std::string>{a, b, secondary}), others);

   // What the service got back: keys for names, the ghost dropped with its
   // aligned entries, the request's own not-placed VM after the answer's.
   std::vector<std::pair<int32_t, Ref<Ivex::PlacementUpdate>>> got = updates->Updates();
   ASSERT_EQ(1u, got.size());
   EXPECT_EQ(1, got[0].first);
   Ivex::SimpleHostRecommendation* recommendation = got[0].second->GetRecommendation();
   ASSERT_NE(nullptr, recommendation);
   // The answer named the hosts 0, 1, 2, 1 for secondary, a, ghost and b. Dropping the ghost must
   // leave 0, 1, 1: if its host stayed behind, b would get 2 and land on host-c.
   EXPECT_EQ((std::vector<std::string>{primary->GetId(), a, b}), Strings(recommendation->GetVms()));
   EXPECT_EQ((std::vector<std::string>{"FtRestartSecondary", "VmFailover", "VmFailover"}),
             Strings(recommendation->GetTypes()));
   EXPECT_EQ((std::map<std::string, std::string>{{primary->GetId(), kThisHost}, {a, "host-b"}, {b, "host-b"}}),
             Placed(recommendation));
   Plexo::DataArray<Ivex::NotPlacedVmInfo>* notPlaced = got[0].second->GetNotPlacedVms();
   // The answer listed ghost and agent. The ghost is dropped, the agent stays with the server's
   // status and host, and the missing VM is added as InvalidRequest.
   ASSERT_EQ(2, notPlaced->GetLength());
   EXPECT_EQ(agent, notPlaced->GetAt(0)->GetVm());
   EXPECT_EQ("VmCannotPlace", notPlaced->GetAt(0)->GetVmStatus());
   EXPECT_EQ("host-c", notPlaced->GetAt(0)->GetHost());
   EXPECT_EQ(missing, notPlaced->GetAt(1)->GetVm());
   EXPECT_EQ("InvalidRequest", notPlaced->GetAt(1)->GetVmStatus());

   // Execution gets the three VMs, the local host under its inventory key.
   std::vector<Ref<Ivex::SimpleHostRecommendation>> executed = execution->Recommendations();
   ASSERT_EQ(1u, executed.size());
   EXPECT_EQ((std::vector<std::string>{primary->GetId(), a, b}), Strings(executed[0]->GetVms()));
   Ivex::Placement::PlacementManager::VmsBeingPlaced beingPlaced;
   manager->GetVmsBeingPlaced(beingPlaced);
   // The recommendation says host-a for this VM, but the record of VMs being placed has the
   // inventory key.
   EXPECT_EQ(kLocalKey, beingPlaced[primary->GetId()].first);
   EXPECT_EQ("host-b", beingPlaced[a].first);
   // The agent VM the server could not place gets its resource event, posted
   // from a pool thread; the case ends once it is, while its event manager is in.
   EXPECT_TRUE(events->WaitFor("zeb.event.NotEnoughResourcesToStartVmEvent", 1));
}

// An unanswered request is handed to the simple engine after 15 seconds, and an answer that
// arrives later must not place the VM again.
TEST_F(RemotePlacementEngineTest, SilenceFailsOverAfterTheTimeoutAndALateAnswerIsIgnored)
{
   const std::string a = AddVm("a", {"host-b"})->GetId();
   server->Script({TestManagementServer::Silent()});
   Place({{a, 0}});
   ASSERT_TRUE(server->WaitForHandled(1));
   // The server may see the request before the timer is armed. Moving the clock too early would
   // pass the due time without a timer to fire.
   ASSERT_TRUE(WaitForRemoteTimers(1));
   const int32_t requestId = server->Seen()[0]->GetRequestId();

   // One microsecond short of the time-out nothing may have happened; the next microsecond
   // completes the 15 seconds.
   clock.Advance(15 * kMicrosPerSecond - 1);
   EXPECT_TRUE(updates->Updates().empty());
   clock.Advance(1);
   // The simple engine answered on the timer's thread.
   ASSERT_EQ(1u, updates->Updates().size());
   ASSERT_TRUE(execution->WaitForRecommendations(1));
   EXPECT_EQ((std::map<std::string, std::string>{{a, "host-b"}}),
             Placed(updates->Updates()[0].second->GetRecommendation()));

   // The late answer carries the right request id but names host-c, while the simple engine chose
   // host-b. If it were taken, the host checked at the end would differ.
   server->Call([&](OvoServiceImpl& agent) {
      agent.SetPlacementUpdate(MakeUpdate(requestId, "RequestCompleted", {{a, "VmFailover", 2}}, {}).Get());
   });
   EXPECT_EQ(1u, updates->Updates().size());
   size_t executed = 0;
   execution->WithLock([&]() { executed = execution->recommendations.size(); });
   EXPECT_EQ(1u, executed);
   Ivex::Placement::PlacementManager::VmsBeingPlaced beingPlaced;
   manager->GetVmsBeingPlaced(beingPlaced);
   EXPECT_EQ("host-b", beingPlaced[a].first);
}

// A request the server hands back need not wait for the 15 seconds.
TEST_F(RemotePlacementEngineTest, HandBackGoesToTheSimpleEngineAtOnce)
{
   const std::string a = AddVm("a", {"host-c"})->GetId();
   server->Script({TestManagementServer::FallBack("DW gives the request back")});
   Place({{a, 0}});
   ASSERT_TRUE(server->WaitForHandled(1));
   // The simple engine ran on the server's thread, before any clock move.
   ASSERT_EQ(1u, updates->Updates().size());
   EXPECT_EQ((std::map<std::string, std::string>{{a, "host-c"}}),
             Placed(updates->Updates()[0].second->GetRecommendation()));
   ASSERT_TRUE(execution->WaitForRecommendations(1));
   // The timer still fires and finds nothing outstanding.
   ASSERT_TRUE(WaitForRemoteTimers(1));
   clock.Advance(15 * kMicrosPerSecond);
   EXPECT_EQ(1u, updates->Updates().size());
}

// A failed or rejected answer is dropped as a whole, whatever it carries, and its VMs become
// placeable again.
TEST_F(RemotePlacementEngineTest, FailedOrRejectedAnswerPutsTheVmsBack)
{
   const std::vector<std::string> statuses = {"RequestFailed", "RequestRejected"};
   for (size_t round = 0; round < statuses.size(); ++round) {
      const std::string status = statuses[round];
      SCOPED_TRACE(status);
      const std::string a = AddVm("a-" + status, {"host-b"})->GetId();
      // The first request of a round is answered and the second is not. The answer holds both a
      // recommendation and a not-placed entry for the VM, so handling either would show.
      server->Script({TestManagementServer::Answer([&](const Ref<Ivex::PlacementRequest>& request) {
                         return MakeUpdate(request->GetRequestId(), status, {{a, "VmFailover", 1}}, {a});
                      }),
                      TestManagementServer::Silent()});
      Place({{a, 0}});
      // The counts run on over both rounds, with two requests each: round 0 waits for 1 and then
      // 2, round 1 for 3 and then 4.
      ASSERT_TRUE(server->WaitForHandled(2 * round + 1));
      ASSERT_TRUE(updates->WaitFor(2 * round + 1));
      // Neither the recommendation nor the not-placed entry was handled.
      Ivex::Placement::PlacementManager::VmsBeingPlaced beingPlaced;
      manager->GetVmsBeingPlaced(beingPlaced);
      EXPECT_EQ(0u, beingPlaced.count(a));
      EXPECT_NE(std::string::npos, Dump().find("Type = VmFailover, Status = ToBePlaced"));
      // Round 0 expects no recommendation yet. Round 1 expects the one that the simple engine made
      // at the end of round 0.
      EXPECT_EQ(round, execution->Recommendations().size());

      // The next pass asks for the VM again.
      Place({});
      ASSERT_TRUE(server->WaitForHandled(2 * round + 2));
      EXPECT_EQ(a, server->Seen().back()->GetEntries()->GetAt(0)->GetVmCfgPath());
      // Its silence ends the request through the simple engine.
      ASSERT_TRUE(WaitForRemoteTimers(2));
      clock.Advance(15 * kMicrosPerSecond);
      ASSERT_TRUE(execution->WaitForRecommendations(round + 1));
      // Takes the VM out again, so that the next round's requests hold its own VM alone.
      manager->CancelPlacement({{a, static_cast<Ivex::PlacementType>(0)}});
   }
}

// Engines 0 and 1 are registered. The ids 2 and -1 are refused even though the request id is
// genuine and still outstanding.
TEST_F(RemotePlacementEngineTest, UpdateFromAnUnregisteredEngineChangesNothing)
{
   const std::string a = AddVm("a", {"host-b"})->GetId();
   server->Script({TestManagementServer::Silent()});
   Place({{a, 0}});
   ASSERT_TRUE(server->WaitForHandled(1));
   const int32_t requestId = server->Seen()[0]->GetRequestId();
   // The clock stands still from here on, so two equal dumps mean that no record changed.
   const std::string before = Dump();
   EXPECT_FALSE(service->PlacementUpdateCb(2, MakeUpdate(requestId, "RequestCompleted", {{a, "VmFailover", 1}}, {})));
   EXPECT_FALSE(service->PlacementUpdateCb(-1, MakeUpdate(requestId, "RequestFailed", {}, {})));
   EXPECT_EQ(before, Dump());
   EXPECT_TRUE(execution->Recommendations().empty());
}

// Every switch of engine starts from empty histories: a VM that failed on
// its only host is offered that host again.
TEST_F(RemotePlacementEngineTest, EachEngineSwitchClearsTheHistories)
{
   const std::string a = AddVm("a", {"host-b"})->GetId();
   const Ivex::Placement::PlacementManager::FailedVms timedOut = {{a, "zeb.fault.Timedout"}};

   // The simple engine places it; its failover fails on host-b.
   LoseTheManagementServer();
   // With the server counted as away this goes straight to the simple engine, and the first update
   // is its answer.
   Place({{a, 0}});
   ASSERT_TRUE(updates->WaitFor(1));
   ASSERT_TRUE(execution->WaitForRecommendations(1));
   EXPECT_TRUE(manager->SimpleEngineInUse().load());
   // The execution host has to be set before the failure is reported, as the repository takes a
   // result only from that host.
   ASSERT_TRUE(manager->SetVmExecutionHost(a, "host-b"));
   manager->HandleFailedPlacement(static_cast<Ivex::PlacementType>(0), "host-b", timedOut, "op-1");
   EXPECT_EQ(Ivex::Placement::HostIdSet{"host-b"}, FailedHosts(a));

   // The management server is back: the remote request clears the histories.
   server->Script({TestManagementServer::Silent()});
   // The answer is scripted before the heartbeat, so it is ready for the first request the
   // returning server gets.
   server->Call([](OvoServiceImpl& agent) { agent.SetHeartBeat(); });
   // No call to Place follows. Moving the clock is enough to bring on the next request, which goes
   // to the remote engine.
   clock.Advance(60 * kMicrosPerSecond);
   ASSERT_TRUE(server->WaitForHandled(1));
   EXPECT_FALSE(manager->SimpleEngineInUse().load());
   EXPECT_TRUE(FailedHosts(a).empty());
   // The attempts are gone together with the failed hosts.
   EXPECT_TRUE(manager->HasNoFailoverAttempts(a));
   EXPECT_EQ(a, server->Seen()[0]->GetEntries()->GetAt(0)->GetVmCfgPath());

   ASSERT_TRUE(WaitForRemoteTimers(1));
   // Its silence hands the request to the simple engine, which switches
   // back and finds host-b free of failures again.
   clock.Advance(15 * kMicrosPerSecond);
   // The silent request gives no update of its own: the first came from the simple engine at the
   // start, the second from the same engine now.
   ASSERT_EQ(2u, updates->Updates().size());
   EXPECT_EQ((std::map<std::string, std::string>{{a, "host-b"}}),
             Placed(updates->Updates()[1].second->GetRecommendation()));
   ASSERT_TRUE(execution->WaitForRecommendations(2));
   EXPECT_TRUE(manager->SimpleEngineInUse().load());
}

// While the management server counts as away its answer reaches the simple
// engine, which completes the request with it as it came; the request stays
// outstanding at the remote engine until its timer hands it over.
TEST_F(RemotePlacementEngineTest, AnswerWhileTheServerCountsAsAwayGoesThroughUntranslated)
{
   const std::string a = AddVm("a", {"host-b"})->GetId();
   server->Script({TestManagementServer::Silent()});
   Place({{a, 0}});
   ASSERT_TRUE(server->WaitForHandled(1));
   // Makes sure the remote timer is armed before the time jumps, since the end of the test needs
   // it to fire.
   ASSERT_TRUE(WaitForRemoteTimers(1));
   const int32_t requestId = server->Seen()[0]->GetRequestId();

   // The jump goes past 15 seconds, yet the answer below is expected to be the first update.
   // Setting the time leaves the timer pending; the later Advance runs it.
   LoseTheManagementServer();
   Ref<Ivex::PlacementUpdate> answer = MakeUpdate(requestId, "RequestCompleted", {{a, "VmFailover", 1}}, {});
   server->Call([&](OvoServiceImpl& agent) { agent.SetPlacementUpdate(answer.Get()); });
   ASSERT_EQ(1u, updates->Updates().size());
   // 0 is the simple engine, although the request went out through the remote one.
   EXPECT_EQ(0, updates->Updates()[0].first);
   // Compares addresses: the service got the very object the server sent, not a translated one.
   EXPECT_EQ(answer.Get(), updates->Updates()[0].second.Get());
   ASSERT_TRUE(execution->WaitForRecommendations(1));

   // The request has ended: its timer places nothing a second time.
   clock.Advance(15 * kMicrosPerSecond);
   EXPECT_EQ(1u, updates->Updates().size());
   EXPECT_EQ(1u, execution->Recommendations().size());
}

// Reservations answered by the management server: the placed one and the one
// not placed reach the requesting host (here the master itself) as one result.
TEST_F(RemotePlacementEngineTest, ReservationResultsGoToTheRequestingHost)
{
   Ref<OvoTest::RecordingDaktPolicy> policy(new OvoTest::RecordingDaktPolicy);
   Ivex::Policies::SetDaktReservationReceiver(policy);
   Ref<Ivex::Dakt::DaktVmReservationManagerImpl> dakt =
      Lattix::RefCast<Ivex::Dakt::DaktVmReservationManagerImpl>(Ivex::Dakt::GetDaktVmReservationManager());
   Ref<Notifications::Notification<Notifications::ClusterStateChange>> master(
      new Notifications::Notification<Notifications::ClusterStateChange>(
         Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(Notifications::CLUSTER_MASTER))));
   // BecomeMaster in SetUp reached the placement manager only, so the reservation manager is told
   // here.
   dakt->Handle(master.Get());
   Ref<Vm> reserved = AddVm("r", {"host-b"});
   // Reservations are for running VMs, whereas AddVm makes them powered off.
   reserved->powerState = Ivex::Inventory::POWERED_ON;
   Ref<Vm> refused = AddVm("q", {"host-c"});
   refused->powerState = Ivex::Inventory::POWERED_ON;

   server->Script({TestManagementServer::Answer([&](const Ref<Ivex::PlacementRequest>& request) {
      Ref<Ivex::PlacementUpdate> update = MakeUpdate(request->GetRequestId(), "RequestCompleted",
                                                     {{reserved->GetId(), "VmReservation", 1}}, {refused->GetId()});
      // MakeUpdate writes VmFailover into its entries. The type is corrected here so that the
      // refusal counts for the reservation.
      update->GetNotPlacedVms()->GetAt(0)->SetPlacementType("VmReservation");
      return update;
   })});
   // The 77 is the issue time of the request. It has to come back unchanged in each result, so the
   // requesting host can match the two.
   dakt->ProcessReservationRequest({{reserved->GetId(), 2}, {refused->GetId(), 2}}, kThisHost, 77);
   // The reservation is not sent on at once; it goes out when the clock has moved.
   clock.Advance(30 * kMicrosPerSecond);
   ASSERT_TRUE(server->WaitForHandled(1));
   ASSERT_TRUE(policy->WaitForDeliveries(1));

   // Keyed by VM, because the order of the entries in the result is not fixed.
   std::map<std::string, std::pair<int32_t, int64_t>> results;
   for (const Ivex::VmReservationResult::Entry& entry : policy->Delivered()[0]->entries) {
      results[entry.vmId] = {static_cast<int32_t>(entry.result), entry.requestIssueTime};
   }
   EXPECT_EQ((std::map<std::string, std::pair<int32_t, int64_t>>{
                {reserved->GetId(), {Ivex::VmReservationResult::ENOUGH_RESOURCE, 77}},
                {refused->GetId(), {Ivex::VmReservationResult::NOT_ENOUGH_RESOURCE, 77}}}),
             results);
   // Placed and refused VM share one delivery instead of getting one each.
   EXPECT_EQ(1u, policy->Delivered().size());
   // The receiver must be called with no lock held, as it may call back into the agent.
   EXPECT_FALSE(policy->DeliveredUnderLock());
}

// A failover reservation for an FT primary places its secondary under the
// primary's key, so the result reaches the host that asked for the primary.
TEST_F(RemotePlacementEngineTest, FtReserveFailoverResultIsForThePrimary)
{
   Ref<OvoTest::RecordingDaktPolicy> policy(new OvoTest::RecordingDaktPolicy);
   Ivex::Policies::SetDaktReservationReceiver(policy);
   Ref<Ivex::Dakt::DaktVmReservationManagerImpl> dakt =
      Lattix::RefCast<Ivex::Dakt::DaktVmReservationManagerImpl>(Ivex::Dakt::GetDaktVmReservationManager());
   Ref<Notifications::Notification<Notifications::ClusterStateChange>> master(
      new Notifications::Notification<Notifications::ClusterStateChange>(
         Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(Notifications::CLUSTER_MASTER))));
   dakt->Handle(master.Get());
   Ref<Vm> primary = AddVm("fp", {"host-b", "host-c"});
   primary->powerState = Ivex::Inventory::POWERED_ON;
   primary->ftRole = Ivex::Inventory::FT_PRIMARY;
   primary->ftState = 2;
   primary->ftPair = Path("fs");
   // The primary runs on host-b and, by the entry further down, the secondary on host-c.
   primary->hostMoIds["host-b"] = "vm-1";
   Ref<Vm> secondary = AddVm("fs", {});
   secondary->powerState = Ivex::Inventory::POWERED_ON;
   secondary->ftRole = Ivex::Inventory::FT_SECONDARY;
   secondary->ftPair = primary->GetId();
   secondary->hostMoIds["host-c"] = "vm-2";
   // Entered under the key of the secondary, since that is the VM to be placed.
   inventory->migrationCompatible[secondary->GetId()] = {"host-b", "host-c"};

   // The simple engine answers here, as the engine id of 0 confirms below; no script is needed for
   // the server.
   LoseTheManagementServer();
   dakt->ProcessReservationRequest({{primary->GetId(), 4}}, kThisHost, 88);
   clock.Advance(30 * kMicrosPerSecond);
   ASSERT_TRUE(updates->WaitFor(1));
   ASSERT_TRUE(policy->WaitForDeliveries(1));
   EXPECT_EQ(0, updates->Updates()[0].first);
   // One entry and under the key of the primary: the host asked for that VM and has to find it in
   // the result, even though the secondary was the one placed.
   ASSERT_EQ(1u, policy->Delivered()[0]->entries.size());
   EXPECT_EQ(primary->GetId(), policy->Delivered()[0]->entries[0].vmId);
   EXPECT_EQ(Ivex::VmReservationResult::ENOUGH_RESOURCE, policy->Delivered()[0]->entries[0].result);
   EXPECT_EQ(88, policy->Delivered()[0]->entries[0].requestIssueTime);
}

} // namespace
