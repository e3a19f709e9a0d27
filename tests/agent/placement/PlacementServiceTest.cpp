/*
 * Drives the placement service through fake engines, a fake inventory and a settable clock, and
 * checks which engine gets an update, when a request reaches an engine and which VM path serves as
 * placement key. A request set on the service travels through a scheduled loop to PlaceVms of the
 * holding engine, which stores it and wakes the waiting test. The test then ends the request by a
 * completion, a fail-over or an exception, and looks at what the engine receives next. The fakes'
 * answers are fixed, so the order of requests depends on the service alone. Some tests also swap
 * process-wide managers or services and put them back at their end.
 */
#include "agent/placement/PlacementServiceImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementDataSource.h"
#include "agent/placement/PlacementLog.h"
#include "agent/service/OvoServiceImpl.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "common/YoxConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Array.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/OutOfRangeLine.h"
#include "tests/support/TestClock.h"

using Ivex::Placement::kMicrosPerSecond;
using Ivex::Placement::PlacementEngineImpl;
using Ivex::Placement::PlacementServiceImpl;
using Lattix::Ref;

namespace {

// SetUp sets the clock to this before it builds the service, and the heartbeat tests write their
// times as offsets from it.
const int64_t kStart = 1700000000 * kMicrosPerSecond;

// Counts what the service hands it.
class CountingEngine : public PlacementEngineImpl {
public:
   bool SendPlacementRequest(const Ref<Ivex::PlacementRequest>&) override { return false; }
   void ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>&) override { ++updates; }
   // Read by the test straight after ReceivePlacementUpdate with no wait, so the count relies on
   // the update being delivered before that call returns.
   int updates = 0;
};

// Takes every request it is given and keeps it until the test completes it.
class HoldingEngine : public PlacementEngineImpl {
public:
   bool SendPlacementRequest(const Ref<Ivex::PlacementRequest>&) override { return false; }
   void ProcessPlacementUpdate(const Ref<Ivex::PlacementUpdate>&) override {}
   // Returning true takes the request without producing any update, so the service regards it as
   // in progress until the test completes it or fails it over.
   bool PlaceVms(const Ref<Ivex::Placement::PlacementRequestInfo>& info) override
   {
      {
         // The guard must end before the code below: Done locks the same non-recursive mutex, so
         // calling it inside this scope would deadlock.
         std::lock_guard<std::mutex> guard(lock);
         received.push_back(info);
         ++outstanding;
         // A high-water mark that Done never lowers. If a second request came in before Done for
         // the first, it would stay at 2, and the tests expecting 1 would fail even when they look
         // much later.
         mostOutstanding = std::max(mostOutstanding, outstanding);
      }
      changed.notify_all();
      // The request is already recorded and announced here, so WaitFor sees it although the call
      // throws. Done runs first because no test will complete a request that ended in an
      // exception.
      if (info->requestId == throwFor) {
         Done();
         throw Lattix::InvalidArgumentException();
      }
      return true;
   }
   // Counts all requests since the engine was made, not those since the last call: a test waits
   // for 1, then 2, then 3. The predicate is checked before sleeping, so a request that arrived
   // earlier is not missed, and after 20 s the result is false instead of a hang.
   bool WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock);
      return changed.wait_for(guard, std::chrono::seconds(20), [&]() { return received.size() >= count; });
   }
   // Changes only the engine's own count and tells the service nothing. Tests call it before they
   // report the end to the service, because the service may send the next request at once and that
   // would count as two outstanding.
   void Done()
   {
      std::lock_guard<std::mutex> guard(lock);
      --outstanding;
   }

   std::mutex lock;
   std::condition_variable changed;
   // Entries are never removed, so index 0 stays the first request and index 1 the second, also
   // after they have ended.
   std::vector<Ref<Ivex::Placement::PlacementRequestInfo>> received;
   int outstanding = 0;
   int mostOutstanding = 0;
   // The default matches no request, as the tests use positive ids.
   int32_t throwFor = -1;
};

