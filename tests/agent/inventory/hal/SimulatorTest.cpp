// The inventory simulator on a real inventory and its work queue, on the test
// clock: settings, fake VMs, the run loop's cycles and the lock order.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/inventory/hal/Simulator.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::Simulator;
using Ivex::Inventory::Vm;
using Ivex::Notifications::ClusterConfigChange;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kSecond = 1000000;
constexpr const char* kDs1 = "/ulmo/volumes/ds1";
constexpr const char* kDs2 = "/ulmo/volumes/ds2";

// The simulator's options of one configuration change.
struct SimOptions {
   bool enabled = true;
   int32_t sendInterval = 0;
   int32_t numVms = 0;
   int32_t powerOpsPerMinute = 0;
   int32_t resourceOpsPerMinute = 0;
};

void ApplyOptions(Simulator& simulator, const SimOptions& options)
{
   Ref<ClusterConfigChange> change(new ClusterConfigChange());
   change->values.simEnabled = options.enabled;
   change->values.simSendInterval = options.sendInterval;
   change->values.simNumVms = options.numVms;
   change->values.simPowerOpsPerMinute = options.powerOpsPerMinute;
   change->values.simResourceOpsPerMinute = options.resourceOpsPerMinute;
   Ref<Notification<ClusterConfigChange>> notification(new Notification<ClusterConfigChange>(change));
   simulator.Handle(notification.Get());
}

// The VM records the inventory publishes, in order; a test waits for a count.
class VmRecordSink : public Ivex::Notifications::NotificationHandler<VmStateChange>, public Lattix::ObjectImpl {
public:
   void Handle(const Notification<VmStateChange>* notification) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Ref<VmStateChange>& change : notification->changes) {
         records_.push_back(change);
      }
      arrived_.notify_all();
   }

   // The first count records, once that many came (bounded).
   std::vector<Ref<VmStateChange>> WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      bool reached = arrived_.wait_for(guard, std::chrono::seconds(20), [&]() { return records_.size() >= count; });
      EXPECT_TRUE(reached) << "only " << records_.size() << " of " << count << " records arrived";
      return records_;
   }
   std::vector<Ref<VmStateChange>> Records()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return records_;
   }

protected:
   ~VmRecordSink() override = default;

private:
   std::mutex lock_;
   std::condition_variable arrived_;
   std::vector<Ref<VmStateChange>> records_;
};

// Random draws in script order, then 0.
class ScriptedDraws {
public:
   uint32_t Next()
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (values_.empty()) {
         return 0;
      }
      uint32_t value = values_.front();
      values_.pop_front();
      return value;
   }
   void Clear()
   {
      std::lock_guard<std::mutex> guard(lock_);
      values_.clear();
   }
   void Push(const std::vector<uint32_t>& values)
   {
      std::lock_guard<std::mutex> guard(lock_);
      values_.insert(values_.end(), values.begin(), values.end());
   }

private:
   std::mutex lock_;
   std::deque<uint32_t> values_;
};

std::string FakeId(const std::string& datastore, int32_t number)
{
   return datastore + "/host-own-" + std::to_string(number) + ".hyl";
}

std::vector<std::string> Ids(const std::vector<Ref<VmStateChange>>& records, size_t from = 0)
{
   std::vector<std::string> ids;
   for (size_t i = from; i < records.size(); ++i) {
      ids.push_back(records[i]->id);
   }
   return ids;
}

class SimulatorTest : public OvoTest::Inventory::InventoryFixture {
protected:
   SimulatorTest() : simulator_(new Simulator), sink_(new VmRecordSink)
   {
      manager_->updateQueue->Start(true);
      Notification<VmStateChange>::AddListener(sink_.Get());
      UseDraws(*simulator_);
   }
   ~SimulatorTest() override
   {
      for (const Ref<Simulator>& simulator : started_) {
         Stop(*simulator);
         simulator->SetRandomSource(nullptr);
      }
      Drain();
      Notification<VmStateChange>::RemoveListener(sink_.Get());
      Ivex::Hal::SetChangeApplier(&hostLayer_);
   }

