#include "agent/policies/PolicyManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/interfaces/MsgConnection.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/interfaces/DaktReservationReceiver.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/MasterPeerTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PeerLink.h"
#include "tests/support/dakt/ReservationResultMessages.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/policies/TestMonitoringProvider.h"

using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::ClusterStateChange;
using Ivex::Notifications::DumpStateChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::VmReservationRequest;
using Ivex::Policies::GlobalPolicy;
using Ivex::Policies::LocalDaktPolicy;
using Ivex::Policies::LocalIsolationPolicy;
using Ivex::Policies::LocalVmMonitoringPolicy;
using Ivex::Policies::Policy;
using Ivex::Policies::PolicyManager;
using Ivex::Policies::VmOperations::VmOperationsManager;
using Lattix::Ref;

namespace {

constexpr int32_t kUninitialized = Ivex::Notifications::CLUSTER_UNINITIALIZED;
constexpr int32_t kStartup = Ivex::Notifications::CLUSTER_STARTUP;
constexpr int32_t kSlave = Ivex::Notifications::CLUSTER_SLAVE;
constexpr int32_t kMaster = Ivex::Notifications::CLUSTER_MASTER;
constexpr int32_t kIsolatedMaster = Ivex::Notifications::CLUSTER_ISOLATED_MASTER;

constexpr Ivex::PlacementType kFailover = static_cast<Ivex::PlacementType>(0);
constexpr Ivex::PlacementType kFtRestartSecondary = static_cast<Ivex::PlacementType>(1);

using VmTypes = Ivex::Placement::PlacementManager::VmTypes;
using VmTypeMultimap = Ivex::Placement::PlacementManager::VmTypeMultimap;

size_t Occurrences(const std::string& text, const std::string& needle)
{
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
   }
   return count;
}

// The hook calls of the journalled policies, in call order.
class HookJournal {
public:
   void Add(const std::string& call)
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         calls_.push_back(call);
      }
      added_.notify_all();
   }
   // At most ten seconds: the calls may come from another thread.
   bool WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return added_.wait_for(guard, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
   }
   // The calls since the last Take.
   std::vector<std::string> Take()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<std::string> taken;
      taken.swap(calls_);
      return taken;
   }

private:
   std::mutex lock_;
   std::condition_variable added_;
   std::vector<std::string> calls_;
};

// A real policy whose hooks are journalled; it can refuse a switch, and then
// leaves the real hook uncalled.
template <class Base>
class Journalled : public Base {
public:
   template <class... Arguments>
   Journalled(const std::shared_ptr<HookJournal>& journal, const std::string& name, Arguments&&... arguments)
      : Base(std::forward<Arguments>(arguments)...), journal_(journal), name_(name)
   {
   }

   std::atomic<bool> refuseEnable{false};
   std::atomic<bool> refuseDisable{false};

protected:
   ~Journalled() override = default;

   bool OnEnable() override
   {
      journal_->Add(name_ + " enable");
      return !refuseEnable.load() && Base::OnEnable();
   }
   bool OnDisable() override
   {
      journal_->Add(name_ + " disable");
      return !refuseDisable.load() && Base::OnDisable();
   }

private:
   std::shared_ptr<HookJournal> journal_;
   std::string name_;
};

struct JournalledPolicies {
   Ref<Journalled<GlobalPolicy>> global;
   Ref<Journalled<LocalIsolationPolicy>> isolation;
   Ref<Journalled<LocalVmMonitoringPolicy>> monitoring;
   Ref<Journalled<LocalDaktPolicy>> dakt;
};

std::string StateOf(const Policy& policy)
{
   return policy._state.load() == Policy::ENABLED ? "ENABLED" : "DISABLED";
}

// The whole subsystem on the real inventory and bus, a recording placement
// manager (the post hook's managers hand it their placements) and a recording
// event manager. Every manager a test builds leaves the bus when it ends.
class PolicyManagerTest : public OvoTest::Inventory::InventoryFixture {
protected:
   static void SetUpTestSuite()
   {
      InventoryFixture::SetUpTestSuite();
      OvoTest::StartPeerLinkTransport();
   }