// One live host; every VM asked for is powered off and restartable.
class OneHostDataSource : public Ivex::Placement::PlacementDataSource {
public:
   // Only the host map is filled; the two VM maps stay as the caller passed them.
   void GetInventorySnapshot(HostMap& hosts, VmsByHost&, AgentVms&) override
   {
      Ref<Ivex::Inventory::Host> host(new Ivex::Inventory::Host("host-b"));
      host->state = Ivex::Inventory::SLAVE_LIVE;
      host->inMaintenanceMode = false;
      hosts["host-b"] = host;
   }
   // Makes a new VM object on each call and knows any id, so tests can invent paths freely, but a
   // change made to one returned VM does not show in the next.
   bool GetVm(const std::string& vmId, Ref<Ivex::Inventory::Vm>& vm, bool& isAgentVm) override
   {
      isAgentVm = false;
      vm = new Ivex::Inventory::Vm(vmId);
      vm->powerState = Ivex::Inventory::POWERED_OFF;
      return true;
   }
   int32_t GetNumRequiredAgentVms() override { return 0; }
   void GetCompatibleHosts(const Ivex::Inventory::VmIdSet&, bool, Ivex::Placement::CompatibleHostMap&) override {}
   void GetRestartPriority(const std::string&, bool& enabled, int32_t& priority) override
   {
      enabled = true;
      priority = 3;
   }
   int32_t GetFtSecondaryPriority() override { return 6; }
   // Gives the same answer as GetRestartPriority for each id. With equal priorities there is no
   // reason to rank one VM above another, and the test that compares the placed VMs expects the
   // order of the entries.
   void GetRestartPriorities(const std::set<std::string>& vmIds, std::map<std::string, bool>& enabled,
                             std::map<std::string, int32_t>& priorities) override
   {
      for (const std::string& vmId : vmIds) {
         enabled[vmId] = true;
         priorities[vmId] = 3;
      }
   }
   int32_t GetReadyCondition(const std::string&) override { return 0; }
   bool IsVmReady(const std::string&) override { return true; }
   int32_t GetRestartPriorityTimeout(const std::string&) override { return 600; }
   int32_t GetPostReadyDelay(const std::string&) override { return 0; }
   void GetDependencies(const std::string&, std::vector<std::string>&) override {}
   void SetReadinessFlag(int32_t) override {}
   int32_t GetReadinessFlag() override { return 0; }
   void GetFailoverHosts(Ivex::Placement::HostIdSet&) override {}
   void GetVmsBeingPlaced(Ivex::Placement::PlacementManager::VmsBeingPlaced&) override {}
   void GetNotPreferredHosts(const std::set<std::string>&, const Ivex::Placement::TypeMap&,
                             std::unordered_map<std::string, Ivex::Placement::HostIdSet>&) override
   {
   }
   void SetCallback(Callback&) override {}
   void GetConfigValues(Ivex::Cluster::ClusterConfigValues&) override {}
};

// The type is the same for all entries, so requests built here differ only in id and paths.
Ref<Ivex::PlacementRequestEntry> Entry(const std::string& path)
{
   Ref<Ivex::PlacementRequestEntry> entry = Ivex::PlacementRequestEntry::Create();
   entry->SetVmCfgPath(path);
   entry->SetTypeField("VmFailover");
   return entry;
}

// Keeps order and duplicates, which the append test needs for {z, w, z}. An empty list gives an
// empty array, not null; tests append that to start the loop without adding anything.
Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> Entries(const std::vector<std::string>& paths)
{
   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> entries = Ivex::PlacementRequestEntry::CreateArray();
   for (const std::string& path : paths) {
      entries->Append(Entry(path).Get());
   }
   return entries;
}

Ref<Ivex::PlacementRequest> Request(int32_t requestId, const std::vector<std::string>& paths)
{
   Ref<Ivex::PlacementRequest> request = Ivex::PlacementRequest::Create();
   request->SetRequestId(requestId);
   request->SetEntries(Entries(paths).Get());
   return request;
}

