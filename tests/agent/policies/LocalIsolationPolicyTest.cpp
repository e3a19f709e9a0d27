// The isolation response on the test clock: the delayed run, its lock checks
// and passes, power-off files and the responses they lead to, against the
// real inventory over the host-layer stand-in and a scripted cluster manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/common/OvoUtil.h"
#include "agent/notifications/IsolationChange.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/LocalIsolationPolicy.h"
#include "agent/policies/PolicyLog.h"
#include "agent/service/OvoServiceImpl.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxTls.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "tests/agent/execution/ExecutionHostFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/policies/TestClusterManager.h"
#include "tests/support/ThreadMarkers.h"
#include "tests/support/standin/hal/FakeHost.h"

namespace {

using Ivex::Cluster::ClusterManager;
using Ivex::Policies::ClusterConfigCache;
using Ivex::Policies::IsolationResponseInfo;
using Ivex::Policies::LocalIsolationPolicy;
using Lattix::Ref;
using OvoTest::Execution::kTaskDelay;
using Script = OvoTest::TestClusterManager::PowerOffFileScript;
namespace Op = OvoStandin::Hal::Op;

constexpr int64_t kSecond = 1000000;
constexpr const char* kDisabledEvent = "com.quandrel.dw.HA.VMIsHADisabledIsolationEvent";

std::string PowerOffOnIsolationEvent()
{
   return Zeb::Event::VmPowerOffOnIsolationEvent::GetStaticType()->GetName();
}

Ref<Zeb::Cluster::QavVmSettings> Settings(std::optional<std::string> priority, std::optional<std::string> response)
{
   Ref<Zeb::Cluster::QavVmSettings> settings(Zeb::Cluster::QavVmSettings::Create());
   if (priority) {
      settings->SetRestartPriority(*priority);
   }
   if (response) {
      settings->SetIsolationResponse(*response);
   }
   return settings;
}

// The clock seam as the handling run's thread meets it: everything goes to
// the test clock, and each timed wait that thread starts is told to the
// test once the wait is registered, so that moving the clock ends it.
class SleepWatch : public YoxClock {
public:
   explicit SleepWatch(OvoTest::TestClock& clock) : clock_(clock), previous_(GetYoxClock()) { SetYoxClock(this); }
   ~SleepWatch() { SetYoxClock(previous_); }
   SleepWatch(const SleepWatch&) = delete;
   SleepWatch& operator=(const SleepWatch&) = delete;

   int64_t GetMonotonicTimeMicros() override { return clock_.GetMonotonicTimeMicros(); }
   int64_t GetUtcTimeMicros() override { return clock_.GetUtcTimeMicros(); }
   void ScheduleIoWork(const Lattix::System::ThreadPool::ScheduledFunctor& functor, int64_t delayMicros,
                       Lattix::Ref<Lattix::System::ScheduledItem>& out) override
   {
      clock_.ScheduleIoWork(functor, delayMicros, out);
   }
   bool TimedWait(Lattix::System::WaitableObject* waitable, int64_t timeoutMicros) override
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (std::this_thread::get_id() == watched_) {
            sleeps_.push_back({waitable, timeoutMicros});
            changed_.notify_all();
         }
      }
      return clock_.TimedWait(waitable, timeoutMicros);
   }

   // A new watch begins: the next thread to call WatchThisThread is the
   // one whose waits count, until EndWatch.
   void BeginWatch()
   {
      std::lock_guard<std::mutex> guard(lock_);
      watched_ = std::thread::id();
      ended_ = false;
   }
   void WatchThisThread()
   {
      std::lock_guard<std::mutex> guard(lock_);
      watched_ = std::this_thread::get_id();
   }
   void EndWatch()
   {
      std::lock_guard<std::mutex> guard(lock_);
      ended_ = true;
      changed_.notify_all();
   }

   // Waits until the watched thread waits again after the waits seen so far
   // (its length in out) or its watch ended; false for the end.
   bool WaitForNextSleep(int64_t& length)
   {
      Ref<Lattix::System::WaitableObject> waitable;
      {
         std::unique_lock<std::mutex> guard(lock_);
         const bool changed = changed_.wait_for(guard, std::chrono::seconds(20),
                                                [this]() { return sleeps_.size() > seen_ || ended_; });
         EXPECT_TRUE(changed) << "the handling run neither slept nor ended";
         if (sleeps_.size() <= seen_) {
            return false;
         }
         waitable = sleeps_[seen_].first;
         length = sleeps_[seen_].second;
         ++seen_;
      }
      // The waiter holds the waitable's lock until the clock has registered
      // its wait and it waits.
      waitable->Lock();
      waitable->Unlock();
      return true;
   }

private:
   OvoTest::TestClock& clock_;
   YoxClock* previous_;
   std::mutex lock_;
   std::condition_variable changed_;
   std::thread::id watched_;
   bool ended_ = false;
   std::vector<std::pair<Ref<Lattix::System::WaitableObject>, int64_t>> sleeps_;
   size_t seen_ = 0;
};

class LocalIsolationPolicyTest : public OvoTest::Execution::ExecutionHostFixture {
protected:
   void SetUp() override
   {
      ExecutionHostFixture::SetUp();
      cluster_ = new OvoTest::TestClusterManager();
      Ivex::Cluster::SetClusterManager(cluster_);
      service_ = new OvoServiceImpl();
      Ivex::SetOvoService(service_);
      cache_ = new ClusterConfigCache(Ref<Ivex::WorkQueue>());
      cache_->_hostMonitoringEnabled = true;
      SetDefaults(Settings("medium", "powerOff"));
      policy_ = new LocalIsolationPolicy(Ref<Ivex::WorkQueue>(), cache_);
   }

   void TearDown() override
   {
      FinishRun();
      YoxConfig::SetString("ovo.isolationPolicyDelaySec", "");
      YoxConfig::SetString("ovo.lockLeaseTimeoutUS", "");
      YoxConfig::SetString("ovo.lockCheckTimeoutUS", "");
      policy_ = nullptr;
      Ivex::Cluster::SetClusterManager(nullptr);
      Ivex::SetOvoService(nullptr);
      ExecutionHostFixture::TearDown();
   }