   PolicyManagerTest()
   {
      Ivex::Placement::SetPlacementManager(placement_);
      events_->Install();
      manager_->updateQueue->Start(true);
   }
   ~PolicyManagerTest() override
   {
      for (const Ref<PolicyManager>& built : built_) {
         Retire(built);
      }
      RegisterMsgTypeListener(29, nullptr);
      Ivex::Policies::SetDaktReservationReceiver(nullptr);
      events_->Uninstall();
      Ivex::Placement::SetPlacementManager(nullptr);
   }

   Ref<PolicyManager> Initialized()
   {
      Ref<PolicyManager> policies(new PolicyManager());
      policies->Initialize();
      built_.push_back(policies);
      return policies;
   }

   // The four policies replaced by journalled ones over the same queue,
   // managers and cache; the originals leave the bus.
   JournalledPolicies Journal(PolicyManager& policies)
   {
      StopListening(policies);
      JournalledPolicies journalled;
      journalled.global = new Journalled<GlobalPolicy>(journal_, "global", policies._workQueue,
                                                       policies._globalVmOpManager, policies._clusterConfigCache);
      journalled.isolation = new Journalled<LocalIsolationPolicy>(journal_, "isolation", policies._workQueue,
                                                                  policies._clusterConfigCache);
      journalled.monitoring = new Journalled<LocalVmMonitoringPolicy>(
         journal_, "monitoring", policies._workQueue, policies._localVmOpManager, policies._clusterConfigCache);
      journalled.dakt = new Journalled<LocalDaktPolicy>(journal_, "dakt", policies._workQueue,
                                                        policies._daktVmOpManager, policies._clusterConfigCache);
      policies._globalPolicy = journalled.global;
      policies._localIsolationPolicy = journalled.isolation;
      policies._localVmMonitoringPolicy = journalled.monitoring;
      policies._localDaktPolicy = journalled.dakt;
      return journalled;
   }

   static void Publish(PolicyManager& policies, int32_t state)
   {
      Ref<Notification<ClusterStateChange>> notification(
         new Notification<ClusterStateChange>(Ref<ClusterStateChange>(new ClusterStateChange(state))));
      policies.Handle(notification.Get());
   }

   // Waits until the queue ran every item queued so far and the post hook
   // after them reached the last (global) manager: every manager's pass
   // first cancels through the placement manager, once, and the hook of the
   // marker's batch begins after the marker read the count. The global pass
   // may still be placing when this returns; the next batch begins only
   // after that hook returned.
   void DrainQueue(PolicyManager& policies)
   {
      auto counted = std::make_shared<std::promise<size_t>>();
      std::future<size_t> count = counted->get_future();
      Ref<OvoTest::RecordingPlacement> placement = placement_;
      policies._workQueue->Enqueue([counted, placement]() { counted->set_value(placement->Cancelled().size()); });
      ASSERT_EQ(std::future_status::ready, count.wait_for(std::chrono::seconds(30)))
         << "the policy queue did not reach the marker";
      ASSERT_TRUE(placement_->WaitForCancellations(count.get() + 3)) << "the post hook did not run";
   }

   // A protected VM of the inventory on another host.
   void AddProtectedVm(const std::string& vmId)
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {"host-2"});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->desiredProtected = true;
   }

   // A reservation request of the manager waiting for its answer; the
   // answer is journalled as "<label> <vm id>: <result>".
   void AddPendingRequest(VmOperationsManager& operations, const std::string& vmId, const std::string& label)
   {
      std::shared_ptr<HookJournal> journal = journal_;
      auto answered = [journal, label](const std::string& answeredVmId,
                                       const Ref<Ivex::Policies::VmOperations::TerminateState>&,
                                       Ivex::VmReservationResult::ResultValue result) {
         journal->Add(label + " " + answeredVmId + ": " + std::to_string(static_cast<int32_t>(result)));
      };
      Ref<VmOperationsManager::RequestVmReservationOperation> request(
         new VmOperationsManager::RequestVmReservationOperation(vmId, nullptr, nullptr, answered));
      YoxMutex::ScopedLock hold(operations._lock.Get());
      operations._daktReservationRequests[vmId] = request;
   }

   static size_t PendingRequests(VmOperationsManager& operations)
   {
      YoxMutex::ScopedLock hold(operations._lock.Get());
      return operations._daktReservationRequests.size();
   }

   Ref<OvoTest::RecordingPlacement> placement_{new OvoTest::RecordingPlacement()};
   Ref<OvoTest::RecordingEventManager> events_{new OvoTest::RecordingEventManager()};
   std::shared_ptr<HookJournal> journal_{std::make_shared<HookJournal>()};
   OvoTest::RaisedLogLevel level_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
   // Retired when the test ends.
   std::vector<Ref<PolicyManager>> built_;