// A null array reads as no paths; the null check stands first in the loop condition so that
// GetLength is not called on it.
std::vector<std::string> Paths(Plexo::DataArray<Ivex::PlacementRequestEntry>* entries)
{
   std::vector<std::string> paths;
   for (int32_t i = 0; entries != nullptr && i < entries->GetLength(); ++i) {
      paths.push_back(entries->GetAt(i)->GetVmCfgPath());
   }
   return paths;
}

class PlacementServiceTest : public ::testing::Test {
protected:
   // The clock must be set before the service is built, since a new service counts as having heard
   // a heartbeat at that moment.
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      clock.SetUtcTimeMicros(kStart);
      service = new PlacementServiceImpl;
   }

   // The holding engine as both engines, after Initialize gave the data source.
   Ref<HoldingEngine> InstallHoldingEngine()
   {
      Ref<HoldingEngine> engine(new HoldingEngine);
      service->Initialize(Ref<Ivex::Placement::PlacementDataSource>(new OneHostDataSource));
      service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(engine.Get()), true, true);
      // Accepts each update and does nothing with it; tests using this helper judge by the
      // requests that reach the engine.
      engine->SetUpdateCallback([](int32_t, const Ref<Ivex::PlacementUpdate>&) { return true; });
      return engine;
   }

   // Declared before the service so that it is destroyed after it.
   OvoTest::TestClock clock;
   Ref<PlacementServiceImpl> service;
};