   void SetDefaults(const Ref<Zeb::Cluster::QavVmSettings>& defaults)
   {
      YoxMutex::ScopedLock hold(cache_->_lock.Get());
      cache_->_clusterVmDefaults = defaults;
   }
   void SetVmSettings(const std::string& vmId, const Ref<Zeb::Cluster::QavVmSettings>& settings)
   {
      YoxMutex::ScopedLock hold(cache_->_lock.Get());
      (*cache_->_qavVmConfig)[vmId] = settings;
   }

   // A datastore the host mounts and the inventory knows, of the type.
   std::string Datastore(const std::string& name, int32_t type)
   {
      const std::string root = name == "ds1" ? datastore_ : AddHostDatastore(name);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->datastores[root]->datastoreType = type;
      return root;
   }

   // A VM registered and powered on here, in the inventory as powered on.
   std::string RunningVm(const std::string& datastore, const std::string& name)
   {
      const std::string vmId = host_->CreateVmFiles(datastore, name);
      const std::string moId = host_->AddRegisteredVm(vmId);
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {Ivex::Inventory::kLocalHostKey});
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         vm->hostMoIds[Ivex::Inventory::kLocalHostKey] = moId;
         vm->moId = moId;
         vm->powerState = Ivex::Inventory::POWERED_ON;
         vm->ftRole = Ivex::Inventory::NON_FT;
      }
      host_->SetLocalPowerStates({{vmId, true}});
      SettleHost();
      return vmId;
   }

   // The host's own reports of the setup go out before the test's time
   // starts.
   void SettleHost()
   {
      for (int32_t round = 0; round < 10; ++round) {
         const int64_t horizon = clock_.GetMonotonicTimeMicros() + 10 * kTaskDelay;
         const std::vector<int64_t> due = clock_.PendingDueTimes();
         if (std::none_of(due.begin(), due.end(), [horizon](int64_t at) { return at <= horizon; })) {
            return;
         }
         clock_.Advance(10 * kTaskDelay);
      }
   }

   void Publish(bool isolated)
   {
      Ref<Ivex::Notifications::Notification<Ivex::Notifications::IsolationChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::IsolationChange>(
            Ref<Ivex::Notifications::IsolationChange>(new Ivex::Notifications::IsolationChange(isolated ? 1 : 0))));
      policy_->Handle(notification.Get());
   }

   // The clock's timers added since before was read, leaving out those due
   // within the host's horizon: its own reports, which a busy pool can
   // schedule after SettleHost has looked.
   std::vector<int64_t> TimersAddedSince(const std::vector<int64_t>& before)
   {
      std::vector<int64_t> added = clock_.PendingDueTimes();
      for (int64_t due : before) {
         auto found = std::find(added.begin(), added.end(), due);
         if (found == added.end()) {
            ADD_FAILURE() << "the timer due at " << due << " went";
            continue;
         }
         added.erase(found);
      }
      const int64_t horizon = clock_.GetMonotonicTimeMicros() + 10 * kTaskDelay;
      added.erase(std::remove_if(added.begin(), added.end(), [horizon](int64_t at) { return at <= horizon; }),
                  added.end());
      return added;
   }

   // Seconds since the first change to isolated.
   int64_t Since() { return (clock_.GetMonotonicTimeMicros() - start_) / kSecond; }
   // The change to isolated that starts the test's time.
   void Isolate()
   {
      start_ = clock_.GetMonotonicTimeMicros();
      Publish(true);
   }

   // Moves the clock by micros on a thread of its own, which runs the
   // handling run when it comes due; its waits are the ones watched.
   void StartClockThread(int64_t micros)
   {
      ASSERT_FALSE(runner_.joinable());
      watch_.BeginWatch();
      runner_ = std::thread([this, micros]() {
         // Work items need the agent's thread record.
         YoxTls::OnThreadStart();
         watch_.WatchThisThread();
         clock_.Advance(micros);
         watch_.EndWatch();
         YoxTls::OnThreadExit();
      });
      running_ = Wait();
   }

   // Waits for the run's next sleep; false (the thread joined) when it ended.
   bool Wait()
   {
      if (watch_.WaitForNextSleep(sleep_)) {
         return true;
      }
      runner_.join();
      return false;
   }

   // Ends the run's current sleep; true while the run goes on.
   bool Step()
   {
      if (!running_) {
         return false;
      }
      clock_.Advance(sleep_);
      running_ = Wait();
      return running_;
   }

   // Starts the run: the change to isolated and the delay.
   void StartRun(int64_t delaySeconds = 30)
   {
      Isolate();
      StartClockThread(delaySeconds * kSecond);
   }

   // The host is no longer isolated; the run ends at its next pass.
   void FinishRun()
   {
      if (!runner_.joinable()) {
         return;
      }
      Publish(false);
      for (int32_t pass = 0; pass < 100 && running_; ++pass) {
         Step();
      }
      if (runner_.joinable()) {
         ADD_FAILURE() << "the handling run did not end";
         runner_.detach();
      }
   }

   // Seconds since the change of each recorded call of the path.
   std::vector<int64_t> TimesOf(const std::vector<OvoTest::TestClusterManager::Call>& calls,
                                const std::string& path)
   {
      std::vector<int64_t> times;
      for (const auto& call : calls) {
         if (call.path == path) {
            times.push_back((call.at - start_) / kSecond);
         }
      }
      return times;
   }

   // The host calls of the operation on the VM.
   size_t HostCallsOn(const std::string& op, const std::string& vmId)
   {
      const std::string target = "target=" + host_->GetMoId(vmId) + " ";
      const std::vector<std::string> calls = HostCalls(op);
      return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& line) {
         return line.find(target) != std::string::npos;
      }));
   }

   // Whether an action on the VM has started: the inventory counts it as
   // powering off from the call on, on the caller's thread.
   bool Touched(const std::string& vmId)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->IsPoweringOff(vmId);
   }

   bool Scheduled()
   {
      YoxMutex::ScopedLock hold(policy_->_lock.Get());
      return policy_->_scheduled;
   }
   std::set<std::string> PendingVms()
   {
      YoxMutex::ScopedLock hold(policy_->_lock.Get());
      return std::set<std::string>(policy_->_pendingVms.begin(), policy_->_pendingVms.end());
   }

   // The host's power-off task of the call just made ends.
   void EndPowerOffTask()
   {
      const int64_t due = clock_.GetMonotonicTimeMicros() + kTaskDelay;
      ASSERT_TRUE(clock_.WaitForPending([due](const std::vector<int64_t>& times) {
         return std::find(times.begin(), times.end(), due) != times.end();
      })) << "no power-off task started";
      clock_.Advance(kTaskDelay);
   }

   OvoTest::RaisedLogLevel level_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
   SleepWatch watch_{clock_};
   Ref<OvoTest::TestClusterManager> cluster_;
   Ref<OvoServiceImpl> service_;
   Ref<ClusterConfigCache> cache_;
   Ref<LocalIsolationPolicy> policy_;
   std::thread runner_;
   bool running_ = false;
   int64_t sleep_ = 0;
   int64_t start_ = 0;
};