private:
   // The configuration listeners that the policies' Start added.
   static void StopListening(PolicyManager& policies)
   {
      if (policies._localVmMonitoringPolicy) {
         Notification<ClusterConfigChange>::RemoveListener(policies._localVmMonitoringPolicy.Get());
      }
      if (policies._localDaktPolicy) {
         Notification<ClusterConfigChange>::RemoveListener(policies._localDaktPolicy.Get());
      }
   }

   // Off the bus: the manager's listeners, the policies (disabled as
   // Uninitialized does it), the configuration listeners; then the queue
   // runs dry.
   void Retire(const Ref<PolicyManager>& policies)
   {
      Notification<ClusterStateChange>::RemoveListener(policies.Get());
      Notification<DumpStateChange>::RemoveListener(policies.Get());
      if (policies->_globalPolicy && policies->_localIsolationPolicy && policies->_localVmMonitoringPolicy &&
          policies->_localDaktPolicy && policies->_daktVmOpManager) {
         Publish(*policies, kUninitialized);
      }
      StopListening(*policies);
      if (policies->_clusterConfigCache) {
         policies->_clusterConfigCache->Stop();
      }
      if (policies->_workQueue) {
         DrainQueue(*policies);
      }
   }
};

// Initialize builds every part over the one "PolicyManager" queue, wires
// each policy to its own manager, publishes the component-protection policy,
// starts the queue and registers the manager; every policy stays DISABLED.
TEST_F(PolicyManagerTest, InitializeBuildsEveryPartOverTheOneQueue)
{
   const size_t stateListeners = Notification<ClusterStateChange>::GetListenerCount();
   const size_t dumpListeners = Notification<DumpStateChange>::GetListenerCount();
   const size_t configListeners = Notification<ClusterConfigChange>::GetListenerCount();
   const size_t vmListeners = Notification<Ivex::Notifications::VmStateChange>::GetListenerCount();
   OvoTest::CapturedLog log;
   Ref<PolicyManager> policies = Initialized();

   ASSERT_TRUE(policies->_lock);
   EXPECT_EQ("PolicyManager", policies->_lock->GetName());
   EXPECT_EQ(4, policies->_lock->GetRank());
   ASSERT_TRUE(policies->_workQueue);
   EXPECT_TRUE(policies->_workQueue->IsStarted());

   ASSERT_TRUE(policies->_globalVmOpManager);
   ASSERT_TRUE(policies->_localVmOpManager);
   ASSERT_TRUE(policies->_daktVmOpManager);
   EXPECT_NE(policies->_globalVmOpManager.Get(), policies->_localVmOpManager.Get());
   EXPECT_NE(policies->_globalVmOpManager.Get(), policies->_daktVmOpManager.Get());
   EXPECT_NE(policies->_localVmOpManager.Get(), policies->_daktVmOpManager.Get());
   for (VmOperationsManager* operations :
        {policies->_globalVmOpManager.Get(), policies->_localVmOpManager.Get(), policies->_daktVmOpManager.Get()}) {
      EXPECT_EQ(policies->_workQueue.Get(), operations->_workQueue.Get());
   }
   ASSERT_TRUE(policies->_clusterConfigCache);
   EXPECT_EQ(policies->_workQueue.Get(), policies->_clusterConfigCache->_workQueue.Get());

   ASSERT_TRUE(policies->_globalPolicy);
   EXPECT_EQ(policies->_globalVmOpManager.Get(), policies->_globalPolicy->_vmOpManager.Get());
   EXPECT_EQ(policies->_clusterConfigCache.Get(), policies->_globalPolicy->_clusterConfigCache.Get());
   ASSERT_TRUE(policies->_localIsolationPolicy);
   EXPECT_EQ(policies->_workQueue.Get(), policies->_localIsolationPolicy->_workQueue.Get());
   EXPECT_EQ(policies->_clusterConfigCache.Get(), policies->_localIsolationPolicy->_clusterConfigCache.Get());
   ASSERT_TRUE(policies->_localVmMonitoringPolicy);
   EXPECT_EQ(policies->_localVmOpManager.Get(), policies->_localVmMonitoringPolicy->_vmOpManager.Get());
   ASSERT_TRUE(policies->_localDaktPolicy);
   EXPECT_EQ(policies->_daktVmOpManager.Get(), policies->_localDaktPolicy->_vmOpManager.Get());
   EXPECT_EQ(static_cast<Ivex::Policies::DaktReservationReceiver*>(policies->_localDaktPolicy.Get()),
             Ivex::Policies::GetDaktReservationReceiver().Get());

   for (Policy* policy : {static_cast<Policy*>(policies->_globalPolicy.Get()),
                          static_cast<Policy*>(policies->_localIsolationPolicy.Get()),
                          static_cast<Policy*>(policies->_localVmMonitoringPolicy.Get()),
                          static_cast<Policy*>(policies->_localDaktPolicy.Get())}) {
      EXPECT_EQ("DISABLED", StateOf(*policy));
   }
   EXPECT_EQ(stateListeners + 1, Notification<ClusterStateChange>::GetListenerCount());
   EXPECT_EQ(dumpListeners + 1, Notification<DumpStateChange>::GetListenerCount());
   // Started: the cache (configurations and VMs), VM monitoring and
   // component protection (configurations); no policy listens for VMs yet.
   EXPECT_EQ(configListeners + 3, Notification<ClusterConfigChange>::GetListenerCount());
   EXPECT_EQ(vmListeners + 1, Notification<Ivex::Notifications::VmStateChange>::GetListenerCount());
   // Nothing switched yet.
   EXPECT_EQ(0u, Occurrences(log.Text(), "Transitioning to"));
}