TEST_F(PlacementServiceTest, HeartbeatWindowIsUnsignedAndInclusive)
{
   const int64_t window = 95 * kMicrosPerSecond;
   struct Case {
      const char* name;
      int64_t utc;
      bool heartBeatFirst;
      bool available;
   };
   // The rows share one service and depend on their order. With the last heartbeat at kStart, a
   // clock at kStart - 1 gives an age of -1, which as an unsigned number is huge and lies outside
   // the window. The fourth row then moves the heartbeat to kStart - 1, so kStart - 1 + window is
   // exactly 95 s old and still available, while kStart + window is one microsecond too old.
   const std::vector<Case> cases = {
      {"new service counts as heard", kStart + window, false, true},
      {"one microsecond past the window", kStart + window + 1, false, false},
      {"clock set back behind the last heartbeat", kStart - 1, false, false},
      {"a heartbeat after the clock went back", kStart - 1, true, true},
      {"exactly the window after that heartbeat", kStart - 1 + window, false, true},
      {"past it again", kStart + window, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      clock.SetUtcTimeMicros(c.utc);
      // Recorded after the clock was set, so the heartbeat carries this row's time.
      if (c.heartBeatFirst) {
         service->RecordHeartBeat();
      }
      EXPECT_EQ(c.available, service->IsManagementServerAvailable());
   }
}

// The module start's two time-outs: a value outside its range, 0 included,
// is logged with its key and read as its default.
TEST_F(PlacementServiceTest, RemoteEngineTimeoutsOutsideTheirRangeTakeTheirDefault)
{
   struct Key {
      const char* key;
      int64_t defaultSeconds;
      int64_t (*read)();
   };
   const Key keys[] = {
      {"ovo.RpePlacementTimeout", 15, &Ivex::Placement::GetRemotePlacementTimeoutMicros},
      {"ovo.RpeDWAvailabilityTimeout", 95, &Ivex::Placement::GetManagementServerAvailabilityTimeoutMicros},
   };
   for (const Key& key : keys) {
      // Besides a negative value and zero, 4294967295 is 2^32 - 1, which would turn into -1 if cut
      // to a signed 32-bit number, and 9223372036854775807 is the largest int64_t, which would
      // overflow when converted to microseconds.
      for (const std::string value : {"-1", "0", "4294967295", "9223372036854775807"}) {
         SCOPED_TRACE(std::string(key.key) + "=" + value);
         YoxConfig::SetString(key.key, value);
         // A new capture per value, so that the line looked for below comes from this read and not
         // from an earlier round.
         OvoTest::CapturedLog log;
         Ivex::Placement::ReadRemoteEngineTimeouts();
         // The default goes back into the configuration before the checks. They still test the bad
         // value, because the getters return what ReadRemoteEngineTimeouts stored.
         YoxConfig::SetString(key.key, std::to_string(key.defaultSeconds));
         EXPECT_EQ(key.defaultSeconds * kMicrosPerSecond, key.read());
         EXPECT_NE(std::string::npos, log.Text().find(OvoTest::OutOfRangeLine(key.key, value, key.defaultSeconds)))
            << log.Text();
      }
   }
   // A value in range is taken as it is. The configuration is back at 15 when the getter is asked,
   // so getting 20 s shows that a change has no effect until the next read.
   YoxConfig::SetString("ovo.RpePlacementTimeout", "20");
   Ivex::Placement::ReadRemoteEngineTimeouts();
   YoxConfig::SetString("ovo.RpePlacementTimeout", "15");
   EXPECT_EQ(20 * kMicrosPerSecond, Ivex::Placement::GetRemotePlacementTimeoutMicros());
   // The stored time-outs outlive this test, so this read brings back the 15 s for tests that run
   // later in the same process.
   Ivex::Placement::ReadRemoteEngineTimeouts();
}

TEST_F(PlacementServiceTest, EngineChoiceFollowsTheHeartbeat)
{
   Ref<CountingEngine> simple(new CountingEngine);
   Ref<CountingEngine> remote(new CountingEngine);
   // The flags decide the id: true and false give 0, false and true give 1, and an engine
   // registered with both gets 2, as a later test checks.
   EXPECT_EQ(0, service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(simple.Get()), true, false));
   EXPECT_EQ(1, service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(remote.Get()), false, true));
   EXPECT_EQ(0, simple->GetEngineId());
   EXPECT_EQ(1, remote->GetEngineId());

   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(7);
   EXPECT_TRUE(service->ReceivePlacementUpdate(7, update));
   // 96 s after the service was built is past the 95 s window, so this update goes to the simple
   // engine. The first update and the one after the new heartbeat go to the remote engine, which
   // makes 2 and 1.
   clock.SetUtcTimeMicros(kStart + 96 * kMicrosPerSecond);
   EXPECT_TRUE(service->ReceivePlacementUpdate(7, update));
   service->RecordHeartBeat();
   EXPECT_TRUE(service->ReceivePlacementUpdate(7, update));
   EXPECT_EQ(2, remote->updates);
   EXPECT_EQ(1, simple->updates);
}

TEST_F(PlacementServiceTest, UpdateFromAnUnregisteredEngineChangesNothing)
{
   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(3);
   update->SetRequestStatus("RequestCompleted");
   // No engine is registered in this test, so id 5 is unknown; the update is refused and no
   // request appears.
   EXPECT_FALSE(service->PlacementUpdateCb(5, update));
   EXPECT_FALSE(service->GetPlacementRequest());
}

TEST_F(PlacementServiceTest, AppendWithoutPendingRequestIsRefused)
{
   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> entries = Ivex::PlacementRequestEntry::CreateArray();
   Ref<Ivex::PlacementRequestEntry> entry = Ivex::PlacementRequestEntry::Create();
   entry->SetVmCfgPath("[] /ulmo/volumes/ds1/a/a.cfg");
   entries->Append(entry.Get());
   // Entries alone do not create a request: the append returns false and there is still nothing
   // pending.
   EXPECT_FALSE(service->AppendPlacementRequestEntries(entries));
   EXPECT_FALSE(service->GetPlacementRequest());
}