// What a datastore's lock answers leads to, pass by pass: the run starts 30
// s after the change, sleeps the 30 s lease, checks the lock in its first
// pass and acts in a later one, one pass every 5 s.
struct LockCase {
   const char* name;
   int32_t datastoreType;
   // The lock check's answer; none: the check never answers.
   std::optional<int32_t> answer;
   Script file;
   // The host operation the VM gets, if any, and the seconds after the
   // change at which the action starts.
   const char* hostOp;
   int64_t actedAt;
   // Lock checks and power-off file requests, seconds after the change.
   std::vector<int64_t> checks;
   std::vector<int64_t> files;
   const char* logged;
};

std::ostream& operator<<(std::ostream& out, const LockCase& c)
{
   return out << c.name;
}

class IsolationLockAnswerTest : public LocalIsolationPolicyTest, public ::testing::WithParamInterface<LockCase> {};

constexpr int32_t kNfs = Ivex::Inventory::DATASTORE_TYPE_NFS;
constexpr int32_t kObol = Ivex::Inventory::DATASTORE_TYPE_OBOL;
constexpr int32_t kOther = Ivex::Inventory::DATASTORE_TYPE_OTHER;
constexpr int64_t kHorizon = 150;

const LockCase kLockCases[] = {
   {"LockedByOther", kOther, ClusterManager::LOCKED_ELSEWHERE, Script{true, 0}, Op::PowerOff, 65, {60}, {65},
    "Creating power-off file for "},
   {"LockedByOtherOnNfs", kNfs, ClusterManager::LOCKED_ELSEWHERE, Script{true, 0}, Op::PowerOff, 65, {30, 60}, {65},
    "First check of /ulmo/volumes/ds1 returned 2"},
   {"FileNotWritten", kOther, ClusterManager::LOCKED_ELSEWHERE, Script{true, 2}, Op::Terminate, 65, {60}, {65},
    "Creating power-off file for "},
   {"FileTimedOut", kOther, ClusterManager::LOCKED_ELSEWHERE, Script{true, 3}, Op::Terminate, 65, {60}, {65},
    "Creating power-off file for "},
   {"FileCannotStart", kOther, ClusterManager::LOCKED_ELSEWHERE, Script{false, std::nullopt}, nullptr, 0, {60}, {65},
    "Failed to initiate create power-off file for /ulmo/volumes/ds1/vm/vm.cfg. Not applying isolation response"},
   {"LockUnknown", kOther, ClusterManager::LOCK_UNDETERMINED, Script{true, 0}, Op::Terminate, 65, {60}, {},
    "Check of /ulmo/volumes/ds1 returned 4 (scheduled=true)"},
   {"NoAnswer", kOther, std::nullopt, Script{true, 0}, Op::Terminate, 125, {60}, {},
    "Timeout checking lock for /ulmo/volumes/ds1 - will apply isolation response"},
   {"NoAnswerOnNfs", kNfs, std::nullopt, Script{true, 0}, Op::Terminate, 125, {30, 60}, {},
    "Timeout checking lock for /ulmo/volumes/ds1 - will apply isolation response"},
   {"LockedBySelf", kOther, ClusterManager::LOCKED_HERE, Script{true, 0}, nullptr, 0, {60, 80, 100, 120, 140}, {},
    "Check of /ulmo/volumes/ds1 returned 1 (scheduled=true)"},
   {"LockedBySelfOnNfs", kNfs, ClusterManager::LOCKED_HERE, Script{true, 0}, nullptr, 0, {30, 60, 95, 130}, {},
    "Check of /ulmo/volumes/ds1 returned 1 (scheduled=true)"},
   {"Unlocked", kOther, ClusterManager::UNLOCKED, Script{true, 0}, nullptr, 0, {60, 80, 100, 120, 140}, {},
    "Check of /ulmo/volumes/ds1 returned 3 (scheduled=true)"},
   {"UnlockedOnObol", kObol, ClusterManager::UNLOCKED, Script{true, 0}, nullptr, 0, {30, 60, 95, 130}, {},
    "Issuing first lock check for datastore /ulmo/volumes/ds1"},
};