   void UseDraws(Simulator& simulator)
   {
      simulator.SetRandomSource([this]() { return draws_.Next(); });
   }

   // Applies the options; the fixture stops the simulator at the end.
   void Apply(const Ref<Simulator>& simulator, const SimOptions& options)
   {
      bool known = false;
      for (const Ref<Simulator>& started : started_) {
         known = known || started.Get() == simulator.Get();
      }
      if (!known) {
         started_.push_back(simulator);
      }
      ApplyOptions(*simulator, options);
   }
   void Apply(const SimOptions& options) { Apply(simulator_, options); }

   // Switches the simulator off and waits until its run loop ended.
   static void Stop(Simulator& simulator)
   {
      SimOptions off;
      off.enabled = false;
      ApplyOptions(simulator, off);
      simulator.WaitForRunEnd();
   }

   // A datastore of the inventory, mounted by the host, locked or not.
   void AddHostDatastore(const std::string& id, bool locked, const std::string& hostKey = kLocalHostKey)
   {
      Ref<Datastore> datastore = AddDatastore(id, Ivex::Inventory::DATASTORE_TYPE_NFS);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      datastore->masterOwned = locked;
      datastore->hosts.insert(hostKey);
      manager_->datastoresByHost[hostKey].insert(datastore);
   }
   void ClearDatastores()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->datastores.clear();
      manager_->datastoresByMoId.clear();
      manager_->datastoresByHost.clear();
   }

   // Once the records of a cycle arrived: the state read takes the
   // simulator's lock, which the run loop gives up only inside its wait, so
   // on return the loop waits on the test clock. Not after applying options:
   // their wake-up lets the loop measure its wait again, maybe across a move
   // of the clock.
   Simulator::State SyncWithLoop(Simulator& simulator) { return simulator.GetState(); }

   // Microseconds from now to the end of the run loop's wait.
   int64_t WaitLeft() { return clock_.NextWaitDeadline() - clock_.GetMonotonicTimeMicros(); }

   Ref<Simulator> simulator_;
   Ref<VmRecordSink> sink_;
   ScriptedDraws draws_;

private:
   std::vector<Ref<Simulator>> started_;
};

// Cycle length and operations per cycle from the rates and the interval; the
// simulator stays off, so only the settings move.
TEST_F(SimulatorTest, TheCycleFollowsTheRatesAndTheInterval)
{
   struct Case {
      const char* name;
      int32_t powerRate;
      int32_t resourceRate;
      int32_t interval;
      int32_t waitTime;
      int32_t powerOps;
      int32_t resOps;
   };
   const Case cases[] = {
      {"rates 10 and 3 from the rates: 0.3 gives 0", 10, 3, 0, 6000, 1, 0},
      {"rates 10 and 3 every 10 s: 1.67 gives 2, 0.5 gives 1", 10, 3, 10, 10000, 2, 1},
      {"the larger rate sets the cycle", 3, 10, 0, 6000, 0, 1},
      {"no rates: one minute", 0, 0, 0, 60000, 0, 0},
      {"a larger rate below 2 divides by 1", 1, 1, 0, 60000, 1, 1},
      {"a half every second goes up", 30, 0, 1, 1000, 1, 0},
      {"60000 per minute: one millisecond", 60000, 0, 0, 1, 1, 0},
      {"the longest interval", 0, 0, 60, 60000, 0, 0},
   };
   for (const Case& test : cases) {
      Ref<Simulator> fresh(new Simulator);
      SimOptions options;
      options.enabled = false;
      options.powerOpsPerMinute = test.powerRate;
      options.resourceOpsPerMinute = test.resourceRate;
      options.sendInterval = test.interval;
      ApplyOptions(*fresh, options);
      Simulator::State state = fresh->GetState();
      EXPECT_EQ(test.waitTime, state.waitTime) << test.name;
      EXPECT_EQ(test.powerOps, state.numPowerOps) << test.name;
      EXPECT_EQ(test.resOps, state.numResOps) << test.name;
      EXPECT_FALSE(state.running) << test.name;
      EXPECT_FALSE(state.threadActive) << test.name;
   }
}