TEST_F(PlacementServiceTest, PlacementKeyOfRestartedOrReservedSecondaryIsThePrimaryPath)
{
   const std::string primary = "[] /ulmo/volumes/ds1/p/p.cfg";
   const std::string secondary = "[] /ulmo/volumes/ds1/s/s.cfg";
   struct Case {
      int32_t role;
      bool paired;
      const char* type;
      std::string key;
   };
   // The primary's path is the key only if the VM is a secondary, has a pair and the type is one
   // of the three in the first rows. Each of the next three rows breaks one of these conditions,
   // and the last breaks all of them, so the VM's own path is the key.
   const std::vector<Case> cases = {
      {Ivex::Inventory::FT_SECONDARY, true, "FtRestartSecondary", primary},
      {Ivex::Inventory::FT_SECONDARY, true, "FtReserveSecondary", primary},
      {Ivex::Inventory::FT_SECONDARY, true, "FtReserveFailover", primary},
      {Ivex::Inventory::FT_SECONDARY, true, "VmFailover", secondary},
      {Ivex::Inventory::FT_SECONDARY, false, "FtRestartSecondary", secondary},
      {Ivex::Inventory::FT_PRIMARY, true, "FtRestartSecondary", secondary},
      {Ivex::Inventory::NON_FT, false, nullptr, secondary},
   };
   for (const Case& c : cases) {
      // A null type is shown as a dash, because appending a null pointer to a string is undefined.
      SCOPED_TRACE(std::to_string(c.role) + (c.type ? c.type : "-"));
      Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm(secondary));
      vm->ftRole = c.role;
      if (c.paired) {
         vm->ftPair = primary;
      }
      Ivex::Placement::TypeMap types;
      if (c.type) {
         // The type is filed under the primary's path although the VM asked about is the
         // secondary, so the lookup has to go through ftPair.
         types[primary] = c.type;
      }
      EXPECT_EQ(c.key, service->GetPlacementKey(*vm, types));
   }
}

} // namespace

namespace {

// One request at the engine; a later request replaces the one that waits,
// appended entries join it unless their path is already there.
TEST_F(PlacementServiceTest, OneRequestAtTheEngineAndTheWaitingOneIsReplaced)
{
   Ref<HoldingEngine> engine(new HoldingEngine);
   service->Initialize(Ref<Ivex::Placement::PlacementDataSource>(new OneHostDataSource));
   ASSERT_EQ(2, service->RegisterPlacementEngine(Ref<Ivex::Placement::PlacementEngine>(engine.Get()), true, true));
   // Shared with the callback, which the engine keeps and which may outlive this function's
   // locals.
   auto completed = std::make_shared<std::vector<int32_t>>();
   engine->SetUpdateCallback([completed](int32_t engineId, const Ref<Ivex::PlacementUpdate>& update) {
      // Packs both ids into one number: engine 2 and request 1 give 2001, the value expected
      // below.
      completed->push_back(engineId * 1000 + update->GetRequestId());
      return true;
   });
   const std::string x = "/ulmo/volumes/ds1/x/x.cfg";
   const std::string y = "/ulmo/volumes/ds1/y/y.cfg";
   const std::string z = "/ulmo/volumes/ds1/z/z.cfg";
   const std::string w = "/ulmo/volumes/ds1/w/w.cfg";

   EXPECT_TRUE(service->SetPlacementRequest(Request(1, {x})));
   ASSERT_TRUE(engine->WaitFor(1));
   EXPECT_EQ(1, engine->received[0]->requestId);

   // Request 1 is still at the engine, so 2 waits and is then replaced by 3. The results are not
   // checked, as they depend on whether an earlier loop is still running.
   service->SetPlacementRequest(Request(2, {y}));
   service->SetPlacementRequest(Request(3, {z}));
   ASSERT_TRUE(service->GetPlacementRequest());
   EXPECT_EQ(3, service->GetPlacementRequest()->GetRequestId());
   {
      OvoTest::RaisedLogLevel level(Ivex::Placement::GetPlacementLogger(), Lattix::Service::LOG_VERBOSE);
      OvoTest::CapturedLog log;
      // Request 3 already holds z, so both z entries are ignored and only w is added; the log line
      // must therefore appear twice.
      EXPECT_TRUE(service->AppendPlacementRequestEntries(Entries({z, w, z})));
      const std::string text = log.Text();
      const std::string line = "Ignoring placement request entry as it already exists";
      const size_t first = text.find(line);
      ASSERT_NE(std::string::npos, first) << text;
      // Searching from one past the first match finds only a second occurrence.
      EXPECT_NE(std::string::npos, text.find(line, first + 1)) << text;
   }
   EXPECT_EQ((std::vector<std::string>{z, w}), Paths(service->GetPlacementRequest()->GetEntries()));

   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(1);
   update->SetRequestStatus("RequestCompleted");
   engine->Done();
   service->CompletePlacementRequest(update);
   EXPECT_EQ(std::vector<int32_t>{2001}, *completed);
   // Only a new request or entries start the loop again.
   service->AppendPlacementRequestEntries(Entries({}));
   ASSERT_TRUE(engine->WaitFor(2));
   // The second request to arrive has id 3, so the replaced request 2 never reached the engine.
   EXPECT_EQ(3, engine->received[1]->requestId);
   std::vector<std::string> placed;
   for (const auto& vm : engine->received[1]->otherVms) {
      placed.push_back(vm->GetId());
   }
   EXPECT_EQ((std::vector<std::string>{z, w}), placed);
   EXPECT_EQ(2u, engine->received.size());
   EXPECT_EQ(1, engine->mostOutstanding);
}

} // namespace

