/*
 * Exercises the static scheduling state behind YoxLroList, from admission and picking to
 * cancelling, requeueing, reaping and unregistration. Most tests play the worker themselves: Start
 * queues an operation, TakeAndBegin picks it and RunToEnd finishes it, which makes the order
 * predictable, while one test posts real worker threads. Finished tasks pass from the completed
 * list to the unregister list as the test clock is moved by hand. The list outlives the fixture
 * objects, so SetUp restores default settings and drains what is left, and TearDown checks that
 * nothing stays queued or active.
 */
#include "common/YoxLroList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "common/YoxTask.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTaskManager.h"

namespace {

using Lattix::Ref;
using State = Zeb::TaskInfo::State;

// Clock values are in microseconds, so 61 * kSecond is 61 s. The 64-bit type also keeps products
// such as 1000000 * kSecond from overflowing.
constexpr int64_t kSecond = 1000000;

// An operation without a body of its own: nothing happens when it is picked, and the test ends it
// by setting a result.
class TestLro : public YoxLRO {
public:
   // The first part of the schedule key is fixed, so two operations of one queue share their turn
   // exactly when they are given the same key.
   TestLro(int32_t queueKind, const std::string& key, int32_t taskKind = TASK_SYSTEM)
      : YoxLRO("", true, "TestLRO", "", ScheduleKey("test", key), taskKind, false, nullptr, queueKind)
   {
   }
};

// Callers that leave out the key get operations that share one, which are therefore served in the
// order they were started.
Ref<TestLro> NewLro(int32_t kind, const std::string& key = "k", int32_t taskKind = YoxLRO::TASK_SYSTEM)
{
   return Ref<TestLro>(new TestLro(kind, key, taskKind));
}

// The returned object serves here as the lock around picking; tests that need the recent task list
// call Install themselves.
YoxMoMutexed* Manager()
{
   return OvoTest::TestTaskManager::Install();
}

// Picks the next operation as a worker does and makes it running; null when
// nothing may start.
Ref<YoxLRO> TakeAndBegin()
{
   // Picking and beginning happen in one hold of the write lock, so that no other picker can
   // decide between the two steps on counts that lack this operation.
   Manager()->LockWrite();
   Ref<YoxLRO> lro;
   if (YoxLroList::TakeNext(lro)) {
      YoxLroList::BeginRun(lro.Get());
   }
   Manager()->Unlock();
   return lro;
}

// Ends a running operation as the body runner and the finish step do.
void RunToEnd(YoxLRO* lro)
{
   {
      // The state changes need the operation's own lock. The block gives it up before EndRun and
      // FinishRun, which are called without it. EndRun is not told which operation ended; a
      // requeued operation goes through EndRun after its first run but reaches FinishRun only
      // after its last.
      YoxMutex::ScopedLock hold(lro->GetLock());
      lro->MarkStarted();
      lro->SetResult(nullptr);
   }
   YoxLroList::EndRun();
   YoxLroList::FinishRun(lro);
}

// True when the call throws Fault::Exception and the fault inside really is a Fault. An exception
// that is no Fault::Exception is not caught and fails the calling test.
template <class Fault>
bool Throws(const std::function<void()>& call)
{
   try {
      call();
   } catch (const typename Fault::Exception& exception) {
      return dynamic_cast<Fault*>(exception.GetFault()) != nullptr;
   }
   return false;
}

// The reason of the SystemError the call throws, empty when it throws none.
std::string SystemErrorReason(const std::function<void()>& call)
{
   // A caught exception whose fault is no SystemError also gives an empty string, so callers that
   // expect success check the queue state as well.
   try {
      call();
   } catch (const Plexo::Fault::SystemError::Exception& exception) {
      auto* fault = dynamic_cast<Plexo::Fault::SystemError*>(exception.GetFault());
      return fault != nullptr ? fault->GetReason() : std::string();
   }
   return std::string();
}

// The published total of the task manager's recent-task counter for the change.
int64_t RecentTaskRecords(const std::string& change)
{
   // The kind of change is one level of the path, so additions and removals are counted apart.
   const std::string name = "/InventoryStats/PropertyStats/" + change +
                            "/Class='zeb.TaskManager'/PropertyPath='recentTask[]'/Count";
   // The result is dropped; the call is made for what it sets up before the map is searched.
   YoxProfiler::GetProcessStatsBuilder();
   Ref<Lattix::PerfCounter::PublishedAccumulator> published =
      Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(name);
   // A counter that is not published yet reads as 0, so a total can be taken before the first
   // record. The cast is unchecked and relies on this path naming an LwCounter.
   return published.IsNull() ? 0 : static_cast<Lattix::PerfCounter::LwCounter*>(published->GetInner())->GetTotal();
}

// Lets the LRO logger's lines down to the level through for the scope.
class LroLogLevel {
public:
   // The initialiser saves the old level before the body overwrites it.
   explicit LroLogLevel(int32_t level) : level_(YoxLog::GetLroLogger()->level)
   {
      YoxLog::GetLroLogger()->level = level;
   }
   // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
   ~LroLogLevel() { YoxLog::GetLroLogger()->level = level_; }

private:
   int32_t level_;
};

// Collects counters under their full path.
class RecordingBuilder : public Lattix::PerfCounter::LwStatsBuilder {
public:
   // Names form a stack: a push adds a level to the current path and PopName takes the last one
   // off, so pushes and pops must be balanced.
   void PushName(const std::string& name) override { names_.push_back(name); }
   void PushName(const std::string& key, const std::string& value) override
   {
      // Gives a level such as Class='zeb.TaskManager', the same form RecentTaskRecords uses in its
      // path.
      names_.push_back(key + "='" + value + "'");
   }
   void PopName() override { names_.pop_back(); }
   // Scopes add nothing to the path, so they are ignored.
   void PushScope() override {}
   void PopScope() override {}
   std::string GetCurrentPath() override
   {
      // With ThreadPool and YoxLro pushed this gives "/ThreadPool/YoxLro"; with nothing pushed it
      // gives an empty string.
      std::string path;
      for (const std::string& name : names_) {
         path += "/" + name;
      }
      return path;
   }
   Lattix::PerfCounter::LwAccumulator* GetAccumulator(const std::string&, int64_t,
                                                      const Lattix::PerfCounter::FactoryBase&) override
   {
      // Accumulators are not recorded; what reaches the map comes through AddCounter.
      return nullptr;
   }
   // A second value reported under the same path replaces the first.
   void AddCounter(const std::string& name, int64_t value) override { values[GetCurrentPath() + "/" + name] = value; }
   Lattix::PerfCounter::LwAccumulator* MergeAccumulator(const std::string&, const Lattix::PerfCounter::LwAccumulator&,
                                                        const Lattix::PerfCounter::FactoryBase&) override
   {
      return nullptr;
   }