TEST_P(IsolationLockAnswerTest, ActsOnlyOnAnotherHostsLockOrAnUnknownOne)
{
   const LockCase& c = GetParam();
   const std::string root = Datastore("ds1", c.datastoreType);
   const std::string vmId = RunningVm("ds1", "vm");
   // A VM without a response on the same datastore is never touched.
   const std::string idle = RunningVm("ds1", "idle");
   SetVmSettings(idle, Settings(std::nullopt, "none"));
   cluster_->SetLockAnswer(root, c.answer);
   cluster_->SetPowerOffFileScript(c.file);
   OvoTest::CapturedLog log;

   StartRun();
   EXPECT_EQ(30, Since());
   while (Since() < kHorizon) {
      if (c.hostOp == nullptr || Since() < c.actedAt) {
         ASSERT_FALSE(Touched(vmId)) << "at " << Since() << " s";
      } else {
         ASSERT_TRUE(Touched(vmId)) << "at " << Since() << " s";
      }
      if (!Step()) {
         break;
      }
   }
   const bool ranToHorizon = running_;
   const int64_t ended = Since();
   FinishRun();

   EXPECT_EQ(c.checks, TimesOf(cluster_->GetLockChecks(), root));
   EXPECT_EQ(c.files, TimesOf(cluster_->GetPowerOffFileRequests(), vmId));
   EXPECT_TRUE(TimesOf(cluster_->GetPowerOffFileRequests(), idle).empty());
   EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
   if (c.hostOp != nullptr) {
      // Acting on the datastore's last VM ends the run in that pass.
      EXPECT_FALSE(ranToHorizon);
      EXPECT_EQ(c.actedAt, ended);
      if (std::string(c.hostOp) == Op::PowerOff) {
         EndPowerOffTask();
      }
      EXPECT_TRUE(events_->WaitFor(PowerOffOnIsolationEvent(), 1));
      EXPECT_EQ(1u, HostCallsOn(c.hostOp, vmId));
      EXPECT_NE(std::string::npos, log.Text().find("Done with isolation handling"));
   } else {
      EXPECT_EQ(c.files.empty(), ranToHorizon);
   }
   for (const char* op : {Op::PowerOff, Op::Terminate, Op::ShutdownGuest}) {
      if (c.hostOp == nullptr || op != std::string(c.hostOp)) {
         EXPECT_EQ(0u, HostCallsOn(op, vmId)) << op;
      }
      EXPECT_EQ(0u, HostCallsOn(op, idle)) << op;
   }
   EXPECT_FALSE(Touched(idle));
   EXPECT_TRUE(PendingVms().empty());
   EXPECT_FALSE(Scheduled());
   // A check that answers after the run is dropped.
   if (!c.answer && cluster_->AnswerHeldLockChecks(ClusterManager::LOCKED_ELSEWHERE) > 0) {
      YoxMutex::ScopedLock hold(policy_->_lock.Get());
      EXPECT_TRUE(policy_->_datastoreMap.empty());
   }
}

INSTANTIATE_TEST_SUITE_P(Answers, IsolationLockAnswerTest, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// The run starts max(30, "ovo.isolationPolicyDelaySec") s after the first
// change and issues its first check "ovo.lockLeaseTimeoutUS" later; a second
// change to isolated asks for no second dump and schedules no second run.
TEST_F(LocalIsolationPolicyTest, TheRunStartsAfterTheFlooredDelayAndTheLease)
{
   struct Case {
      const char* delay;
      const char* lease;
      int64_t startsAt;
      int64_t checksAt;
   };
   const Case cases[] = {
      {"", "", 30, 60},
      {"10", "", 30, 60},
      {"-5", "", 30, 60},
      {"45", "10000000", 45, 55},
      {"30", "1500000", 30, 31},
   };
   const std::string root = Datastore("ds1", kOther);
   RunningVm("ds1", "vm");
   cluster_->SetLockAnswer(root, ClusterManager::LOCKED_HERE);
   size_t checksBefore = 0;
   size_t dumpsBefore = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string("delay '") + c.delay + "', lease '" + c.lease + "'");
      YoxConfig::SetString("ovo.isolationPolicyDelaySec", c.delay);
      YoxConfig::SetString("ovo.lockLeaseTimeoutUS", c.lease);
      OvoTest::CapturedLog log;
      const std::vector<int64_t> dueBefore = clock_.PendingDueTimes();
      Isolate();
      Publish(true);
      const std::vector<int64_t> added = TimersAddedSince(dueBefore);
      ASSERT_EQ(1u, added.size());
      EXPECT_EQ(c.startsAt * kSecond, added[0] - start_);
      EXPECT_EQ(dumpsBefore + 1, service_->GetRequestedDumps().size());
      EXPECT_EQ(OvoServiceImpl::DUMP_ISOLATION, service_->GetRequestedDumps().back());
      EXPECT_NE(std::string::npos,
                log.Text().find("Disabling execution of isolation policy by " + std::to_string(c.startsAt) +
                                " seconds."));
      EXPECT_NE(std::string::npos, log.Text().find("Host isolated is true"));

      StartClockThread(c.startsAt * kSecond);
      ASSERT_TRUE(running_);
      EXPECT_EQ(cluster_->GetLockChecks().size(), checksBefore);
      ASSERT_TRUE(Step());
      const std::vector<int64_t> checks = TimesOf(cluster_->GetLockChecks(), root);
      ASSERT_EQ(checksBefore + 1, checks.size());
      EXPECT_EQ(c.checksAt, checks.back());
      FinishRun();
      checksBefore = cluster_->GetLockChecks().size();
      dumpsBefore = service_->GetRequestedDumps().size();
   }

   // A delay too large for the clock is cut to one that still lies ahead;
   // the run it schedules is left pending.
   YoxConfig::SetString("ovo.isolationPolicyDelaySec", "9223372036854775807");
   OvoTest::CapturedLog log;
   const std::vector<int64_t> dueBefore = clock_.PendingDueTimes();
   Isolate();
   const std::vector<int64_t> added = TimersAddedSince(dueBefore);
   constexpr int64_t kCap = INT64_MAX / kSecond / 2;
   ASSERT_EQ(1u, added.size());
   EXPECT_EQ(kCap * kSecond, added[0] - start_);
   EXPECT_NE(std::string::npos,
             log.Text().find("Disabling execution of isolation policy by " + std::to_string(kCap) + " seconds."));
}

