/*
 * Checks the load monitor in two layers: PriorityLoadMonitor, which turns the counters of one
 * level into a threshold and load lines, and FairLoadMonitor, which runs the checks from a timer
 * and asks its host for the figures. FakePool is that host and stores every handler it is given,
 * so a test decides when the timer, the probe and the IO handler run, while fakeNow decides what
 * time they see. Results are read back from a CapturedLog that is created before the reports it
 * has to catch.
 */
#include "lattix/asio/FairLoadMonitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"

using Lattix::Ref;
using Lattix::System::FairLoadMonitor;
using Lattix::System::FairLoadMonitorHost;
using Lattix::System::FairWorkerSummary;
using Lattix::System::LevelStats;
using Lattix::System::PriorityLoadMonitor;
using Lattix::System::ScheduledItem;

namespace {

// At namespace scope because FakeClock is a plain function without access to the fixture; SetUp
// puts it back before each test.
int64_t fakeNow = 0;

int64_t FakeClock()
{
   return fakeNow;
}

class FakeTimer : public Lattix::System::ScheduledItemMixin, public Lattix::ObjectImpl {
public:
   // Cancelling changes nothing here; a test ends a wait by calling the stored handler with
   // operation_aborted.
   bool Cancel() override { return false; }
};

// The pool as the monitor sees it: everything is recorded, nothing runs by itself.
class FakePool : public FairLoadMonitorHost {
public:
   std::vector<LevelStats> GetLevelStats() override { return levels; }
   FairWorkerSummary GetWorkerSummary() override { return summary; }
   void PostProbe(const std::function<void()>& functor) override { probes.push_back(functor); }
   void PostIo(const std::function<void()>& functor) override { ioHandlers.push_back(functor); }
   void ArmMonitorTimer(Ref<ScheduledItem>& timer, uint64_t delayMicros,
                        const TimerHandler& handler) override
   {
      // The caller's reference is filled on the first arming and the same timer is used again
      // afterwards.
      if (!timer) {
         timer = new FakeTimer;
      }
      delays.push_back(delayMicros);
      // Only the latest handler is kept, while delays grows by one per arming, which is how tests
      // count re-arms.
      timerHandler = handler;
   }

   std::vector<LevelStats> levels;
   FairWorkerSummary summary{13, 6, 2, 3, 1};
   std::vector<std::function<void()>> probes;
   std::vector<std::function<void()>> ioHandlers;
   std::vector<uint64_t> delays;
   TimerHandler timerHandler;
};

// The two item counters are running totals, not amounts per interval; the monitor works out the
// differences itself.
LevelStats Level(int32_t level, uint64_t itemsIn, uint64_t itemsDone, uint8_t limited = 0,
                 int32_t running = 0, int32_t reserved = 0)
{
   return LevelStats{level, itemsIn, itemsDone, limited, running, reserved};
}

class FairLoadMonitorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      logger_ = Lattix::Service::CreateLogger("FairLoadMonitorTest");
      logger_->level = Lattix::Service::LOG_VERBOSE;
      fakeNow = 1000000000;
   }

   // Twenty quiet checks: the warm-up of a level without traffic.
   void WarmUp(PriorityLoadMonitor* monitor, int32_t level)
   {
      for (int i = 0; i < PriorityLoadMonitor::WARMUP_CHECKS; ++i) {
         ASSERT_FALSE(monitor->Report(Level(level, 0, 0)));
      }
   }

   size_t Count(const std::string& text, const std::string& what)
   {
      size_t count = 0;
      // The search resumes one character after each hit, so overlapping matches would be counted
      // too.
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
         count += 1;
      }
      return count;
   }

   Ref<Lattix::Service::Logger> logger_;
};

TEST_F(FairLoadMonitorTest, QuietLevelWritesOnlyItsThresholdAfterTwentyChecks)
{
   OvoTest::CapturedLog log;
   Ref<PriorityLoadMonitor> monitor(new PriorityLoadMonitor(logger_.Get(), 4));
   for (int i = 0; i < PriorityLoadMonitor::WARMUP_CHECKS - 1; ++i) {
      ASSERT_FALSE(monitor->Report(Level(4, 0, 0)));
   }
   EXPECT_EQ(0u, Count(log.Text(), "P4 "));
   // The twentieth check ends the warm-up: it writes the threshold line but still answers false,
   // as no load line is due.
   EXPECT_FALSE(monitor->Report(Level(4, 0, 0)));
   EXPECT_EQ(50, monitor->GetThreshold());
   EXPECT_EQ(1u, Count(log.Text(), "P4 interval threshold 50"));
   EXPECT_FALSE(monitor->Report(Level(4, 0, 0)));
   EXPECT_EQ(0u, Count(log.Text(), "P4 waiting"));
}