// A rate above one per millisecond is refused whole: the settings, the fake
// VMs and the on state stay as they were, whatever else the change asks.
TEST_F(SimulatorTest, ARateAboveOnePerMillisecondKeepsTheOldSettings)
{
   AddHostDatastore(kDs1, true);
   SimOptions options;
   options.numVms = 2;
   options.powerOpsPerMinute = 10;
   options.resourceOpsPerMinute = 3;
   Apply(options);
   sink_->WaitFor(2);
   const Simulator::State before = simulator_->GetState();

   struct Case {
      const char* name;
      bool enabled;
      int32_t powerRate;
      int32_t resourceRate;
   };
   const Case cases[] = {
      {"power rate 60001 with more VMs", true, 60001, 0},
      {"resource rate 120000", true, 0, 120000},
      {"switched off with a refused rate", false, 60001, 60001},
   };
   for (const Case& test : cases) {
      SimOptions refused;
      refused.enabled = test.enabled;
      refused.numVms = 5;
      refused.powerOpsPerMinute = test.powerRate;
      refused.resourceOpsPerMinute = test.resourceRate;
      Apply(refused);
      Simulator::State after = simulator_->GetState();
      EXPECT_EQ(6000, after.waitTime) << test.name;
      EXPECT_EQ(1, after.numPowerOps) << test.name;
      EXPECT_EQ(0, after.numResOps) << test.name;
      EXPECT_TRUE(after.running) << test.name;
      EXPECT_TRUE(after.threadActive) << test.name;
      EXPECT_EQ(before.vmIds, after.vmIds) << test.name;
      EXPECT_EQ(2, after.vmCounter) << test.name;
   }
}

// Raising the count numbers new VMs on from the counter, lowering it removes
// as many of the newest, newest first, and a number is never given twice.
TEST_F(SimulatorTest, TheVmCountCreatesNumberedOnAndRemovesTheNewest)
{
   AddHostDatastore(kDs1, true);
   SimOptions options;
   options.numVms = 2;
   Apply(options);
   std::vector<Ref<VmStateChange>> records = sink_->WaitFor(2);
   EXPECT_EQ((std::vector<std::string>{FakeId(kDs1, 0), FakeId(kDs1, 1)}), Ids(records));
   for (const Ref<VmStateChange>& created : records) {
      EXPECT_EQ(created->id, created->moId);
      EXPECT_EQ(0, created->pwrState.value_or(-1));
      ASSERT_TRUE(created->memRes && *created->memRes);
      EXPECT_EQ(0, **created->memRes);
      ASSERT_TRUE(created->cpuRes && *created->cpuRes);
      EXPECT_EQ(0, **created->cpuRes);
      EXPECT_EQ(42 * kMiB, created->overhead.value_or(-1));
      EXPECT_EQ(1, created->ftState.value_or(-1));
      EXPECT_FALSE(created->cleanPwrOff.has_value());
      EXPECT_EQ(Ivex::Inventory::TRI_STATE_UNSET, created->removed);
      EXPECT_TRUE(created->host.empty());
   }

   options.numVms = 5;
   Apply(options);
   records = sink_->WaitFor(5);
   EXPECT_EQ((std::vector<std::string>{FakeId(kDs1, 2), FakeId(kDs1, 3), FakeId(kDs1, 4)}), Ids(records, 2));

   // Three fewer: the three newest go, newest first.
   options.numVms = 2;
   Apply(options);
   records = sink_->WaitFor(8);
   EXPECT_EQ((std::vector<std::string>{FakeId(kDs1, 4), FakeId(kDs1, 3), FakeId(kDs1, 2)}), Ids(records, 5));
   options.numVms = 1;
   Apply(options);
   records = sink_->WaitFor(9);
   EXPECT_EQ(std::vector<std::string>{FakeId(kDs1, 1)}, Ids(records, 8));
   for (size_t i = 5; i < 9; ++i) {
      EXPECT_EQ(1, records[i]->removed) << i;
      EXPECT_FALSE(records[i]->pwrState.has_value()) << i;
      EXPECT_FALSE(records[i]->overhead.has_value()) << i;
      EXPECT_TRUE(records[i]->moId.empty()) << i;
   }
   EXPECT_EQ(std::vector<std::string>{FakeId(kDs1, 0)}, simulator_->GetState().vmIds);

   options.numVms = 3;
   Apply(options);
   records = sink_->WaitFor(11);
   EXPECT_EQ((std::vector<std::string>{FakeId(kDs1, 5), FakeId(kDs1, 6)}), Ids(records, 9));
   Simulator::State state = simulator_->GetState();
   EXPECT_EQ((std::vector<std::string>{FakeId(kDs1, 0), FakeId(kDs1, 5), FakeId(kDs1, 6)}), state.vmIds);
   EXPECT_EQ(7, state.vmCounter);
}