// Isolation that ends within the delay, or host monitoring that is off, ends
// the run at its start: nothing is checked or touched, and the next change
// to isolated schedules a new run.
TEST_F(LocalIsolationPolicyTest, ARunWithNothingToDoEndsAtItsStart)
{
   struct Case {
      const char* name;
      bool endIsolation;
      bool hostMonitoring;
      const char* logged;
   };
   const Case cases[] = {
      {"isolation ended within the delay", true, true, "Host isolated is false"},
      {"host monitoring off", false, false, "Skipping isolation response since host monitoring has been disabled"},
   };
   const std::string root = Datastore("ds1", kNfs);
   const std::string vmId = RunningVm("ds1", "vm");
   cluster_->SetLockAnswer(root, ClusterManager::LOCKED_ELSEWHERE);
   cluster_->SetPowerOffFileScript(Script{true, 0});
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      cache_->_hostMonitoringEnabled = c.hostMonitoring;
      OvoTest::CapturedLog log;
      const size_t dumps = service_->GetRequestedDumps().size();
      Isolate();
      if (c.endIsolation) {
         Publish(false);
      }
      StartClockThread(30 * kSecond);
      EXPECT_FALSE(running_);
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_FALSE(Scheduled());
      EXPECT_TRUE(cluster_->GetLockChecks().empty());
      EXPECT_EQ(dumps + 1, service_->GetRequestedDumps().size());
      EXPECT_FALSE(Touched(vmId));
      // Still isolated after the skipped run: a new change starts a new one.
      Isolate();
      EXPECT_TRUE(Scheduled());
      Publish(false);
      StartClockThread(30 * kSecond);
      EXPECT_FALSE(running_);
      EXPECT_EQ(dumps + 2, service_->GetRequestedDumps().size());
   }
   EXPECT_TRUE(cluster_->GetPowerOffFileRequests().empty());
}