   // Keyed by full path, so a test can compare the whole map at once and also notice a counter it
   // did not expect.
   std::map<std::string, int64_t> values;

private:
   std::vector<std::string> names_;
};

// Each test has its own fixture object, but the list, its settings and its timers are shared, so
// what one test leaves behind would show up in the next.
class YoxLroListTest : public ::testing::Test {
protected:
   // The first initialisation posts the periodic unregistration; it runs on the
   // real clock, before any test clock exists.
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      Manager();
      // The static local makes InitModule run once per process, even when the suite is set up
      // again for a repeated run. The cast to void below keeps the unused variable from raising a
      // warning.
      static const bool started = (YoxTask::InitModule(), true);
      (void)started;
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   }

   void SetUp() override
   {
      // Settings come before Drain, so that it reaps and unregisters with the default lifetimes
      // and not with those of an earlier test.
      Reinit("");
      Drain();
      for (int32_t kind = 0; kind < YoxLroList::kQueueCount; ++kind) {
         contexts_[kind] = YoxLroList::GetContextCount(kind);
      }
   }

   static int64_t& LatestUtc()
   {
      // The static carries the time over from one fixture object to the next, since clock_ is made
      // anew for each test.
      static int64_t latest = 0;
      return latest;
   }

   void TearDown() override
   {
      LatestUtc() = std::max(LatestUtc(), clock_.GetUtcTimeMicros());
      // A worker entry left in place would take operations away from tests that pick by hand. An
      // unregister hook may hold a raw task pointer from its test, and the next Drain would call
      // it.
      YoxLroList::SetWorkerEntry(nullptr);
      YoxLroList::SetUnregisterHook(nullptr);
      // These checks are non-fatal, so the first mismatch neither hides the others nor skips the
      // Reinit at the end.
      EXPECT_EQ(0, YoxLroList::QueuedCount());
      for (int32_t kind = 0; kind < YoxLroList::kQueueCount; ++kind) {
         EXPECT_EQ(0, YoxLroList::GetActiveCount(kind)) << kind;
         EXPECT_EQ(contexts_[kind], YoxLroList::GetContextCount(kind)) << kind;
      }
      Reinit("");
   }

   // Rewrites the settings and initialises the list again with the agent's descriptor.
   static void Reinit(const std::string& settings)
   {
      // Init reads the settings, so they must be rewritten first.
      OvoTest::CommonTestApp::Get().Rewrite(settings);
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   }

   // Moves the clock far past every task completed so far and lets reaping and
   // unregistration take them all, so that each test starts with empty lists.
   void Drain()
   {
      // Each test's clock starts at the same time: move past what earlier ones reached.
      int64_t behind = LatestUtc() - clock_.GetUtcTimeMicros();
      // If an earlier test reached 1000000 s past the common start, a fresh clock is 1000000 s
      // behind and moves on by 2000000 s. The max keeps a clock that is already ahead from being
      // moved back.
      clock_.Advance(std::max<int64_t>(behind, 0) + 1000000 * kSecond);
      YoxLroList::ReapCompletedTask();
      // This ends because the clock is now past the lifetimes; tasks that are not yet due would
      // stay listed and keep the loop going.
      while (YoxLroList::GetUnregisterTaskCount() != 0) {
         YoxLroList::UnregisterTasks();
      }
      ASSERT_EQ(0u, YoxLroList::GetCompletedTaskCount());
   }

   // Queues, runs and finishes count operations with tasks, all at one instant.
   std::vector<Ref<TestLro>> CompleteOperations(size_t count)
   {
      std::vector<Ref<TestLro>> done;
      for (size_t i = 0; i < count; ++i) {
         // Each operation is finished before the next is started, so completion order equals index
         // order, which the reaping test depends on, and even 300 operations stay clear of the
         // queue limit.
         Ref<TestLro> lro = NewLro(YoxLRO::QUEUE_SHORT_RUNNING, "c");
         lro->Start();
         Ref<YoxLRO> taken = TakeAndBegin();
         // Holds only if nothing else is waiting that would be picked first; an operation that is
         // already running does no harm.
         EXPECT_EQ(lro.Get(), taken.Get());
         RunToEnd(taken.Get());
         // The references keep operations and tasks alive after the list has let go of them, so
         // tests can still look at their state.
         done.push_back(lro);
      }
      return done;
   }

   // Constructed with the fixture, that is after SetUpTestSuite and before SetUp.
   OvoTest::TestClock clock_;
   // The contexts found at the start; a requeued operation's key keeps one.
   size_t contexts_[YoxLroList::kQueueCount] = {};
};