namespace {

// Copies the ids under the engine's lock, since PlaceVms may be adding to the list on another
// thread.
std::vector<int32_t> RequestIds(HoldingEngine& engine)
{
   std::lock_guard<std::mutex> guard(engine.lock);
   std::vector<int32_t> ids;
   for (const auto& info : engine.received) {
      ids.push_back(info->requestId);
   }
   return ids;
}

TEST_F(PlacementServiceTest, AnExceptionEndsOnlyItsRequest)
{
   Ref<HoldingEngine> engine = InstallHoldingEngine();
   // Set before the first request is handed over, because PlaceVms reads it without the lock.
   engine->throwFor = 1;
   service->SetPlacementRequest(Request(1, {"/ulmo/volumes/ds1/x/x.cfg"}));
   ASSERT_TRUE(engine->WaitFor(1));
   // Nobody completes request 1, so request 2 can only arrive if the exception itself ended
   // request 1. It may be set while the exception is still being handled and must arrive in that
   // case too.
   service->SetPlacementRequest(Request(2, {"/ulmo/volumes/ds1/y/y.cfg"}));
   ASSERT_TRUE(engine->WaitFor(2));
   EXPECT_EQ((std::vector<int32_t>{1, 2}), RequestIds(*engine));
}

// Off the master the failed-over request is dropped, and no longer blocks the next one.
TEST_F(PlacementServiceTest, FailOverOffTheMasterDropsTheRequestAndFreesTheEngine)
{
   OvoTest::Inventory::StartInventoryProcess();
   // The inventory manager is process-wide, so the current one is kept and put back at the end.
   Ref<Ivex::Inventory::InventoryManager> previous = Ivex::Inventory::GetInventoryManager();
   Ivex::Inventory::SetInventoryManager(
      Ref<Ivex::Inventory::InventoryManager>(new Ivex::Inventory::InventoryManagerImpl()));
   Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(new OvoTest::IdleClusterManager()));
   // The outcome depends on the cluster state, so the test stops here if the state is 3 instead of
   // passing or failing for another reason.
   ASSERT_NE(Ivex::Inventory::GetInventoryManager()->GetClusterState(), 3);