// The VMs a run works on, by datastore: powered-on ones with a response,
// FT primaries and secondaries left out; a VM whose restart priority is
// disabled gets one event per run; a datastore with only "none" VMs is not
// checked.
TEST_F(LocalIsolationPolicyTest, TheRunTakesPoweredOnVmsWithAResponse)
{
   const std::string ds1 = Datastore("ds1", kOther);
   const std::string ds2 = Datastore("ds2", kNfs);
   const std::string ds3 = Datastore("ds3", kOther);
   struct Case {
      const char* name;
      std::string datastore;
      int32_t powerState;
      int32_t ftRole;
      std::optional<std::string> priority;
      std::optional<std::string> response;
      // Empty: not in the info.
      std::string taken;
      const char* logged;
   };
   const Case cases[] = {
      {"plain", "ds1", Ivex::Inventory::POWERED_ON, Ivex::Inventory::NON_FT, std::nullopt, std::nullopt, "powerOff",
       "Isolation response for VM %s is powerOff"},
      {"shutdown", "ds1", Ivex::Inventory::POWERED_ON, Ivex::Inventory::NON_FT, std::nullopt, "shutdown", "shutdown",
       "Isolation response for VM %s is shutdown"},
      {"ft unknown", "ds2", Ivex::Inventory::POWERED_ON, Ivex::Inventory::FT_UNKNOWN, std::nullopt, std::nullopt,
       "powerOff", "Isolation response for VM %s is powerOff"},
      {"powered off", "ds1", Ivex::Inventory::POWERED_OFF, Ivex::Inventory::NON_FT, std::nullopt, std::nullopt, "",
       "VM %s is poweredOff. Ignored for host isolation"},
      {"power unknown", "ds1", Ivex::Inventory::POWER_STATE_UNKNOWN, Ivex::Inventory::NON_FT, std::nullopt,
       std::nullopt, "", "VM %s is poweredOff. Ignored for host isolation"},
      {"ft primary", "ds1", Ivex::Inventory::POWERED_ON, Ivex::Inventory::FT_PRIMARY, std::nullopt, std::nullopt, "",
       "VM %s is enabled for FT. Ignored for host isolation"},
      {"ft secondary", "ds2", Ivex::Inventory::POWERED_ON, Ivex::Inventory::FT_SECONDARY, std::nullopt, std::nullopt,
       "", "VM %s is enabled for FT. Ignored for host isolation"},
      {"none", "ds3", Ivex::Inventory::POWERED_ON, Ivex::Inventory::NON_FT, std::nullopt, "none", "",
       "Isolation response for VM %s is none"},
      {"disabled priority", "ds3", Ivex::Inventory::POWERED_ON, Ivex::Inventory::NON_FT, "disabled", std::nullopt, "",
       "VM %s restart priority is disabled, so no isolation action will occur"},
   };
   std::map<std::string, std::set<std::pair<std::string, std::string>>> expected;
   std::vector<std::pair<std::string, const Case*>> vms;
   std::string disabledVm;
   int32_t number = 0;
   for (const Case& c : cases) {
      const std::string vmId = RunningVm(c.datastore, "vm" + std::to_string(++number));
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms[vmId]->powerState = c.powerState;
         manager_->vms[vmId]->ftRole = c.ftRole;
      }
      if (c.priority || c.response) {
         SetVmSettings(vmId, Settings(c.priority, c.response));
      }
      if (!c.taken.empty()) {
         expected[Ivex::GetDatastoreRootPath(vmId)].insert({vmId, c.taken});
      }
      if (c.priority && *c.priority == "disabled") {
         disabledVm = vmId;
      }
      vms.push_back({vmId, &c});
   }
   // A VM on a datastore the inventory does not know is left out.
   const std::string lost = "/ulmo/volumes/gone/lost/lost.cfg";
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(lost, {Ivex::Inventory::kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->powerState = Ivex::Inventory::POWERED_ON;
   }

   // So is one whose path is on no datastore at all.
   const std::string stray = "/var/lib/stray/stray.cfg";
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(stray, {Ivex::Inventory::kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->powerState = Ivex::Inventory::POWERED_ON;
   }

   for (int32_t run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      OvoTest::CapturedLog log;
      Isolate();
      Ref<IsolationResponseInfo> info = policy_->BuildIsolationResponseInfo();
      std::map<std::string, std::set<std::pair<std::string, std::string>>> taken;
      for (const auto& entry : info->datastores) {
         for (const auto& vm : entry.second->vms) {
            taken[entry.first].insert({vm->vm->id, vm->response});
         }
      }
      EXPECT_EQ(expected, taken);
      ASSERT_EQ(1u, info->datastores.count(ds2));
      EXPECT_EQ(kNfs, info->datastores[ds2]->datastoreType);
      EXPECT_EQ(0, info->datastores[ds2]->lastLockCheck);
      EXPECT_EQ(kOther, info->datastores[ds1]->datastoreType);
      EXPECT_EQ(0u, info->datastores.count(ds3));
      for (const auto& vm : vms) {
         char line[512];
         snprintf(line, sizeof(line), vm.second->logged, vm.first.c_str());
         EXPECT_NE(std::string::npos, log.Text().find(line)) << vm.second->name;
      }
      EXPECT_NE(std::string::npos,
                log.Text().find("Datastore /ulmo/volumes/gone of VM " + lost +
                                " is not in the inventory. Ignored for host isolation"));
      EXPECT_NE(std::string::npos,
                log.Text().find("VM " + stray + " is not on a datastore. Ignored for host isolation"));
      EXPECT_EQ(static_cast<size_t>(run), events_->Count(kDisabledEvent));
      Publish(false);
      StartClockThread(30 * kSecond);
   }
   const std::vector<OvoTest::RecordingEventManager::Posted> posted = events_->GetPosted();
   for (const auto& event : posted) {
      if (event.typeId == kDisabledEvent) {
         EXPECT_EQ(disabledVm, event.vmId);
         EXPECT_EQ("info", event.severity);
      }
   }

   // In a run, only the datastores with VMs to act on are checked.
   cluster_->SetLockAnswer(ds1, ClusterManager::LOCKED_HERE);
   cluster_->SetLockAnswer(ds2, ClusterManager::LOCKED_HERE);
   cluster_->SetLockAnswer(ds3, ClusterManager::LOCKED_HERE);
   StartRun();
   ASSERT_TRUE(Step());
   std::set<std::string> checked;
   for (const auto& call : cluster_->GetLockChecks()) {
      checked.insert(call.path);
   }
   EXPECT_EQ((std::set<std::string>{ds1, ds2}), checked);
   EXPECT_EQ(3u, events_->Count(kDisabledEvent));
}

// The response of a VM from the cluster defaults and its own settings;
// Jemt and agent VMs have their own defaults.
TEST_F(LocalIsolationPolicyTest, TheResponseComesFromTheVmsAndTheClustersSettings)
{
   const std::string lodex = "/ulmo/volumes/lodex1";
   AddDatastore(lodex, Ivex::Inventory::DATASTORE_TYPE_LODEX);
   enum Kind { Plain, Jemt, JemtOnLodex, AgentVm };
   struct Case {
      const char* name;
      Kind kind;
      // The cluster's defaults: priority and response; none: the cache has
      // no defaults yet.
      std::optional<std::pair<std::string, std::string>> defaults;
      std::optional<std::string> priority;
      std::optional<std::string> response;
      std::string expected;
      bool disabledByPriority;
   };
   using Defaults = std::pair<std::string, std::string>;
   const Defaults medium{"medium", "shutdown"};
   const Case cases[] = {
      {"cluster default", Plain, medium, std::nullopt, std::nullopt, "shutdown", false},
      {"own response", Plain, medium, std::nullopt, "powerOff", "powerOff", false},
      {"own response is the cluster's", Plain, medium, std::nullopt, "clusterIsolationResponse", "shutdown", false},
      {"own priority disabled", Plain, medium, "disabled", std::nullopt, "none", true},
      {"disabled with response none", Plain, medium, "disabled", "none", "none", false},
      {"cluster priority disabled", Plain, Defaults{"disabled", "powerOff"}, std::nullopt, std::nullopt, "none", true},
      {"own priority is the cluster's", Plain, Defaults{"disabled", "powerOff"}, "clusterRestartPriority",
       std::nullopt, "none", true},
      {"own priority over disabled", Plain, Defaults{"disabled", "powerOff"}, "high", std::nullopt, "powerOff", false},
      {"no cluster defaults yet", Plain, std::nullopt, std::nullopt, std::nullopt, "none", false},
      {"no defaults, own response", Plain, std::nullopt, std::nullopt, "powerOff", "powerOff", false},
      {"jemt", Jemt, medium, std::nullopt, std::nullopt, "powerOff", false},
      {"jemt on lodex", JemtOnLodex, medium, std::nullopt, std::nullopt, "none", false},
      {"jemt with own response", JemtOnLodex, medium, std::nullopt, "powerOff", "powerOff", false},
      {"jemt with the cluster's", Jemt, medium, std::nullopt, "clusterIsolationResponse", "shutdown", false},
      {"jemt ignores a disabled priority", Jemt, medium, "disabled", std::nullopt, "powerOff", false},
      {"agent vm", AgentVm, medium, std::nullopt, std::nullopt, "none", false},
      {"agent vm with the cluster's", AgentVm, medium, std::nullopt, "clusterIsolationResponse", "shutdown", false},
      {"agent vm with own response", AgentVm, medium, "disabled", "powerOff", "powerOff", false},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string name = "r" + std::to_string(++number);
      const std::string vmId = (c.kind == JemtOnLodex ? lodex : datastore_) + "/" + name + "/" + name + ".cfg";
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {Ivex::Inventory::kLocalHostKey});
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         if (c.kind == Jemt || c.kind == JemtOnLodex) {
            vm->agentVmType = 1;
         }
         if (c.kind == AgentVm) {
            manager_->agentVms[vmId] = "agent";
         }
      }
      SetDefaults(c.defaults ? Settings(c.defaults->first, c.defaults->second) : Ref<Zeb::Cluster::QavVmSettings>());
      if (c.priority || c.response) {
         SetVmSettings(vmId, Settings(c.priority, c.response));
      }
      OvoTest::CapturedLog log;
      bool disabledByPriority = !c.disabledByPriority;
      EXPECT_EQ(c.expected, policy_->GetIsolationResponse(vmId, disabledByPriority));
      EXPECT_EQ(c.disabledByPriority, disabledByPriority);
      if (c.kind == Jemt || c.kind == JemtOnLodex) {
         EXPECT_NE(std::string::npos, log.Text().find("[jemt-ha] Returning isolation response " + c.expected +
                                                      " for " + (c.kind == JemtOnLodex ? "Lodex" : "") +
                                                      " Jemt VM " + vmId))
            << log.Text();
      }
   }
}