// Fake VMs go on the local host's locked datastores only; without one none is
// made and the counter does not move.
TEST_F(SimulatorTest, FakeVmsGoOnLockedLocalDatastoresOnly)
{
   struct Datastore {
      const char* id;
      bool locked;
      const char* hostKey;
   };
   struct Case {
      const char* name;
      std::vector<Datastore> datastores;
      std::vector<std::string> allowed;
   };
   const Case cases[] = {
      {"no datastores", {}, {}},
      {"only unlocked ones", {{kDs1, false, kLocalHostKey}, {kDs2, false, kLocalHostKey}}, {}},
      {"a locked one of another host", {{kDs1, true, "host-other"}}, {}},
      {"locked beside unlocked",
       {{kDs1, true, kLocalHostKey}, {kDs2, false, kLocalHostKey}, {"/ulmo/volumes/ds3", true, "host-other"}},
       {kDs1}},
      {"two locked", {{kDs1, true, kLocalHostKey}, {kDs2, true, kLocalHostKey}}, {kDs1, kDs2}},
   };
   size_t seen = 0;
   for (const Case& test : cases) {
      ClearDatastores();
      for (const Datastore& datastore : test.datastores) {
         AddHostDatastore(datastore.id, datastore.locked, datastore.hostKey);
      }
      Ref<Simulator> fresh(new Simulator);
      UseDraws(*fresh);
      // Draws 0 and 1 in turn: both datastores of the last case are used.
      draws_.Clear();
      draws_.Push({0, 1, 0});
      SimOptions options;
      options.numVms = 3;
      Apply(fresh, options);
      Drain();
      Simulator::State state = fresh->GetState();
      std::vector<Ref<VmStateChange>> records = sink_->Records();
      const size_t expected = test.allowed.empty() ? 0 : 3;
      EXPECT_EQ(expected, records.size() - seen) << test.name;
      EXPECT_EQ(expected, state.vmIds.size()) << test.name;
      EXPECT_EQ(static_cast<int32_t>(expected), state.vmCounter) << test.name;
      EXPECT_TRUE(state.running) << test.name;
      EXPECT_TRUE(state.threadActive) << test.name;
      std::set<std::string> used;
      for (size_t i = 0; i < state.vmIds.size(); ++i) {
         const std::string& id = state.vmIds[i];
         bool onAllowed = false;
         for (const std::string& allowed : test.allowed) {
            if (id == FakeId(allowed, static_cast<int32_t>(i))) {
               onAllowed = true;
               used.insert(allowed);
            }
         }
         EXPECT_TRUE(onAllowed) << test.name << ": " << id;
      }
      EXPECT_EQ(test.allowed.size(), used.size()) << test.name;
      Stop(*fresh);
      Drain();
      seen = sink_->Records().size();
   }
}