// Message 29 from this slave's master, over real TLS, reaches the
// component-protection manager's pending request.
TEST_F(PolicyManagerTest, ReservationResultsFromTheMasterReachTheComponentProtectionManager)
{
   const std::string vmId = "/ulmo/volumes/ds1/dakt/dakt.cfg";
   Ref<PolicyManager> policies = Initialized();
   OvoTest::Inventory::MasterPeer master;
   ASSERT_TRUE(master.Connection());
   clusterManager_->SetMaster(master.Connection());
   AddPendingRequest(*policies->_daktVmOpManager, vmId, "dakt");
   AddPendingRequest(*policies->_localVmOpManager, vmId, "local");
   AddPendingRequest(*policies->_globalVmOpManager, vmId, "global");

   master.Write(OvoTest::Dakt::ResultBytes(
      OvoTest::Dakt::ResultText({{vmId, Ivex::VmReservationResult::NOT_ENOUGH_RESOURCE, 5}})));
   ASSERT_TRUE(journal_->WaitFor(1));
   EXPECT_EQ(std::vector<std::string>{"dakt " + vmId + ": 1"}, journal_->Take());
}

// After each batch of the queue the post hook runs the local, the
// component-protection and the global manager, in that order: each hands
// its placement to the placement manager in turn.
TEST_F(PolicyManagerTest, ThePostHookRunsLocalThenComponentProtectionThenGlobal)
{
   const std::string local = "/ulmo/volumes/ds1/local/local.cfg";
   const std::string dakt = "/ulmo/volumes/ds1/dakt/dakt.cfg";
   const std::string global = "/ulmo/volumes/ds1/global/global.cfg";
   for (const std::string& vmId : {local, dakt, global}) {
      AddProtectedVm(vmId);
   }
   Ref<PolicyManager> policies = Initialized();
   DrainQueue(*policies);
   placement_->WithLock([&] {
      placement_->placed.clear();
      placement_->cancelled.clear();
   });

   // Added in another order than the hook's.
   ASSERT_TRUE(policies->_globalVmOpManager->Place(global, kFailover));
   ASSERT_TRUE(policies->_daktVmOpManager->Place(dakt, kFailover));
   ASSERT_TRUE(policies->_localVmOpManager->Place(local, kFailover));
   EXPECT_TRUE(placement_->Placed().empty());
   // The first batch's hook hands the placements over; the second batch
   // begins only after that hook returned, and its hook passes again.
   DrainQueue(*policies);
   DrainQueue(*policies);
   const std::vector<VmTypes> placed = {{{local, kFailover}}, {{dakt, kFailover}}, {{global, kFailover}}};
   EXPECT_EQ(placed, placement_->Placed());
   const std::vector<VmTypeMultimap> cancelled = {{{local, kFtRestartSecondary}},
                                                  {{dakt, kFtRestartSecondary}},
                                                  {{global, kFtRestartSecondary}},
                                                  {},
                                                  {},
                                                  {}};
   EXPECT_EQ(cancelled, placement_->Cancelled());
}