// Isolation that ends while power-off files are pending: a queued one is
// cancelled and its VM never touched; one already in progress still leads
// to the response when it completes, after the run has ended.
TEST_F(LocalIsolationPolicyTest, EndingIsolationCancelsQueuedPowerOffFiles)
{
   const std::string root = Datastore("ds1", kOther);
   const std::string queued = RunningVm("ds1", "queued");
   const std::string writing = RunningVm("ds1", "writing");
   cluster_->SetLockAnswer(root, ClusterManager::LOCKED_ELSEWHERE);
   cluster_->SetPowerOffFileScript(Script{true, std::nullopt});
   cluster_->SetCancelStatus(queued, 0);
   cluster_->SetCancelStatus(writing, 2);
   // The cluster manager decides that the host is no longer isolated while
   // the files are being requested.
   bool ended = false;
   cluster_->SetPowerOffFileHook([this, &ended](const std::string&) {
      if (!ended) {
         ended = true;
         Publish(false);
      }
   });
   OvoTest::CapturedLog log;
   StartRun();
   ASSERT_TRUE(Step());
   ASSERT_TRUE(Step());
   EXPECT_EQ(65, Since());
   EXPECT_EQ((std::set<std::string>{writing}), PendingVms());
   EXPECT_EQ((std::vector<int64_t>{65}), TimesOf(cluster_->GetCancelRequests(), queued));
   EXPECT_NE(std::string::npos, log.Text().find("Cancelled isolation response for " + queued));
   EXPECT_EQ(std::string::npos, log.Text().find("Cancelled isolation response for " + writing));
   // The next pass sees the end.
   EXPECT_FALSE(Step());
   EXPECT_FALSE(Scheduled());
   EXPECT_EQ((std::set<std::string>{writing}), PendingVms());

   EXPECT_FALSE(cluster_->CompletePowerOffFile(queued, 0));
   ASSERT_TRUE(cluster_->CompletePowerOffFile(writing, 0));
   EXPECT_TRUE(PendingVms().empty());
   EXPECT_TRUE(Touched(writing));
   EndPowerOffTask();
   EXPECT_TRUE(events_->WaitFor(PowerOffOnIsolationEvent(), 1));
   EXPECT_EQ(1u, HostCallsOn(Op::PowerOff, writing));
   EXPECT_EQ(0u, HostCallsOn(Op::PowerOff, queued));
   EXPECT_FALSE(Touched(queued));
}

// A power-off file the cluster manager never completes keeps the run going,
// one pass every 5 s, until the host is no longer isolated; the VM stays
// pending after the run.
TEST_F(LocalIsolationPolicyTest, AFileThatNeverCompletesKeepsTheRunGoing)
{
   const std::string root = Datastore("ds1", Ivex::Inventory::DATASTORE_TYPE_LODEX);
   const std::string vmId = RunningVm("ds1", "vm");
   cluster_->SetLockAnswer(root, ClusterManager::LOCKED_ELSEWHERE);
   cluster_->SetPowerOffFileScript(Script{true, std::nullopt});
   StartRun();
   while (Since() < 200) {
      ASSERT_TRUE(Step()) << "at " << Since() << " s";
   }
   EXPECT_EQ((std::set<std::string>{vmId}), PendingVms());
   EXPECT_EQ((std::vector<int64_t>{65}), TimesOf(cluster_->GetPowerOffFileRequests(), vmId));
   EXPECT_EQ((std::vector<int64_t>{60}), TimesOf(cluster_->GetLockChecks(), root));
   Publish(false);
   EXPECT_FALSE(Step());
   EXPECT_EQ(205, Since());
   EXPECT_EQ((std::set<std::string>{vmId}), PendingVms());
   EXPECT_TRUE(cluster_->GetCancelRequests().empty());
   EXPECT_FALSE(Touched(vmId));
}

// A run that an exception ends is over: the next change to isolated starts a
// new run, which acts.
TEST_F(LocalIsolationPolicyTest, ARunEndedByAnExceptionLetsTheNextChangeStartOne)
{
   const std::string root = Datastore("ds1", kOther);
   const std::string vmId = RunningVm("ds1", "vm");
   cluster_->SetLockAnswer(root, ClusterManager::LOCKED_ELSEWHERE);
   cluster_->SetPowerOffFileScript(Script{true, 0});
   std::atomic<bool> thrown{false};
   cluster_->SetPowerOffFileHook([&thrown](const std::string&) {
      if (!thrown.exchange(true)) {
         throw Lattix::Exception("power-off file request failed");
      }
   });
   StartRun();
   ASSERT_TRUE(Step());
   EXPECT_FALSE(Step());
   EXPECT_EQ(65, Since());
   EXPECT_TRUE(thrown.load());
   EXPECT_FALSE(Scheduled());
   EXPECT_FALSE(Touched(vmId));

   // Still isolated; the cluster manager reports it again.
   const size_t dumps = service_->GetRequestedDumps().size();
   StartRun();
   EXPECT_TRUE(running_);
   EXPECT_EQ(dumps + 1, service_->GetRequestedDumps().size());
   ASSERT_TRUE(Step());
   EXPECT_FALSE(Step());
   EXPECT_EQ(65, Since());
   EXPECT_TRUE(Touched(vmId));
   EndPowerOffTask();
   EXPECT_TRUE(events_->WaitFor(PowerOffOnIsolationEvent(), 1));
   EXPECT_EQ(1u, HostCallsOn(Op::PowerOff, vmId));
   EXPECT_TRUE(PendingVms().empty());
   EXPECT_FALSE(Scheduled());
}