TEST_F(FairLoadMonitorTest, ThresholdIsThreeTimesTheAverageArrivalsAtLeastFifty)
{
   struct Case {
      uint64_t perInterval;
      int32_t threshold;
   };
   // 3 x sum of 20 intervals: up to 999 gives 50, otherwise divided by 20.
   const Case cases[] = {{0, 50}, {16, 50}, {17, 51}, {100, 300}};
   // Sixteen per interval sum to 320, and 3 x 320 = 960 stays at 50. Seventeen sum to 340, and
   // 1020 / 20 = 51.
   for (const Case& c : cases) {
      SCOPED_TRACE(c.perInterval);
      Ref<PriorityLoadMonitor> monitor(new PriorityLoadMonitor(logger_.Get(), 9));
      for (uint64_t i = 1; i <= PriorityLoadMonitor::WARMUP_CHECKS; ++i) {
         // Totals grow by perInterval with every check, so each of the twenty intervals sees the
         // same arrivals.
         monitor->Report(Level(9, i * c.perInterval, i * c.perInterval));
      }
      EXPECT_EQ(c.threshold, monitor->GetThreshold());
   }
}

TEST_F(FairLoadMonitorTest, LoadLineFormat)
{
   struct Case {
      LevelStats stats;
      bool due;
      const char* line;
   };
   // After a quiet warm-up (threshold 50), one check with these counters.
   const Case cases[] = {
      {Level(4, 49, 49), false, nullptr},
      {Level(4, 70, 40, 0, 5, 2), true,
       "P4 waiting: 25, running: 5, rsrv: 2; in: 70, done: 40; last interval in: 70, done: 40"},
      {Level(4, 0, 0, 1, 0, 1), true,
       "P4 waiting: 0, running: 0, rsrv: 1; in: 0, done: 0; last interval in: 0, done: 0; limited"},
   };
   // Waiting is in minus done minus running: 70 - 40 - 5 = 25. The 49 arrivals of the first row
   // stay below the threshold of 50, and the last row is due through its limited flag alone.
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<PriorityLoadMonitor> monitor(new PriorityLoadMonitor(logger_.Get(), 4));
      WarmUp(monitor.Get(), 4);
      EXPECT_EQ(c.due, monitor->Report(c.stats));
      if (c.line == nullptr) {
         EXPECT_EQ(0u, Count(log.Text(), "P4 waiting"));
      } else {
         // The added newline proves that the line ends there, without a further suffix.
         EXPECT_EQ(1u, Count(log.Text(), std::string(c.line) + "\n")) << log.Text();
      }
   }
}

TEST_F(FairLoadMonitorTest, LastIntervalSuffixOnlyAfterAQuietCheck)
{
   OvoTest::CapturedLog log;
   Ref<PriorityLoadMonitor> monitor(new PriorityLoadMonitor(logger_.Get(), 2));
   WarmUp(monitor.Get(), 2);
   EXPECT_TRUE(monitor->Report(Level(2, 60, 60)));
   // Straight after a line: counted from that line, no suffix.
   EXPECT_TRUE(monitor->Report(Level(2, 120, 120)));
   // The totals go from 0 to 60 to 120, so both lines report 60. The newline in the second search
   // keeps it from matching the first line, which goes on with its suffix.
   std::string text = log.Text();
   EXPECT_EQ(1u, Count(text, "P2 waiting: 0, running: 0, rsrv: 0; in: 60, done: 60; last interval in: 60, done: 60\n"));
   EXPECT_EQ(1u, Count(text, "P2 waiting: 0, running: 0, rsrv: 0; in: 60, done: 60\n"));
}