// Each role notification logs its line at trivia and switches the global
// policy first, then isolation, VM monitoring and component protection; a
// policy already in the wanted state is not called.
TEST_F(PolicyManagerTest, RolesSwitchTheGlobalPolicyFirstAndOnlyOnAChange)
{
   const std::vector<std::string> none;
   const std::vector<std::string> enableLocal = {"isolation enable", "monitoring enable", "dakt enable"};
   const std::vector<std::string> enableAll = {"global enable", "isolation enable", "monitoring enable",
                                               "dakt enable"};
   const std::vector<std::string> disableLocal = {"isolation disable", "monitoring disable", "dakt disable"};
   const std::vector<std::string> disableAll = {"global disable", "isolation disable", "monitoring disable",
                                                "dakt disable"};
   struct Step {
      int32_t state;
      std::vector<std::string> hooks;
   };
   struct Case {
      const char* name;
      std::vector<Step> steps;
      // After the last step: the global policy, and the local three.
      bool globalEnabled;
      bool localEnabled;
   };
   const Case cases[] = {
      {"slave first", {{kSlave, enableLocal}}, false, true},
      {"startup first", {{kStartup, enableLocal}}, false, true},
      {"isolated master first", {{kIsolatedMaster, enableLocal}}, false, true},
      {"uninitialized first", {{kUninitialized, none}}, false, false},
      {"master first", {{kMaster, enableAll}}, true, true},
      {"master after slave", {{kSlave, enableLocal}, {kMaster, {"global enable"}}}, true, true},
      {"slave after master", {{kMaster, enableAll}, {kSlave, {"global disable"}}}, false, true},
      {"isolated master after master", {{kMaster, enableAll}, {kIsolatedMaster, {"global disable"}}}, false, true},
      {"startup after master", {{kMaster, enableAll}, {kStartup, {"global disable"}}}, false, true},
      {"uninitialized after master", {{kMaster, enableAll}, {kUninitialized, disableAll}}, false, false},
      {"uninitialized after slave", {{kSlave, enableLocal}, {kUninitialized, disableLocal}}, false, false},
      {"slave after uninitialized", {{kMaster, enableAll}, {kUninitialized, disableAll}, {kSlave, enableLocal}},
       false, true},
      {"master twice", {{kMaster, enableAll}, {kMaster, none}}, true, true},
      {"slave twice", {{kSlave, enableLocal}, {kSlave, none}}, false, true},
      {"slave after isolated master", {{kIsolatedMaster, enableLocal}, {kSlave, none}}, false, true},
   };
   const char* const lines[] = {
      "Transitioning to uninitialized (0) and disabling global and local policies",
      "Transitioning to startup (1) and disabling global policy and enabling local policy",
      "Transitioning to slave (2) and disabling global policy and enabling local policy",
      "Transitioning to master (3) and enabling global and local policies",
      "Transitioning to isolated master (4) and disabling global policy and enabling local policy",
   };
   Ref<PolicyManager> policies = Initialized();
   JournalledPolicies journalled = Journal(*policies);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Every case starts with all four DISABLED.
      Publish(*policies, kUninitialized);
      journal_->Take();
      for (size_t step = 0; step < c.steps.size(); ++step) {
         SCOPED_TRACE("step " + std::to_string(step));
         const Step& s = c.steps[step];
         OvoTest::CapturedLog log;
         Publish(*policies, s.state);
         EXPECT_EQ(s.hooks, journal_->Take());
         EXPECT_EQ("trivia", OvoTest::LevelOf(log.Text(), lines[s.state])) << log.Text();
         EXPECT_EQ(1u, Occurrences(log.Text(), "Transitioning to"));
      }
      EXPECT_EQ(c.globalEnabled ? "ENABLED" : "DISABLED", StateOf(*journalled.global));
      for (Policy* local : {static_cast<Policy*>(journalled.isolation.Get()),
                            static_cast<Policy*>(journalled.monitoring.Get()),
                            static_cast<Policy*>(journalled.dakt.Get())}) {
         EXPECT_EQ(c.localEnabled ? "ENABLED" : "DISABLED", StateOf(*local));
      }
   }
   DrainQueue(*policies);
}