// A "shutdown" VM whose file is written gets a guest shutdown, which the
// policy then watches.
TEST_F(LocalIsolationPolicyTest, AWrittenFileLeadsToTheGuestShutdown)
{
   const std::string root = Datastore("ds1", kOther);
   const std::string vmId = RunningVm("ds1", "vm");
   SetVmSettings(vmId, Settings(std::nullopt, "shutdown"));
   cluster_->SetLockAnswer(root, ClusterManager::LOCKED_ELSEWHERE);
   cluster_->SetPowerOffFileScript(Script{true, 0});
   StartRun();
   ASSERT_TRUE(Step());
   ASSERT_TRUE(Step());
   EXPECT_EQ(65, Since());
   EXPECT_TRUE(Touched(vmId));
   // The call reaches the host on a pool thread. Had the case ended first, the host's going would
   // fail it and its power-off fallback would run after the managers were gone.
   EXPECT_TRUE(OvoTest::Eventually([&]() { return HostCallsOn(Op::ShutdownGuest, vmId) == 1; }));
   {
      YoxMutex::ScopedLock hold(policy_->_lock.Get());
      ASSERT_EQ(1u, policy_->_shutdownVms.count(vmId));
      EXPECT_EQ(vmId, policy_->_shutdownVms[vmId]->vm->id);
   }
   EXPECT_TRUE(PendingVms().empty());
   FinishRun();
   EXPECT_EQ(0u, HostCallsOn(Op::PowerOff, vmId));
   EXPECT_EQ(0u, HostCallsOn(Op::Terminate, vmId));
}

// A lock answer counts only while a run is scheduled; the dump lists the
// state, the datastores' lock states, the cache and the base.
TEST_F(LocalIsolationPolicyTest, TheDumpShowsTheRunsState)
{
   auto dump = [this]() {
      Ref<Lattix::StringWriter> text(Lattix::CreateStringWriter());
      policy_->Dump(text.Get(), 0);
      return text->GetString();
   };
   const std::string root = Datastore("ds1", kOther);
   policy_->RecordLockState(root, ClusterManager::LOCKED_HERE);
   EXPECT_EQ(0u, dump().find("LocalIsolationPolicy = (object)\n"
                            "    _isolated = false\n"
                            "    _scheduled = false\n"
                            "    _datastoreMap = container with 0 element(s).\n"
                            "    _clusterConfigCache = 0x"));

   Isolate();
   policy_->RecordLockState(root, ClusterManager::LOCKED_HERE);
   policy_->RecordLockState("/ulmo/volumes/ds0", ClusterManager::UNLOCKED);
   const std::string text = dump();
   EXPECT_EQ(0u, text.find("LocalIsolationPolicy = (object)\n"
                          "    _isolated = true\n"
                          "    _scheduled = true\n"
                          "    _datastoreMap = container with 2 element(s).\n"
                          "        /ulmo/volumes/ds0 = 3\n"
                          "        /ulmo/volumes/ds1 = 1\n"
                          "    _clusterConfigCache = 0x"))
      << text;
   const std::string tail = "    _workQueue = NULL\n"
                            "    base class = Policy\n"
                            "        Policy = (object)\n"
                            "            _state = DISABLED\n";
   ASSERT_GT(text.size(), tail.size());
   EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
   // The cache's own lines sit one level deeper.
   const size_t cacheLine = text.find("    _clusterConfigCache = ");
   const size_t afterCache = text.find('\n', cacheLine) + 1;
   const std::string cacheDump = text.substr(afterCache, text.size() - tail.size() - afterCache);
   ASSERT_FALSE(cacheDump.empty());
   size_t at = 0;
   while (at < cacheDump.size()) {
      EXPECT_EQ(0, cacheDump.compare(at, 8, "        ")) << cacheDump;
      at = cacheDump.find('\n', at) + 1;
   }
   Publish(false);
   StartClockThread(30 * kSecond);
   EXPECT_NE(std::string::npos, dump().find("    _datastoreMap = container with 0 element(s).\n"));
}

// Enabled, the policy hears the cluster manager's isolation changes on the
// bus; disabled, it does not, and a scheduled run is left alone.
TEST_F(LocalIsolationPolicyTest, EnablingListensForIsolationChanges)
{
   using Bus = Ivex::Notifications::Notification<Ivex::Notifications::IsolationChange>;
   auto publish = [](int32_t state) {
      Ref<Bus> notification(new Bus(Ref<Ivex::Notifications::IsolationChange>(
         new Ivex::Notifications::IsolationChange(state))));
      notification->Dispatch();
   };
   OvoTest::CapturedLog log;
   const size_t listeners = Bus::GetListenerCount();
   ASSERT_TRUE(policy_->Enable());
   EXPECT_EQ(listeners + 1, Bus::GetListenerCount());
   EXPECT_NE(std::string::npos, log.Text().find("Enabling local policy."));
   publish(1);
   EXPECT_TRUE(Scheduled());
   ASSERT_TRUE(policy_->Disable());
   EXPECT_EQ(listeners, Bus::GetListenerCount());
   EXPECT_NE(std::string::npos, log.Text().find("Disabling local policy."));
   publish(0);
   EXPECT_TRUE(Scheduled());
   {
      YoxMutex::ScopedLock hold(policy_->_lock.Get());
      EXPECT_TRUE(policy_->_isolated);
   }
   EXPECT_EQ(1u, service_->GetRequestedDumps().size());
   start_ = clock_.GetMonotonicTimeMicros();
   Publish(false);
   StartClockThread(30 * kSecond);
   EXPECT_FALSE(running_);
}

} // namespace