TEST_F(FairLoadMonitorTest, TimerDrivesOneCheckEveryTenSeconds)
{
   FakePool pool;
   Ref<FairLoadMonitor> monitor(new FairLoadMonitor(&pool, logger_.Get(), FakeClock));
   monitor->Start();
   ASSERT_EQ((std::vector<uint64_t>{10000000}), pool.delays);

   // A cancelled wait ends the chain.
   pool.timerHandler(boost::asio::error::operation_aborted);
   EXPECT_TRUE(pool.probes.empty());
   EXPECT_TRUE(pool.ioHandlers.empty());

   // A default error_code means success, so this is a wait that ran out normally.
   pool.timerHandler(boost::system::error_code());
   ASSERT_EQ(1u, pool.probes.size());
   ASSERT_EQ(1u, pool.ioHandlers.size());
   // Only the check re-arms the timer.
   EXPECT_EQ(1u, pool.delays.size());
   // Running the probe performs the check and arms the timer again; the stored IO handler has not
   // run and is not needed for that.
   pool.probes[0]();
   EXPECT_EQ((std::vector<uint64_t>{10000000, 10000000}), pool.delays);
   // Drops the stored handler while pool and monitor both still exist, not during the pool's
   // destruction.
   pool.timerHandler = nullptr;
}

TEST_F(FairLoadMonitorTest, DelaysOverOneSecondAreWarned)
{
   struct Case {
      int64_t delayMicros;
      const char* ioWarning;
      const char* probeWarning;
   };
   const Case cases[] = {
      {1000000, nullptr, nullptr},
      {1000001, "IO delay 1000 msec.", "High priority delay 1000 msec."},
      {1500000, "IO delay 1500 msec.", "High priority delay 1500 msec."},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.delayMicros);
      OvoTest::CapturedLog log;
      FakePool pool;
      Ref<FairLoadMonitor> monitor(new FairLoadMonitor(&pool, logger_.Get(), FakeClock));
      monitor->Start();
      pool.timerHandler(boost::system::error_code());
      // Time moves between the timer's firing and the two handlers, so both measure exactly this
      // delay. One second is still accepted; 1000001 microseconds is warned and cut down to 1000
      // msec.
      fakeNow += c.delayMicros;
      pool.ioHandlers.at(0)();
      pool.probes.at(0)();
      pool.timerHandler = nullptr;
      std::string text = log.Text();
      EXPECT_EQ(c.ioWarning ? 1u : 0u, Count(text, "IO delay"));
      EXPECT_EQ(c.probeWarning ? 1u : 0u, Count(text, "High priority delay"));
      if (c.ioWarning != nullptr) {
         EXPECT_EQ(1u, Count(text, c.ioWarning));
         EXPECT_EQ(1u, Count(text, c.probeWarning));
      }
   }
}

TEST_F(FairLoadMonitorTest, WorkerSummaryFollowsAnyLoadLine)
{
   OvoTest::CapturedLog log;
   FakePool pool;
   Ref<FairLoadMonitor> monitor(new FairLoadMonitor(&pool, logger_.Get(), FakeClock));
   pool.levels = {Level(4, 0, 0), Level(16, 0, 0)};
   // Check is called directly, without the timer. The warm-up writes threshold lines, and these
   // must not bring the worker summary with them.
   for (int i = 0; i < PriorityLoadMonitor::WARMUP_CHECKS; ++i) {
      monitor->Check(fakeNow);
   }
   EXPECT_EQ(0u, Count(log.Text(), "Workers requested"));

   // Only level 16 becomes due, through its limited flag, which shows that one load line is enough
   // for the summary.
   pool.levels = {Level(4, 0, 0), Level(16, 0, 0, 1)};
   monitor->Check(fakeNow);
   std::string text = log.Text();
   EXPECT_EQ(1u, Count(text, "P16 waiting"));
   EXPECT_EQ(0u, Count(text, "P4 waiting"));
   // The figures come from FakePool's summary; busy is derived as running minus idle, 6 - 2 = 4.
   EXPECT_EQ(1u, Count(text, "Workers requested 13, running: 6, idle: 2, busy: 4\n"));
   EXPECT_EQ(1u, Count(text, "Queue size input: 3, exec: 1\n"));
   EXPECT_LT(text.find("P16 waiting"), text.find("Workers requested"));
   pool.timerHandler = nullptr;
}

using FairLoadMonitorDeathTest = FairLoadMonitorTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, hence the alias for the
// fixture.
TEST_F(FairLoadMonitorDeathTest, SecondStartIsFatal)
{
   FakePool pool;
   Ref<FairLoadMonitor> monitor(new FairLoadMonitor(&pool, logger_.Get(), FakeClock));
   monitor->Start();
   OVO_EXPECT_PANIC(monitor->Start(), "ASSERT");
   pool.timerHandler = nullptr;
}

} // namespace