// A hook that answers false keeps its policy's state, the other policies
// switch regardless, and the next notification calls that hook again.
TEST_F(PolicyManagerTest, ARefusedSwitchKeepsTheStateAndIsTriedAgain)
{
   Ref<PolicyManager> policies = Initialized();
   JournalledPolicies journalled = Journal(*policies);
   journalled.monitoring->refuseEnable = true;
   Publish(*policies, kSlave);
   EXPECT_EQ((std::vector<std::string>{"isolation enable", "monitoring enable", "dakt enable"}), journal_->Take());
   EXPECT_EQ("DISABLED", StateOf(*journalled.monitoring));
   EXPECT_EQ("ENABLED", StateOf(*journalled.isolation));

   Publish(*policies, kSlave);
   EXPECT_EQ(std::vector<std::string>{"monitoring enable"}, journal_->Take());
   EXPECT_EQ("DISABLED", StateOf(*journalled.monitoring));

   journalled.monitoring->refuseEnable = false;
   journalled.global->refuseEnable = true;
   Publish(*policies, kMaster);
   EXPECT_EQ((std::vector<std::string>{"global enable", "monitoring enable"}), journal_->Take());
   EXPECT_EQ("ENABLED", StateOf(*journalled.monitoring));
   EXPECT_EQ("DISABLED", StateOf(*journalled.global));

   journalled.global->refuseEnable = false;
   journalled.dakt->refuseDisable = true;
   Publish(*policies, kMaster);
   EXPECT_EQ(std::vector<std::string>{"global enable"}, journal_->Take());
   Publish(*policies, kUninitialized);
   EXPECT_EQ((std::vector<std::string>{"global disable", "isolation disable", "monitoring disable", "dakt disable"}),
             journal_->Take());
   EXPECT_EQ("ENABLED", StateOf(*journalled.dakt));
   journalled.dakt->refuseDisable = false;
   Publish(*policies, kUninitialized);
   EXPECT_EQ(std::vector<std::string>{"dakt disable"}, journal_->Take());
   EXPECT_EQ("DISABLED", StateOf(*journalled.dakt));
   DrainQueue(*policies);
}