   Ref<HoldingEngine> engine = InstallHoldingEngine();
   service->SetPlacementRequest(Request(1, {"/ulmo/volumes/ds1/x/x.cfg"}));
   ASSERT_TRUE(engine->WaitFor(1));
   Ref<Ivex::Placement::PlacementRequestInfo> first = engine->received[0];
   engine->Done();
   service->FailOverToSimpleEngine(first);
   service->SetPlacementRequest(Request(2, {"/ulmo/volumes/ds1/y/y.cfg"}));
   ASSERT_TRUE(engine->WaitFor(2));
   // The holding engine is registered as the simple engine too, so a request 1 that was handed
   // over instead of dropped would show up here a second time.
   EXPECT_EQ((std::vector<int32_t>{1, 2}), RequestIds(*engine));
   EXPECT_EQ(1, engine->mostOutstanding);

   Ivex::Cluster::SetClusterManager(nullptr);
   Ivex::Inventory::SetInventoryManager(previous);
}

// Sets the request until a loop was scheduled for it: the loop that runs
// before then has already decided about the pending request.
bool SetUntilScheduled(PlacementServiceImpl& service, int32_t requestId, const std::string& path)
{
   // Uses the real steady clock, since the test clock moves only when a test sets it and the limit
   // would never be reached.
   const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   // Each round sets a new request with the same id and path, so repeating it only replaces the
   // pending request with an equal one.
   while (!service.SetPlacementRequest(Request(requestId, {path}))) {
      if (std::chrono::steady_clock::now() > limit) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

// A second, late end of request 1 (a duplicate answer, or its timer handing
// it over) while request 2 is at the engine leaves request 2 in progress:
// request 3 waits until request 2 has ended.
TEST_F(PlacementServiceTest, ALateEndOfAnEarlierRequestKeepsTheLaterOneInProgress)
{
   OvoTest::Inventory::StartInventoryProcess();
   Ref<Ivex::Inventory::InventoryManager> previous = Ivex::Inventory::GetInventoryManager();
   Ivex::Inventory::SetInventoryManager(
      Ref<Ivex::Inventory::InventoryManager>(new Ivex::Inventory::InventoryManagerImpl()));
   Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(new OvoTest::IdleClusterManager()));
   const std::vector<std::string> cases = {"duplicate completion", "late hand-over"};
   int32_t base = 0;
   for (const std::string& late : cases) {
      SCOPED_TRACE(late);
      // Each case needs a service and an engine without history, as the waits and id lists below
      // count from the first request.
      service = new PlacementServiceImpl;
      Ref<HoldingEngine> engine = InstallHoldingEngine();
      Ref<Ivex::PlacementUpdate> first = Ivex::PlacementUpdate::Create();
      first->SetRequestId(base + 1);
      first->SetRequestStatus("RequestCompleted");

      service->SetPlacementRequest(Request(base + 1, {"/ulmo/volumes/ds1/x/x.cfg"}));
      ASSERT_TRUE(engine->WaitFor(1));
      // Kept because the late hand-over below must name the very request that has already ended.
      Ref<Ivex::Placement::PlacementRequestInfo> firstInfo = engine->received[0];
      engine->Done();
      service->CompletePlacementRequest(first);
      service->SetPlacementRequest(Request(base + 2, {"/ulmo/volumes/ds1/y/y.cfg"}));
      ASSERT_TRUE(engine->WaitFor(2));
      if (late == "duplicate completion") {
         service->CompletePlacementRequest(first);
      } else {
         service->FailOverToSimpleEngine(firstInfo);
      }

      // Two loops see request 3 pending; neither may take it.
      ASSERT_TRUE(SetUntilScheduled(*service, base + 3, "/ulmo/volumes/ds1/z/z.cfg"));
      // This succeeds only once the loop scheduled by the call above has decided about request 3,
      // so the check below cannot pass merely because no loop has run yet.
      ASSERT_TRUE(SetUntilScheduled(*service, base + 3, "/ulmo/volumes/ds1/z/z.cfg"));
      EXPECT_EQ((std::vector<int32_t>{base + 1, base + 2}), RequestIds(*engine));

      Ref<Ivex::PlacementUpdate> second = Ivex::PlacementUpdate::Create();
      second->SetRequestId(base + 2);
      second->SetRequestStatus("RequestCompleted");
      engine->Done();
      service->CompletePlacementRequest(second);
      // Completing request 2 does not start the loop, so an empty append does; request 3 was
      // pending all along and now goes out.
      service->AppendPlacementRequestEntries(Entries({}));
      ASSERT_TRUE(engine->WaitFor(3));
      EXPECT_EQ((std::vector<int32_t>{base + 1, base + 2, base + 3}), RequestIds(*engine));
      EXPECT_EQ(1, engine->mostOutstanding);
      // The ids are 1 to 3 in the first case and 11 to 13 in the second, so a leftover from one
      // case cannot be taken for the other.
      base += 10;
   }
   Ivex::Cluster::SetClusterManager(nullptr);
   Ivex::Inventory::SetInventoryManager(previous);
}

} // namespace