// A cycle does the configured operations at once and then waits its length on
// the clock: 6000 ms with one power operation, 10000 ms with two and one
// resource operation.
TEST_F(SimulatorTest, CyclesDoTheirOperationsAndWaitTheirLength)
{
   struct Case {
      const char* name;
      int32_t interval;
      size_t powerRecords;
      size_t overheadRecords;
      int64_t cycleMicros;
   };
   const Case cases[] = {
      {"from the rates", 0, 1, 0, 6 * kSecond},
      {"every 10 s", 10, 2, 1, 10 * kSecond},
   };
   AddHostDatastore(kDs1, true);
   for (const Case& test : cases) {
      Ref<Simulator> fresh(new Simulator);
      UseDraws(*fresh);
      size_t before = sink_->Records().size();
      SimOptions options;
      options.numVms = 1;
      options.powerOpsPerMinute = 10;
      options.resourceOpsPerMinute = 3;
      options.sendInterval = test.interval;
      Apply(fresh, options);
      const size_t perCycle = test.powerRecords + test.overheadRecords;
      for (int cycle = 0; cycle < 2; ++cycle) {
         std::vector<Ref<VmStateChange>> records = sink_->WaitFor(before + 1 + perCycle * (cycle + 1));
         SyncWithLoop(*fresh);
         size_t power = 0;
         size_t overhead = 0;
         for (size_t i = before + 1 + perCycle * cycle; i < records.size(); ++i) {
            power += records[i]->pwrState ? 1 : 0;
            overhead += records[i]->overhead ? 1 : 0;
         }
         EXPECT_EQ(test.powerRecords, power) << test.name << " cycle " << cycle;
         EXPECT_EQ(test.overheadRecords, overhead) << test.name << " cycle " << cycle;
         EXPECT_EQ(test.cycleMicros, WaitLeft()) << test.name << " cycle " << cycle;

         // A millisecond short of the cycle nothing more happens.
         clock_.Advance(test.cycleMicros - 1000);
         SyncWithLoop(*fresh);
         Drain();
         EXPECT_EQ(before + 1 + perCycle * (cycle + 1), sink_->Records().size()) << test.name;
         EXPECT_EQ(1000, WaitLeft()) << test.name;
         clock_.Advance(1000);
      }
      sink_->WaitFor(before + 1 + perCycle * 3);
      Stop(*fresh);
      Drain();
   }
}

// A powered-on fake VM goes off with a clean power-off; the next operation
// powers it on with no clean power-off at all. The draw picks the VM.
TEST_F(SimulatorTest, PowerOpsAlternateAndOnlyThePowerOffIsClean)
{
   AddHostDatastore(kDs1, true);
   // Two creations on the one datastore, then the first cycle picks VM 1 of 2.
   draws_.Push({0, 0, 3});
   SimOptions options;
   options.numVms = 2;
   options.sendInterval = 1;
   options.powerOpsPerMinute = 60;
   Apply(options);
   std::vector<Ref<VmStateChange>> records = sink_->WaitFor(3);
   SyncWithLoop(*simulator_);
   EXPECT_EQ(FakeId(kDs1, 1), records[2]->id);
   EXPECT_EQ(1, records[2]->pwrState.value_or(-1));
   ASSERT_TRUE(records[2]->cleanPwrOff && *records[2]->cleanPwrOff);
   EXPECT_TRUE(**records[2]->cleanPwrOff);

   // Draws 3 again for the next two cycles.
   draws_.Push({3, 3});
   const std::pair<int32_t, bool> expected[] = {{0, false}, {1, true}};
   for (size_t cycle = 0; cycle < 2; ++cycle) {
      clock_.Advance(kSecond);
      records = sink_->WaitFor(4 + cycle);
      SyncWithLoop(*simulator_);
      const Ref<VmStateChange>& record = records[3 + cycle];
      EXPECT_EQ(FakeId(kDs1, 1), record->id) << cycle;
      EXPECT_EQ(expected[cycle].first, record->pwrState.value_or(-1)) << cycle;
      EXPECT_EQ(expected[cycle].second, record->cleanPwrOff.has_value()) << cycle;
      EXPECT_FALSE(record->overhead.has_value()) << cycle;
   }
   // Draw 0: VM 0, still on, goes off.
   clock_.Advance(kSecond);
   records = sink_->WaitFor(6);
   EXPECT_EQ(FakeId(kDs1, 0), records[5]->id);
   EXPECT_EQ(1, records[5]->pwrState.value_or(-1));
}