// The component-protection manager hears every role after the policies
// are switched: a role that calls no hook still re-sends the pending
// reservation requests (published here, as on the master), Startup leaves
// them, Uninitialized drops them.
TEST_F(PolicyManagerTest, ARepeatedRoleCallsNoHookAndStillResendsPendingRequests)
{
   const std::string vmId = "/ulmo/volumes/ds1/dakt/dakt.cfg";
   Ref<PolicyManager> policies = Initialized();
   JournalledPolicies journalled = Journal(*policies);
   auto published = Listen<VmReservationRequest>();
   AddPendingRequest(*policies->_daktVmOpManager, vmId, "dakt");
   struct Step {
      int32_t state;
      std::vector<std::string> hooks;
      size_t published;
      size_t pendingAfter;
   };
   const Step steps[] = {
      {kMaster, {"global enable", "isolation enable", "monitoring enable", "dakt enable"}, 1, 1},
      {kMaster, {}, 1, 1},
      {kStartup, {"global disable"}, 0, 1},
      {kStartup, {}, 0, 1},
      {kUninitialized, {"isolation disable", "monitoring disable", "dakt disable"}, 0, 0},
      {kMaster, {"global enable", "isolation enable", "monitoring enable", "dakt enable"}, 0, 0},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE("state " + std::to_string(step.state));
      const size_t before = published->Dispatches().size();
      Publish(*policies, step.state);
      EXPECT_EQ(step.hooks, journal_->Take());
      Drain();
      EXPECT_EQ(step.published, published->Dispatches().size() - before);
      EXPECT_EQ(step.pendingAfter, PendingRequests(*policies->_daktVmOpManager));
   }
   for (const auto& dispatch : published->Dispatches()) {
      ASSERT_EQ(1u, dispatch.changes.size());
      EXPECT_EQ(1u, dispatch.changes[0]->placementTypes.count(vmId));
      EXPECT_EQ("host-own", dispatch.changes[0]->hostId);
   }
   DrainQueue(*policies);
}

TEST_F(PolicyManagerTest, AnUnknownRoleIsLoggedAndFatal)
{
   Ref<PolicyManager> policies = Initialized();
   for (int32_t state : {5, -1}) {
      const std::string line = "Received unknown cluster state value: \\(" + std::to_string(state) + "\\)";
      OVO_EXPECT_PANIC(Publish(*policies, state), line + ".*ASSERT agent/policies/PolicyManager.cpp");
   }
}