TEST_F(YoxLroListTest, TheThreadBudgetAddsReservedThreadsAndCapsAtTheLimit)
{
   struct Case {
      uint32_t limit;
      uint32_t minThreads;
      uint32_t maxThreads;
      uint32_t maxRootLros;
      std::string line;
   };
   // With a limit of 128 the 4 threads passed in become 12, which is 8 more, as many as
   // minRootLros, and the maximum is 36, which is 4 more than the 32 of maxRootLros. With a limit
   // of 20 the minimum still fits, while maxThreads and maxRootLros both come down to 20.
   const Case cases[] = {
      {128, 12, 36, 32,
       "[YoxLRO] minThreads: 12, maxThreads: 36, minRootLros: 8, maxRootLros: 32, and threadLimit: 128"},
      {20, 12, 20, 20, "[YoxLRO] minThreads: 12, maxThreads: 20, minRootLros: 8, maxRootLros: 20, and threadLimit: 20"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      // The call changes the descriptor as well as both thread counts, so each case starts from
      // fresh values.
      YoxLroList::LroThreadUseDescriptor descriptor;
      uint32_t minThreads = 4;
      uint32_t maxThreads = 0;
      YoxLRO::ComputeThreadBudget(c.limit, descriptor, minThreads, maxThreads);
      EXPECT_EQ(c.minThreads, minThreads) << c.limit;
      EXPECT_EQ(c.maxThreads, maxThreads) << c.limit;
      EXPECT_EQ(c.maxRootLros, descriptor.maxRootLros) << c.limit;
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

TEST_F(YoxLroListTest, TaskTimeoutsAreReadInSecondsAndKeptInMilliseconds)
{
   struct Case {
      std::string settings;
      int64_t timeoutMillis;
      int64_t pollingMillis;
   };
   // Without settings the timeout is 2400 s and the polling interval 300 s. The second case gives
   // 10 s and 2 s, kept as 10000 and 2000.
   const Case cases[] = {
      {"", 2400000, 300000},
      {"<task><timeout>10</timeout><fallbackPollingInterval>2</fallbackPollingInterval></task>", 10000, 2000},
   };
   for (const Case& c : cases) {
      OvoTest::CommonTestApp::Get().Rewrite(c.settings);
      YoxLRO::ReadTaskTimeouts();
      EXPECT_EQ(c.timeoutMillis, YoxLRO::GetTaskTimeoutMillis()) << c.settings;
      EXPECT_EQ(c.pollingMillis, YoxLRO::GetFallbackPollingMillis()) << c.settings;
   }
   // The timeouts are kept between tests, so the defaults are read back in here.
   OvoTest::CommonTestApp::Get().Rewrite("");
   YoxLRO::ReadTaskTimeouts();
}

TEST_F(YoxLroListTest, TheBudgetGrowsTheApplicationPool)
{
   Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
   Lattix::System::ThreadPool::Limits before;
   // The pool belongs to the application and keeps what it was grown by, so the test compares with
   // the limits found before the call instead of fixed numbers. A repeated run then starts from a
   // larger pool and still holds.
   pool->GetLimits(before);
   YoxLroList::GrowThreadPool(12, 36);
   Lattix::System::ThreadPool::Limits after;
   pool->GetLimits(after);
   EXPECT_EQ(before.taskMin + 12, after.taskMin);
   EXPECT_EQ(before.taskMax + 36, after.taskMax);
   EXPECT_EQ(before.ioMin, after.ioMin);
   EXPECT_EQ(before.ioMax, after.ioMax);
}

TEST_F(YoxLroListTest, InitialisationSettlesLimitsBudgetAndLifetimes)
{
   struct Case {
      std::string settings;
      int32_t maxThreads;
      int32_t queueLimits[YoxLroList::kQueueCount];
      uint32_t unregisterLifetime;
      std::string line;
   };
   // Thread requests are held between 8, the sum of the reserved 6 and 2, and 32: 100 becomes 32,
   // 4 becomes 8 and 20 stays. The limits 7, 8 and 9 land on the internal, short and long queues
   // and leave the blocker queue at 5000. Of an unregister lifetime of 900 and a completed
   // lifetime of 600 the lower one is kept. The log lines must match character for character,
   // spacing included.
   const Case cases[] = {
      {"", 32, {5000, 5000, 5000, 5000}, 600,
       "Initialize scheduling config; max: 32, reserved: [0,0,6,2], queue size: [5000,5000,5000,5000]"},
      {"<task><maxThreads>100</maxThreads></task>", 32, {5000, 5000, 5000, 5000}, 600,
       "[YoxLRO] 100 requested for task.maxThreads exceedsmax allowed; capping to 32"},
      {"<task><maxThreads>4</maxThreads></task>", 8, {5000, 5000, 5000, 5000}, 600,
       "[YoxLRO] 4 requested for task.maxThreads is less thanmin required; raising to 8"},
      {"<task><maxThreads>20</maxThreads></task>", 20, {5000, 5000, 5000, 5000}, 600,
       "Initialize scheduling config; max: 20,"},
      {"<task><limit><internal>7</internal><short>8</short><long>9</long></limit></task>", 32, {7, 5000, 8, 9}, 600,
       "queue size: [7,5000,8,9]"},
      {"<task><unregisterLifetime>900</unregisterLifetime><completedLifetime>600</completedLifetime></task>", 32,
       {5000, 5000, 5000, 5000}, 600,
       "Initialize completed task lifetime config; completed task lifetime: 600s, min completed task lifetime: 60s, "
       "max completed tasks: 200, unregistered task lifetime: 600s"},
      {"<task><unregisterLifetime>300</unregisterLifetime></task>", 32, {5000, 5000, 5000, 5000}, 300,
       " restype: 0, limit: -1, reserved: [0,0,0,0]"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Reinit(c.settings);
      YoxLroList::Settings settings = YoxLroList::GetSettings();
      EXPECT_EQ(c.maxThreads, settings.maxThreads) << c.settings;
      for (int32_t kind = 0; kind < YoxLroList::kQueueCount; ++kind) {
         EXPECT_EQ(c.queueLimits[kind], settings.queueLimit[kind]) << c.settings << " " << kind;
      }
      EXPECT_EQ(c.unregisterLifetime, settings.unregisterLifetime) << c.settings;
      // Init is given no resource constraint, which leaves admission by resource without a limit.
      EXPECT_EQ(-1, settings.resourceLimit);
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << c.settings << "\n" << log.Text();
   }
}

TEST_F(YoxLroListTest, EachQueueStartsOnlyWhileTheOtherQueuesShareLeavesRoom)
{
   struct Case {
      int32_t active[YoxLroList::kQueueCount];
      bool starts[YoxLroList::kQueueCount];
   };
   // A queue may start while its own active count, plus for each other queue the larger of its
   // active and reserved counts, stays below 32. A queue's own reservation does not count against
   // itself.
   const int32_t reserved[YoxLroList::kQueueCount] = {0, 0, 6, 2};
   // For {24, 0, 5, 2} the internal queue sees 24 + 0 + 6 + 2 = 32 and must wait, the short queue
   // sees 5 + 24 + 0 + 2 = 31 and may start, and the long queue sees 2 + 24 + 0 + 6 = 32 and must
   // wait. For {23, 0, 0, 0} the internal queue is at 23 + 6 + 2 = 31, so one more fits.
   const Case cases[] = {
      {{24, 0, 0, 0}, {false, false, true, true}},
      {{23, 0, 0, 0}, {true, true, true, true}},
      {{24, 0, 5, 2}, {false, false, true, false}},
      {{0, 0, 30, 0}, {false, false, false, true}},
      {{0, 0, 28, 2}, {true, true, true, true}},
      {{0, 0, 0, 0}, {true, true, true, true}},
   };
   for (const Case& c : cases) {
      for (int32_t kind = 0; kind < YoxLroList::kQueueCount; ++kind) {
         EXPECT_EQ(c.starts[kind], YoxLroList::MayStart(kind, c.active, reserved, 32))
            << c.active[0] << "," << c.active[1] << "," << c.active[2] << "," << c.active[3] << " kind " << kind;
      }
   }
}

TEST_F(YoxLroListTest, TwentyFourRunningInternalOperationsHoldBackTheNextButNotTheOtherQueues)
{
   std::vector<Ref<YoxLRO>> running;
   for (int i = 0; i < 25; ++i) {
      // A key for each operation keeps the order within a key out of this test. The temporary
      // reference ends here, and the list keeps the operation until it is picked.
      NewLro(YoxLRO::QUEUE_INTERNAL, "i" + std::to_string(i))->Start();
   }
   for (Ref<YoxLRO> lro = TakeAndBegin(); lro.Get() != nullptr; lro = TakeAndBegin()) {
      running.push_back(lro);
   }
   // The other queues reserve 6 + 2 of the 32 threads, which leaves 24 for the internal queue; the
   // 25th operation stays queued.
   EXPECT_EQ(24u, running.size());
   EXPECT_EQ(24, YoxLroList::GetActiveCount(YoxLRO::QUEUE_INTERNAL));
   EXPECT_EQ(1, YoxLroList::QueuedCount());

   Ref<TestLro> shortOne = NewLro(YoxLRO::QUEUE_SHORT_RUNNING, "s");
   Ref<TestLro> longOne = NewLro(YoxLRO::QUEUE_LONG_RUNNING, "l");
   shortOne->Start();
   longOne->Start();
   Ref<YoxLRO> first = TakeAndBegin();
   Ref<YoxLRO> second = TakeAndBegin();
   EXPECT_EQ(shortOne.Get(), first.Get());
   EXPECT_EQ(longOne.Get(), second.Get());
   // One short and one long operation are within their reservations, so the sum for the internal
   // queue is still 24 + 6 + 2 = 32.
   EXPECT_EQ(nullptr, TakeAndBegin().Get());
   running.push_back(first);
   running.push_back(second);

   // One ending makes room for the one that waited.
   RunToEnd(running.front().Get());
   running.erase(running.begin());
   Ref<YoxLRO> waited = TakeAndBegin();
   ASSERT_NE(nullptr, waited.Get());
   EXPECT_EQ(YoxLRO::QUEUE_INTERNAL, waited->GetQueueKind());
   running.push_back(waited);
   for (auto& lro : running) {
      RunToEnd(lro.Get());
   }
}

TEST_F(YoxLroListTest, AQueueOfLimitTwoTakesAThirdAndRefusesAFourth)
{
   Reinit("<task><limit><internal>2</internal></limit></task>");
   std::vector<Ref<TestLro>> accepted;
   // Admission compares what is queued before the newcomer: 0, 1 and 2 do not exceed the limit of
   // 2, but the fourth operation finds 3.
   for (int i = 0; i < 3; ++i) {
      accepted.push_back(NewLro(YoxLRO::QUEUE_INTERNAL));
      accepted.back()->Start();
      EXPECT_EQ(YoxLRO::QUEUED, accepted.back()->GetQueueState());
   }
   Ref<TestLro> refused = NewLro(YoxLRO::QUEUE_INTERNAL);
   // A refusal must leave the operation as it was made: not queued, its task unregistered and
   // without a link to the operation, and the count of queued operations unchanged.
   EXPECT_EQ("Too many outstanding operations", SystemErrorReason([&] { refused->Start(); }));
   EXPECT_EQ(YoxLRO::NOT_QUEUED, refused->GetQueueState());
   EXPECT_EQ(nullptr, refused->GetTask()->GetLro().Get());
   EXPECT_EQ(YoxMoBase::CREATED, refused->GetTask()->GetRegistrationState());
   EXPECT_EQ(3, YoxLroList::QueuedCount());
   // Other queues keep their own limits.
   Ref<TestLro> other = NewLro(YoxLRO::QUEUE_BLOCKER);
   other->Start();
   accepted.push_back(other);

   for (auto& lro : accepted) {
      // The link and the registration are looked at before the operation's own run. This relies on
      // picks following the order of the vector: the three internal ones of one key, then the
      // blocker.
      EXPECT_EQ(lro.Get(), lro->GetTask()->GetLro().Get());
      EXPECT_EQ(YoxMoBase::REGISTERED, lro->GetTask()->GetRegistrationState());
      RunToEnd(TakeAndBegin().Get());
   }
}

// An operation that needs units of the admission resource.
class ConsumingLro : public TestLro {
public:
   ConsumingLro(int32_t queueKind, int32_t units) : TestLro(queueKind, "units"), units_(units) {}
   int32_t GetResourceUse() override { return units_; }

private:
   int32_t units_;
};

// Admission adds the other queues' reserved or consumed units, whichever is
// more, to what the operation's own queue consumes, and admits while that sum
// is below the limit; a negative limit, or an operation that needs nothing,
// is always admitted.
TEST_F(YoxLroListTest, ResourceAdmissionKeepsTheOtherQueuesReservedUnitsAndTheLimit)
{
   // The refusals are checked by their log line, so the logger has to let warnings through.
   LroLogLevel warnings(Lattix::Service::LOG_WARNING);
   struct Step {
      int32_t kind;
      int32_t units;
      bool admitted;
      // The refusal's lists, "reserved: ..., consuming: ..., limit: ..."
      const char* refusal;
   };
   struct Case {
      const char* name;
      int32_t limit;
      int32_t reserved[YoxLroList::kQueueCount];
      std::vector<Step> steps;
   };
   const int32_t kShort = YoxLRO::QUEUE_SHORT_RUNNING;
   const int32_t kLong = YoxLRO::QUEUE_LONG_RUNNING;
   // With limit 3, the first long operation sees the 2 units kept for the short queue plus 0 of
   // its own and is admitted; the second sees 2 + 1 = 3 and is refused. The short ones see the
   // long queue's 1 unit plus their own 0, 1 and 2, so the third is refused. The units a newcomer
   // asks for are not part of its own sum.
   const Case cases[] = {
      {"no limit", -1, {0, 0, 0, 0}, {{kLong, 50, true, nullptr}, {kLong, 50, true, nullptr}}},
      {"limit 0",
       0,
       {0, 0, 0, 0},
       {{kLong, 0, true, nullptr},
        {kLong, 1, false, "reserved: 0,0,0,0, consuming: 0,0,0,0, limit: 0"},
        {kShort, 0, true, nullptr}}},
      {"limit 3, two units kept for the short queue",
       3,
       {0, 0, 2, 0},
       {{kLong, 1, true, nullptr},
        {kLong, 1, false, "reserved: 0,0,2,0, consuming: 0,0,0,1, limit: 3"},
        {kShort, 1, true, nullptr},
        {kShort, 1, true, nullptr},
        {kShort, 1, false, "reserved: 0,0,2,0, consuming: 0,0,2,1, limit: 3"},
        {kLong, 0, true, nullptr}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      YoxLroList::ResourceConstraintDescriptor constraint;
      constraint.limit = c.limit;
      std::copy(std::begin(c.reserved), std::end(c.reserved), std::begin(constraint.reserved));
      // Replaces the constraint for each case. The Reinit in TearDown goes through Init and so
      // takes the limit away again.
      YoxLroList::InitEx(YoxLroList::LroThreadUseDescriptor(), constraint);
      std::vector<Ref<ConsumingLro>> admitted;
      for (size_t i = 0; i < c.steps.size(); ++i) {
         const Step& step = c.steps[i];
         Ref<ConsumingLro> lro(new ConsumingLro(step.kind, step.units));
         // A new capture for each step keeps the refusal of an earlier step from satisfying the
         // search.
         OvoTest::CapturedLog log;
         std::string reason = SystemErrorReason([&] { lro->Start(); });
         if (step.admitted) {
            EXPECT_EQ("", reason) << i;
            EXPECT_EQ(YoxLRO::QUEUED, lro->GetQueueState()) << i;
            admitted.push_back(lro);
            continue;
         }
         EXPECT_EQ("Too many outstanding operations", reason) << i;
         EXPECT_EQ(YoxLRO::NOT_QUEUED, lro->GetQueueState()) << i;
         const std::string line = "Failed resource admission; lro: " + lro->GetId() + ", desc: TestLRO, prio: " +
                                  std::to_string(step.kind) + ", restype: 0, " + step.refusal;
         EXPECT_NE(std::string::npos, log.Text().find(line)) << log.Text();
      }
      // What leaves the list gives its units back: the refused long operation now fits.
      if (c.limit == 3) {
         // The first admitted operation is the long one that holds 1 unit. Once it is cancelled
         // the sum for the long queue is 2 + 0 = 2, below 3 again.
         admitted.front()->Cancel();
         Ref<ConsumingLro> again(new ConsumingLro(kLong, 1));
         again->Start();
         EXPECT_EQ(YoxLRO::QUEUED, again->GetQueueState());
         admitted.push_back(again);
      }
      // Emptying the queues here keeps the units and operations of one case out of the next.
      for (Ref<YoxLRO> lro = TakeAndBegin(); lro.Get() != nullptr; lro = TakeAndBegin()) {
         RunToEnd(lro.Get());
      }
   }
}

TEST_F(YoxLroListTest, KeysAreServedByLevelThenRoundRobinAndEachKeyInOrder)
{
   struct Case {
      std::string name;
      std::vector<std::string> queued;
      bool finishEach;
      std::string picked;
   };
   const Case cases[] = {
      // One at a time: keys alternate, each key in its own order.
      {"one runs at a time", {"a1", "a2", "a3", "b1", "b2"}, true, "a1 b1 a2 b2 a3"},
      // All running: a key with a running operation waits behind keys without one.
      {"all run", {"a1", "a2", "b1", "c1", "b2"}, false, "a1 b1 c1 a2 b2"},
      {"one key", {"a1", "a2", "a3"}, false, "a1 a2 a3"},
   };
   for (const Case& c : cases) {
      // The first letter of a name is the key and the digit its place within that key. The raw
      // pointers stay valid because lros holds the operations for the whole case.
      std::map<YoxLRO*, std::string> names;
      std::vector<Ref<TestLro>> lros;
      for (const std::string& name : c.queued) {
         lros.push_back(NewLro(YoxLRO::QUEUE_LONG_RUNNING, name.substr(0, 1)));
         names[lros.back().Get()] = name;
         lros.back()->Start();
      }
      std::string picked;
      std::vector<Ref<YoxLRO>> running;
      for (Ref<YoxLRO> lro = TakeAndBegin(); lro.Get() != nullptr; lro = TakeAndBegin()) {
         picked += (picked.empty() ? "" : " ") + names[lro.Get()];
         // Finishing at once leaves no key with a running operation at the next pick. Keeping the
         // operations running shows the levels: a, b and c each get one start before a2 and b2
         // have their turn.
         if (c.finishEach) {
            RunToEnd(lro.Get());
         } else {
            running.push_back(lro);
         }
      }
      EXPECT_EQ(c.picked, picked) << c.name;
      for (auto& lro : running) {
         RunToEnd(lro.Get());
      }
   }
}

TEST_F(YoxLroListTest, CancelOfAQueuedOperationTakesItOffItsQueue)
{
   struct Case {
      std::string name;
      bool sameKeyRunning;
   };
   const Case cases[] = {{"alone", false}, {"its key running", true}};
   for (const Case& c : cases) {
      Ref<YoxLRO> running;
      if (c.sameKeyRunning) {
         NewLro(YoxLRO::QUEUE_SHORT_RUNNING, "x")->Start();
         running = TakeAndBegin();
         ASSERT_NE(nullptr, running.Get());
      }
      Ref<TestLro> queued = NewLro(YoxLRO::QUEUE_SHORT_RUNNING, "x");
      queued->Start();
      // A running and a queued operation of the same key share one context, so the count is 1 in
      // both cases.
      EXPECT_EQ(1u, YoxLroList::GetContextCount(YoxLRO::QUEUE_SHORT_RUNNING)) << c.name;

      queued->Cancel();
      EXPECT_EQ(YoxLRO::FAILED, queued->GetCompletionState()) << c.name;
      EXPECT_EQ(YoxLRO::FINISHED, queued->GetQueueState()) << c.name;
      EXPECT_NE(nullptr, dynamic_cast<Plexo::Fault::RequestCanceled*>(queued->GetFault().Get())) << c.name;
      EXPECT_EQ(State::error, queued->GetTask()->GetState()) << c.name;
      EXPECT_EQ(nullptr, queued->GetTask()->GetLro().Get()) << c.name;
      EXPECT_EQ(0, YoxLroList::QueuedCount()) << c.name;
      // The context goes with the last operation of its key: cancelling the lone operation removes
      // it, while a running one keeps it until RunToEnd.
      EXPECT_EQ(c.sameKeyRunning ? 1u : 0u, YoxLroList::GetContextCount(YoxLRO::QUEUE_SHORT_RUNNING)) << c.name;
      // The first cancel finished the operation, so a second one finds it in the wrong state.
      EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>([&] { queued->Cancel(); })) << c.name;

      if (running.Get() != nullptr) {
         RunToEnd(running.Get());
      }
      EXPECT_EQ(0u, YoxLroList::GetContextCount(YoxLRO::QUEUE_SHORT_RUNNING)) << c.name;
   }
}

TEST_F(YoxLroListTest, ARequeuedOperationWaitsUntilItIsQueuedAgain)
{
   // A key of its own: the context it leaves behind is this run's.
   static int run = 0;
   Ref<TestLro> tracked = NewLro(YoxLRO::QUEUE_LONG_RUNNING, "t" + std::to_string(++run));
   tracked->Start();
   Ref<YoxLRO> taken = TakeAndBegin();
   ASSERT_EQ(tracked.Get(), taken.Get());
   {
      YoxMutex::ScopedLock hold(tracked->GetLock());
      tracked->MarkStarted();
      tracked->SetTrackingFlag();
   }
   // The thread is given back, but FinishRun is left out because the operation has no result yet.
   YoxLroList::EndRun();
   // The manager's lock is taken first and the operation's lock inside it; Requeue is called with
   // both held.
   Manager()->LockWrite();
   {
      YoxMutex::ScopedLock hold(tracked->GetLock());
      tracked->MarkRescheduled();
      YoxLroList::Requeue(tracked.Get());
   }
   EXPECT_FALSE(YoxLroList::HasRunningTask(tracked->GetTask()));
   Manager()->Unlock();
   EXPECT_EQ(0, YoxLroList::GetActiveCount(YoxLRO::QUEUE_LONG_RUNNING));
   EXPECT_EQ(1, YoxLroList::QueuedCount());
   // The operation counts as queued but cannot be picked before MarkQueued; the queued count alone
   // does not mean that something can start.
   EXPECT_EQ(nullptr, TakeAndBegin().Get()) << "waiting for its continuation";

   {
      YoxMutex::ScopedLock hold(tracked->GetLock());
      tracked->MarkQueued();
   }
   Ref<YoxLRO> resumed = TakeAndBegin();
   EXPECT_EQ(tracked.Get(), resumed.Get());
   {
      YoxMutex::ScopedLock hold(tracked->GetLock());
      // This time only the result is set: the start was already marked on the first run.
      tracked->SetResult(nullptr);
   }
   YoxLroList::EndRun();
   YoxLroList::FinishRun(tracked.Get());
   EXPECT_EQ(State::success, tracked->GetTask()->GetState());
   // The pick after the requeue raised its key's level once more: the key
   // keeps a context a level up, which later operations of the key share.
   EXPECT_EQ(contexts_[YoxLRO::QUEUE_LONG_RUNNING] + 1, YoxLroList::GetContextCount(YoxLRO::QUEUE_LONG_RUNNING));
   // TearDown compares with this number, so the context that stays behind has to be added to it.
   contexts_[YoxLRO::QUEUE_LONG_RUNNING] += 1;
}

TEST_F(YoxLroListTest, StatisticsReportRunningAndQueuedPerQueue)
{
   NewLro(YoxLRO::QUEUE_INTERNAL, "r")->Start();
   Ref<YoxLRO> running = TakeAndBegin();
   // The second operation of key r waits although its queue has room, simply because nobody picks
   // it before the report.
   std::vector<Ref<TestLro>> waiting = {NewLro(YoxLRO::QUEUE_INTERNAL, "r"), NewLro(YoxLRO::QUEUE_SHORT_RUNNING, "q"),
                                        NewLro(YoxLRO::QUEUE_SHORT_RUNNING, "q")};
   for (auto& lro : waiting) {
      lro->Start();
   }
   RecordingBuilder builder;
   YoxLroList::ReportStats(builder);
   std::map<std::string, int64_t> expected = {
      {"/ThreadPool/YoxLro/Internal/Running", 1},     {"/ThreadPool/YoxLro/Internal/Queued", 1},
      {"/ThreadPool/YoxLro/Blocker/Running", 0},      {"/ThreadPool/YoxLro/Blocker/Queued", 0},
      {"/ThreadPool/YoxLro/ShortRunning/Running", 0}, {"/ThreadPool/YoxLro/ShortRunning/Queued", 2},
      {"/ThreadPool/YoxLro/LongRunning/Running", 0},  {"/ThreadPool/YoxLro/LongRunning/Queued", 0},
   };
   // Comparing whole maps also requires the idle queues to report their zeros and allows no
   // further counters.
   EXPECT_EQ(expected, builder.values);
   RunToEnd(running.Get());
   for (Ref<YoxLRO> lro = TakeAndBegin(); lro.Get() != nullptr; lro = TakeAndBegin()) {
      RunToEnd(lro.Get());
   }
}

// A worker as the pool runs it: takes and runs operations until none may start.
std::mutex workerLock;
std::condition_variable workerDone;
// The highest number of running threads that any worker has seen. Both counters outlive a test and
// are reset at its start.
std::atomic<int32_t> mostRunning{0};
std::atomic<int32_t> finished{0};

// Picking happens under the manager's write lock, which is given up while the operation runs so
// that other workers can pick meanwhile, and is taken again before the next TakeNext.
void TestWorker()
{
   YoxMoMutexed* manager = Manager();
   manager->LockWrite();
   Ref<YoxLRO> lro;
   while (YoxLroList::TakeNext(lro)) {
      YoxLroList::BeginRun(lro.Get());
      int32_t running = YoxLroList::GetRunningThreads();
      int32_t most = mostRunning.load();
      // Raises the maximum without a lock. When another worker was faster, the failed exchange
      // loads its value into most, and the loop goes on only if this count is still higher.
      while (running > most && !mostRunning.compare_exchange_weak(most, running)) {
      }
      manager->Unlock();
      RunToEnd(lro.Get());
      finished.fetch_add(1);
      manager->LockWrite();
   }
   // The exit is reported in the same hold of the lock as the TakeNext that found nothing, so
   // nothing done under that lock can come between the last look and the exit.
   YoxLroList::WorkerExited();
   manager->Unlock();
   // The counters change outside this lock. Taking it before notifying keeps the wakeup from
   // falling between the waiter's check of its condition and its going to sleep, where it would be
   // lost.
   std::lock_guard<std::mutex> guard(workerLock);
   workerDone.notify_all();
}

TEST_F(YoxLroListTest, PostedWorkersRunOrCancelEveryOperationWithinTheBudget)
{
   Reinit("<task><maxThreads>16</maxThreads></task>");
   mostRunning = 0;
   finished = 0;
   // Set before the first Start, so that queueing can post workers from the beginning.
   YoxLroList::SetWorkerEntry(&TestWorker);
   const int32_t count = 200;
   std::vector<Ref<TestLro>> lros;
   for (int32_t i = 0; i < count; ++i) {
      // Four queues and five keys give 20 combinations with ten operations each, so workers meet
      // both the thread budget and the order within keys.
      lros.push_back(NewLro(i % YoxLroList::kQueueCount, "w" + std::to_string(i % 5)));
      lros.back()->Start();
      EXPECT_LE(YoxLroList::GetTotalThreads(), 16);
   }
   // Cancels race the workers: a queued one ends cancelled, a running one
   // refuses, a finished one is in the wrong state.
   int32_t cancelled = 0;
   for (int32_t i = 0; i < count; i += 3) {
      try {
         lros[i]->Cancel();
         ++cancelled;
      } catch (const Plexo::Fault::NotSupported::Exception&) {
      } catch (const Zeb::Fault::InvalidState::Exception&) {
      }
   }
   {
      std::unique_lock<std::mutex> guard(workerLock);
      // The condition runs on this thread, so cancelled needs no atomic. Waiting for zero threads
      // as well as 200 ended operations makes sure that no worker is still picking when TearDown
      // removes the entry. The 60 s turn a hang into a failure.
      ASSERT_TRUE(workerDone.wait_for(guard, std::chrono::seconds(60), [&] {
         return finished.load() + cancelled == count && YoxLroList::GetTotalThreads() == 0;
      }));
   }
   EXPECT_LE(mostRunning.load(), 16);
   int32_t canceledTasks = 0;
   for (auto& lro : lros) {
      State state = lro->GetTask()->GetState();
      EXPECT_TRUE(state == State::success || state == State::error);
      canceledTasks += state == State::error ? 1 : 0;
      EXPECT_EQ(YoxLRO::FINISHED, lro->GetQueueState());
   }
   // Each successful Cancel must match exactly one task in error, so no operation was both run and
   // cancelled, and none was lost.
   EXPECT_EQ(cancelled, canceledTasks);
}

// ---- completed tasks ----

TEST_F(YoxLroListTest, ReapingTakesTheOldestPastTheirLifetimeOrPastTheMostEntries)
{
   struct Case {
      size_t tasks;
      int64_t ageSeconds;
      size_t reaped;
   };
   // A task goes at 600 s in any case. Beyond 200 entries the surplus goes earlier, but not at the
   // minimum lifetime of 60 s: 201 tasks aged 61 s lose 1 and 250 aged 100 s lose 50, while 300
   // aged 60 s lose none.
   const Case cases[] = {
      {1, 60, 0}, {1, 61, 0}, {1, 599, 0}, {1, 600, 1}, {3, 700, 3}, {201, 61, 1}, {250, 100, 50}, {300, 60, 0},
   };
   for (const Case& c : cases) {
      Drain();
      std::vector<Ref<TestLro>> done = CompleteOperations(c.tasks);
      clock_.Advance(c.ageSeconds * kSecond);
      // The reaping timer may already have run during Advance; the direct call settles the list at
      // exactly this age.
      YoxLroList::ReapCompletedTask();
      EXPECT_EQ(c.tasks - c.reaped, YoxLroList::GetCompletedTaskCount()) << c.tasks << " aged " << c.ageSeconds;
      // The oldest go first: the first completed are no recent tasks any more.
      Ref<Plexo::DataArray<Plexo::MoRef>> recent = OvoTest::TestTaskManager::Install()->GetRecentTask();
      for (size_t i = 0; i < done.size(); ++i) {
         bool listed = false;
         for (int32_t at = 0; at < recent->GetLength(); ++at) {
            listed = listed || recent->GetAt(at) == done[i]->GetTask()->GetMoRef().Get();
         }
         // Tasks were completed in index order, so the reaped ones must be the first c.reaped
         // entries of done.
         EXPECT_EQ(i >= c.reaped, listed) << c.tasks << " aged " << c.ageSeconds << " task " << i;
      }
   }
}

TEST_F(YoxLroListTest, TheReapingTimerRunsOnlyWhileCompletedTasksAreListed)
{
   Reinit("<task><minCompletedLifetime>45</minCompletedLifetime></task>");
   // Counts the pending timers due exactly 45 s after the given time. The period is the minimum
   // completed lifetime set above, which tells this timer from others with a different period.
   auto reapTimers = [this](int64_t from) {
      std::vector<int64_t> due = clock_.PendingDueTimes();
      return std::count(due.begin(), due.end(), from + 45 * kSecond);
   };
   int64_t now = clock_.GetMonotonicTimeMicros();
   EXPECT_EQ(0, reapTimers(now));
   CompleteOperations(1);
   EXPECT_EQ(1, reapTimers(now));
   CompleteOperations(1);
   EXPECT_EQ(1, reapTimers(now)) << "one timer for the list";

   // Past the lifetime the timer empties the list and is not set again.
   clock_.Advance(700 * kSecond);
   EXPECT_EQ(0u, YoxLroList::GetCompletedTaskCount());
   // The run at 630 s emptied the list; one at 675 s would have been the next.
   EXPECT_EQ(0, reapTimers(now + 630 * kSecond));
   now = clock_.GetMonotonicTimeMicros();
   EXPECT_EQ(0, reapTimers(now));
   CompleteOperations(1);
   // The next completed task has to set the timer again after it had stopped.
   EXPECT_EQ(1, reapTimers(now));
}

TEST_F(YoxLroListTest, ReapedTasksAreUnregisteredOncePastTheirUnregisterLifetime)
{
   // With no entries allowed, each completed task is surplus and can be reaped as soon as it is
   // past the minimum lifetime, here at 61 s.
   Reinit("<task><completedMaxEntries>0</completedMaxEntries><unregisterLifetime>300</unregisterLifetime></task>");
   std::vector<Ref<TestLro>> done = CompleteOperations(2);
   YoxTask* task = done[0]->GetTask();
   Ref<Plexo::ManagedObject> found;
   // The reference must resolve now, or the failed lookup at the end would prove nothing.
   EXPECT_TRUE(YoxPlexo::ResolveMoRef(task->GetMoRef().Get(), found));

   clock_.Advance(61 * kSecond);
   YoxLroList::ReapCompletedTask();
   EXPECT_EQ(0u, YoxLroList::GetCompletedTaskCount());
   EXPECT_EQ(2u, YoxLroList::GetUnregisterTaskCount());

   // 61 + 238 makes 299 s since completion. The unregister lifetime of 300 s counts from there and
   // not from the reaping, so one more second is enough.
   clock_.Advance(238 * kSecond);
   YoxLroList::UnregisterTasks();
   EXPECT_EQ(YoxMoBase::REGISTERED, task->GetRegistrationState()) << "299 s";
   EXPECT_EQ(2u, YoxLroList::GetUnregisterTaskCount());

   clock_.Advance(1 * kSecond);
   YoxLroList::UnregisterTasks();
   EXPECT_EQ(0u, YoxLroList::GetUnregisterTaskCount());
   for (auto& lro : done) {
      EXPECT_EQ(YoxMoBase::DESTROYED, lro->GetTask()->GetRegistrationState());
      EXPECT_FALSE(YoxPlexo::ResolveMoRef(lro->GetTask()->GetMoRef().Get(), found));
   }
}

TEST_F(YoxLroListTest, AFailedUnregistrationIsLoggedAndTheNextTaskGoesOn)
{
   std::vector<Ref<TestLro>> done = CompleteOperations(2);
   YoxTask* failing = done[0]->GetTask();
   // The hook is called for each task before it is unregistered, so throwing here leaves the first
   // task registered. The captured raw pointer is valid while done holds the operation.
   YoxLroList::SetUnregisterHook([failing](YoxTask* task) {
      if (task == failing) {
         throw Lattix::Exception("registry unavailable");
      }
   });
   LroLogLevel verbose(Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   // Both the completed and the unregister lifetime are 600 s by default, so one step makes the
   // tasks ready for both calls below.
   clock_.Advance(600 * kSecond);
   YoxLroList::ReapCompletedTask();
   YoxLroList::UnregisterTasks();
   EXPECT_NE(std::string::npos,
             log.Text().find("[UnregisterSingleTask] Failed to unregister task: registry unavailable"))
      << log.Text();
   EXPECT_EQ(YoxMoBase::REGISTERED, failing->GetRegistrationState());
   EXPECT_EQ(YoxMoBase::DESTROYED, done[1]->GetTask()->GetRegistrationState());
   EXPECT_EQ(0u, YoxLroList::GetUnregisterTaskCount()) << "the failed task is dropped";
}

TEST_F(YoxLroListTest, QueueingAndReapingRecordTheRecentTaskOnceTheServerRuns)
{
   YoxPlexo::SetServerStarted(true);
   // The totals run on for the whole process, so the test compares how much they grow.
   int64_t added = RecentTaskRecords("RecordAdd");
   int64_t removed = RecentTaskRecords("RecordRemove");
   CompleteOperations(2);
   EXPECT_EQ(added + 2, RecentTaskRecords("RecordAdd"));
   // Completing an operation removes nothing from the recent tasks; the removals are recorded when
   // the tasks are reaped.
   EXPECT_EQ(removed, RecentTaskRecords("RecordRemove"));
   clock_.Advance(600 * kSecond);
   YoxLroList::ReapCompletedTask();
   EXPECT_EQ(removed + 2, RecentTaskRecords("RecordRemove"));
}

TEST_F(YoxLroListTest, RecentTasksAreRunningThenCompletedThenQueuedSetThenWaitingOperations)
{
   NewLro(YoxLRO::QUEUE_LONG_RUNNING, "r")->Start();
   Ref<YoxLRO> running = TakeAndBegin();
   std::vector<Ref<TestLro>> completed = CompleteOperations(1);
   // A task without an operation, put into the queued state by hand. It is not in any of the
   // list's queues and forms a group of its own between the completed and the waiting tasks.
   Ref<YoxTask> queuedTask(new YoxTask("", "", "", YoxTask::KIND_SYSTEM, nullptr, ""));
   queuedTask->SetState(State::queued, nullptr, nullptr);
   Ref<TestLro> waitingLong = NewLro(YoxLRO::QUEUE_LONG_RUNNING, "w");
   Ref<TestLro> waitingInternal = NewLro(YoxLRO::QUEUE_INTERNAL, "w");
   // The long operation is started first but is expected last: waiting operations are listed by
   // queue, not by time of start.
   waitingLong->Start();
   waitingInternal->Start();

   Ref<Plexo::DataArray<Plexo::MoRef>> recent = OvoTest::TestTaskManager::Install()->GetRecentTask();
   std::vector<YoxTask*> order = {running->GetTask(), completed[0]->GetTask(), queuedTask.Get(),
                                  waitingInternal->GetTask(), waitingLong->GetTask()};
   std::vector<int32_t> positions;
   for (YoxTask* task : order) {
      int32_t position = -1;
      for (int32_t at = 0; at < recent->GetLength(); ++at) {
         if (recent->GetAt(at) == task->GetMoRef().Get()) {
            position = at;
         }
      }
      positions.push_back(position);
   }
   // A task that is not found has position -1. Sorted positions that begin at 0 or more therefore
   // also prove that none of the five is missing.
   EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
   EXPECT_GE(positions.front(), 0);

   // Ends the task made by hand, so that it does not stay among the queued ones for later tests.
   queuedTask->SetState(State::error, nullptr, Ref<Plexo::MethodFault>(Plexo::Fault::SystemError::Create()).Get());
   RunToEnd(running.Get());
   for (Ref<YoxLRO> lro = TakeAndBegin(); lro.Get() != nullptr; lro = TakeAndBegin()) {
      RunToEnd(lro.Get());
   }
}

} // namespace