// Resource operations walk the overhead by 10 MiB: below 0 it starts again at
// 42 MiB, above 300 MiB it is halved.
TEST_F(SimulatorTest, ResourceOpsWalkTheOverhead)
{
   AddHostDatastore(kDs1, true);
   SimOptions options;
   options.numVms = 1;
   options.sendInterval = 1;
   // Five a cycle, every draw even.
   options.resourceOpsPerMinute = 300;
   Apply(options);
   std::vector<Ref<VmStateChange>> records = sink_->WaitFor(6);
   std::vector<int64_t> overheads;
   for (size_t i = 1; i < records.size(); ++i) {
      overheads.push_back(records[i]->overhead.value_or(-1));
      EXPECT_FALSE(records[i]->pwrState.has_value());
   }
   EXPECT_EQ((std::vector<int64_t>{32 * kMiB, 22 * kMiB, 12 * kMiB, 2 * kMiB, 42 * kMiB}), overheads);

   // A new simulator's VM starts at 42 MiB. 26 a cycle, every draw of the
   // overhead odd: up to 292 MiB, then 302 MiB halved.
   Stop(*simulator_);
   records = sink_->WaitFor(7);
   Ref<Simulator> fresh(new Simulator);
   UseDraws(*fresh);
   std::vector<uint32_t> draws = {0};
   for (int i = 0; i < 26; ++i) {
      draws.push_back(0);
      draws.push_back(1);
   }
   draws_.Push(draws);
   options.resourceOpsPerMinute = 1560;
   Apply(fresh, options);
   records = sink_->WaitFor(34);
   for (size_t i = 8; i < 33; ++i) {
      EXPECT_EQ(static_cast<int64_t>(42 + 10 * (i - 7)) * kMiB, records[i]->overhead.value_or(-1)) << i;
   }
   EXPECT_EQ(151 * kMiB, records[33]->overhead.value_or(-1));
}

TEST(SimulatorOverheadTest, NextOverheadWrapsAtTheBounds)
{
   struct Case {
      const char* name;
      int64_t overhead;
      uint32_t draw;
      int64_t expected;
   };
   const Case cases[] = {
      {"5 MiB even: below 0, back to 42 MiB", 5 * kMiB, 2, 42 * kMiB},
      {"295 MiB odd: 305 MiB halved", 295 * kMiB, 1, 159907840},
      {"10 MiB even: exactly 0 stays", 10 * kMiB, 0, 0},
      {"0 even", 0, 4, 42 * kMiB},
      {"290 MiB odd: exactly 300 MiB stays", 290 * kMiB, 3, 300 * kMiB},
      {"300 MiB odd: 310 MiB halved", 300 * kMiB, 0xffffffffu, 155 * kMiB},
      {"42 MiB odd", 42 * kMiB, 7, 52 * kMiB},
      {"42 MiB, the top bit alone is even", 42 * kMiB, 0x80000000u, 32 * kMiB},
   };
   for (const Case& test : cases) {
      EXPECT_EQ(test.expected, Simulator::NextOverhead(test.overhead, test.draw)) << test.name;
   }
}

// Off ends the run loop, also while it waits for its first fake VM; on again
// starts a new one, which runs cycles.
TEST_F(SimulatorTest, OffEndsTheLoopAndOnStartsANewOne)
{
   SimOptions options;
   options.sendInterval = 1;
   options.powerOpsPerMinute = 60;
   options.numVms = 1;
   // No datastore: the loop waits for a fake VM.
   Apply(options);
   Simulator::State state = simulator_->GetState();
   EXPECT_TRUE(state.running);
   EXPECT_TRUE(state.threadActive);
   EXPECT_TRUE(state.vmIds.empty());

   Stop(*simulator_);
   state = simulator_->GetState();
   EXPECT_FALSE(state.running);
   EXPECT_FALSE(state.threadActive);

   AddHostDatastore(kDs1, true);
   Apply(options);
   EXPECT_TRUE(simulator_->GetState().threadActive);
   std::vector<Ref<VmStateChange>> records = sink_->WaitFor(2);
   EXPECT_EQ(FakeId(kDs1, 0), records[0]->id);
   EXPECT_EQ(1, records[1]->pwrState.value_or(-1));

   // Off with fake VMs: each is removed, newest first, and the loop ends.
   options.numVms = 3;
   Apply(options);
   records = sink_->WaitFor(4);
   Stop(*simulator_);
   records = sink_->WaitFor(7);
   EXPECT_EQ((std::vector<std::string>{FakeId(kDs1, 2), FakeId(kDs1, 1), FakeId(kDs1, 0)}), Ids(records, 4));
   for (size_t i = 4; i < 7; ++i) {
      EXPECT_EQ(1, records[i]->removed) << i;
   }
   state = simulator_->GetState();
   EXPECT_TRUE(state.vmIds.empty());
   EXPECT_FALSE(state.threadActive);
   EXPECT_EQ(3, state.vmCounter);
}