// The dump at indentation 0: a line break first, the module and manager
// lines, seven member lines each followed by its object's own dump (none for
// a member that is NULL), and the closing line. The component-protection
// manager and the cache are not written.
TEST_F(PolicyManagerTest, TheDumpListsSevenMembersAndNullForAMissingOne)
{
   Ref<PolicyManager> initialized = Initialized();
   // As Initialize leaves it, but two members released.
   Ref<PolicyManager> partial = Initialized();
   Ref<GlobalPolicy> droppedPolicy = partial->_globalPolicy;
   partial->_globalPolicy = nullptr;
   Ref<VmOperationsManager> droppedManager = partial->_localVmOpManager;
   partial->_localVmOpManager = nullptr;
   Ref<PolicyManager> bare(new PolicyManager());

   struct Case {
      const char* name;
      Ref<PolicyManager> policies;
      size_t nullMembers;
   };
   const Case cases[] = {
      {"initialized", initialized, 0},
      {"two members released", partial, 2},
      {"never initialized", bare, 7},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PolicyManager& policies = *c.policies;
      // What the members' own dumps write at indentation 12.
      auto nested = [](const std::function<void(Lattix::Writer*)>& dump) {
         Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
         dump(writer.Get());
         return writer->GetString();
      };
      std::string expected = "\nMODULE = Policy Management\n    PolicyManager = (object)\n";
      const std::pair<const char*, Policy*> members[] = {
         {"_localIsolationPolicy", policies._localIsolationPolicy.Get()},
         {"_localVmMonitoringPolicy", policies._localVmMonitoringPolicy.Get()},
         {"_localDaktPolicy", policies._localDaktPolicy.Get()},
         {"_globalPolicy", policies._globalPolicy.Get()},
      };
      for (const auto& member : members) {
         expected += std::string("        ") + member.first + " = " + Ivex::Policies::AddressText(member.second) +
                     "\n";
         if (member.second != nullptr) {
            expected += nested([&](Lattix::Writer* writer) { member.second->Dump(writer, 12); });
         }
      }
      expected += "        _workQueue = " + Ivex::Policies::AddressText(policies._workQueue.Get()) + "\n";
      if (policies._workQueue) {
         expected += nested([&](Lattix::Writer* writer) { policies._workQueue->Dump(writer, 12); });
      }
      const std::pair<const char*, VmOperationsManager*> managers[] = {
         {"_globalVmOpManager", policies._globalVmOpManager.Get()},
         {"_localVmOpManager", policies._localVmOpManager.Get()},
      };
      for (const auto& member : managers) {
         expected += std::string("        ") + member.first + " = " + Ivex::Policies::AddressText(member.second) +
                     "\n";
         if (member.second != nullptr) {
            expected += nested([&](Lattix::Writer* writer) { member.second->Dump(writer, 12); });
         }
      }
      expected += "\nEND MODULE = Policy Management\n";

      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      Ref<DumpStateChange> record(new DumpStateChange());
      record->writer = writer.Get();
      Ref<Notification<DumpStateChange>> notification(new Notification<DumpStateChange>(record));
      policies.Handle(notification.Get());
      const std::string text = writer->GetString();
      EXPECT_EQ(expected, text);

      size_t memberLines = 0;
      size_t nullLines = 0;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
         if (line.compare(0, 8, "        ") == 0 && line[8] != ' ') {
            ++memberLines;
            nullLines += line.size() > 7 && line.compare(line.size() - 7, 7, " = NULL") == 0 ? 1 : 0;
         }
      }
      EXPECT_EQ(7u, memberLines);
      EXPECT_EQ(c.nullMembers, nullLines);
      // Nested dumps may name their own members so; the manager's are 8 deep.
      EXPECT_EQ(std::string::npos, text.find("\n        _daktVmOpManager"));
      EXPECT_EQ(std::string::npos, text.find("\n        _clusterConfigCache"));
   }
   partial->_globalPolicy = droppedPolicy;
   partial->_localVmOpManager = droppedManager;
}

// A dump request that does not hold exactly one record with a writer is fatal.
TEST_F(PolicyManagerTest, AMalformedDumpRequestIsFatal)
{
   Ref<PolicyManager> policies = Initialized();
   Ref<DumpStateChange> first(new DumpStateChange());
   Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   first->writer = writer.Get();
   Ref<DumpStateChange> second(new DumpStateChange());
   second->writer = writer.Get();
   Ref<DumpStateChange> withoutWriter(new DumpStateChange());
   const std::vector<std::vector<Ref<DumpStateChange>>> lists = {{}, {first, second}, {withoutWriter}};
   for (const auto& list : lists) {
      SCOPED_TRACE(list.size());
      Ref<Notification<DumpStateChange>> notification(new Notification<DumpStateChange>(list.begin(), list.end()));
      OVO_EXPECT_PANIC(policies->Handle(notification.Get()), "ASSERT ");
   }
}

// The module initialiser logs its line, and the process-wide manager it
// builds is initialised and replaced by the next one.
TEST_F(PolicyManagerTest, InitModuleBuildsTheProcessWideManager)
{
   OvoTest::CapturedLog log;
   ASSERT_TRUE(Ivex::Policies::InitModule());
   Ref<PolicyManager> first = Ivex::Policies::GetPolicyManager();
   ASSERT_TRUE(first);
   built_.push_back(first);
   EXPECT_TRUE(first->_workQueue && first->_workQueue->IsStarted());
   EXPECT_EQ("verbose", OvoTest::LevelOf(log.Text(), "Setting up the policy manager subsystem"));

   ASSERT_TRUE(Ivex::Policies::InitModule());
   Ref<PolicyManager> second = Ivex::Policies::GetPolicyManager();
   ASSERT_TRUE(second);
   built_.push_back(second);
   EXPECT_NE(first.Get(), second.Get());
   EXPECT_EQ(2u, Occurrences(log.Text(), "Setting up the policy manager subsystem"));
}

} // namespace