namespace {

// Without a placement service the management server's calls do nothing; the
// property read gives a new request with the published one's fields.
TEST_F(PlacementServiceTest, AgentApiWithoutServiceAndThePublishedProperty)
{
   Ref<OvoServiceImpl> agent(new OvoServiceImpl);
   // The fixture has built a service, but the agent looks for the installed one, and this makes
   // sure there is none.
   Ivex::Placement::SetPlacementService(nullptr);
   Ref<Ivex::PlacementUpdate> update = Ivex::PlacementUpdate::Create();
   update->SetRequestId(4);
   update->SetRequestStatus("RequestCompleted");
   agent->SetPlacementUpdate(update.Get());
   agent->SetHeartBeat();
   agent->SetFallbackToSPE("Management server gave up");
   EXPECT_FALSE(agent->GetVmPlacementRequest());
   EXPECT_EQ(0u, agent->GetPlacementRequestVersion());

   Ref<Ivex::PlacementRequest> published = Request(9, {"/ulmo/volumes/ds1/x/x.cfg"});
   Ref<Plexo::Array<std::string>> hosts = Plexo::Array<std::string>::Create();
   hosts->Append("host-b");
   published->SetVisibleHosts(hosts.Get());
   EXPECT_TRUE(agent->SetPlacementRequest(published));
   // Publishing a request raises the version from 0 to 1, and it works without a placement
   // service.
   EXPECT_EQ(1u, agent->GetPlacementRequestVersion());
   Ref<Ivex::PlacementRequest> read = agent->GetVmPlacementRequest();
   ASSERT_TRUE(read);
   EXPECT_NE(published.Get(), read.Get());
   EXPECT_EQ(9, read->GetRequestId());
   EXPECT_EQ(std::vector<std::string>{"/ulmo/volumes/ds1/x/x.cfg"}, Paths(read->GetEntries()));
   ASSERT_NE(nullptr, read->GetVisibleHosts());
   ASSERT_EQ(1, read->GetVisibleHosts()->GetLength());
   EXPECT_EQ("host-b", read->GetVisibleHosts()->GetAt(0));
}

// Nothing published yet: the hand-back has nothing to name and does nothing.
TEST_F(PlacementServiceTest, HandBackBeforeAnyPublicationDoesNothing)
{
   Ref<OvoServiceImpl> agent(new OvoServiceImpl);
   Ivex::SetOvoService(agent);
   // Unlike in the test above, a service with an engine is installed here, so the hand-back does
   // nothing only because no request was published.
   Ivex::Placement::SetPlacementService(service);
   Ref<HoldingEngine> engine = InstallHoldingEngine();
   agent->SetFallbackToSPE("Management server gave up");
   EXPECT_TRUE(RequestIds(*engine).empty());
   EXPECT_FALSE(agent->GetVmPlacementRequest());
   // Both settings are process-wide; clearing them keeps later tests from reaching this test's
   // service and agent.
   Ivex::Placement::SetPlacementService(nullptr);
   Ivex::SetOvoService(nullptr);
}

} // namespace