// The fake VMs become entries of the inventory under the stand-in's apply
// rules, on the local host, and leave it again.
TEST_F(SimulatorTest, FakeVmsReachTheInventory)
{
   Ivex::Hal::SetChangeApplier(&OvoStandin::Hal::GetStandinChangeApplier());
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
   }
   AddHostDatastore(kDs1, true);
   SimOptions options;
   options.numVms = 2;
   Apply(options);
   Drain();
   for (int32_t number = 0; number < 2; ++number) {
      Ref<Vm> vm;
      ASSERT_TRUE(manager_->GetVm(FakeId(kDs1, number), vm)) << number;
      EXPECT_TRUE(vm->IsOnHost(kLocalHostKey)) << number;
      EXPECT_EQ(FakeId(kDs1, number), vm->moId) << number;
      EXPECT_EQ(Ivex::Inventory::POWERED_ON, vm->powerState) << number;
   }
   options.numVms = 1;
   Apply(options);
   Drain();
   Ref<Vm> vm;
   EXPECT_TRUE(manager_->GetVm(FakeId(kDs1, 0), vm));
   Ref<Vm> removed;
   EXPECT_FALSE(manager_->GetVm(FakeId(kDs1, 1), removed) && removed->IsOnHost(kLocalHostKey));
}

// Under the inventory's own rules on a master, a datastore record that locks a
// local datastore makes it owned for the simulator, and one that unlocks it
// takes it away again.
TEST_F(SimulatorTest, DatastoreLockRecordsDecideWhereFakeVmsGo)
{
   Ivex::Hal::SetChangeApplier(nullptr);
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
      manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
   }
   Ref<DsStateChange> added(new DsStateChange(kDs1, DsStateChange::Added, Ivex::Inventory::DATASTORE_TYPE_NFS));
   added->kelpdMoId = "datastore-1";
   manager_->QueueDsChanges({added, Ref<DsStateChange>(new DsStateChange(kDs1, DsStateChange::Locked, 0))});
   Drain();

   SimOptions options;
   options.numVms = 1;
   Apply(options);
   Drain();
   Ref<Vm> vm;
   ASSERT_TRUE(manager_->GetVm(FakeId(kDs1, 0), vm));
   EXPECT_TRUE(vm->IsOnHost(kLocalHostKey));
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, vm->powerState);

   manager_->QueueDsChanges({Ref<DsStateChange>(new DsStateChange(kDs1, DsStateChange::Unlocked, 0))});
   Drain();
   options.numVms = 2;
   Apply(options);
   Drain();
   Simulator::State state = simulator_->GetState();
   EXPECT_EQ(std::vector<std::string>{FakeId(kDs1, 0)}, state.vmIds);
   EXPECT_EQ(1, state.vmCounter);
   Ref<Vm> none;
   EXPECT_FALSE(manager_->GetVm(FakeId(kDs1, 1), none));
}

using SimulatorDeathTest = SimulatorTest;

// "SimulatorLock" ranks above "InventoryLock": the simulator cannot be entered
// with the inventory lock held, while every other test takes the inventory
// lock inside the simulator's.
TEST_F(SimulatorDeathTest, TheSimulatorLockIsNeverTakenUnderTheInventoryLock)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   INVENTORY_EXPECT_PANIC(
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         simulator_->GetState();
      },
      "ASSERT .*YoxMutex");
}

} // namespace
