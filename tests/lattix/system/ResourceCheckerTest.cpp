#include "lattix/system/ResourceChecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::ResourceChecker;

// Answers the usage the test sets and records the system limits asked for.
class ScriptedChecker : public ResourceChecker {
public:
   ScriptedChecker() : ResourceChecker("Scripted checker") { GetLogger()->level = Lattix::Service::LOG_TRIVIA; }

   void SetSystemLimit(int32_t limit) override { systemLimits.push_back(limit); }
   int64_t GetCurrentUsage() override
   {
      readings.Add();
      return usage.load();
   }

   std::atomic<int64_t> usage{0};
   std::vector<int32_t> systemLimits;
   OvoTest::Counter readings;

protected:
   ~ScriptedChecker() override = default;
};

bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

class ResourceCheckerTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }
};

TEST_F(ResourceCheckerTest, CheckComparesTheUsageWithTheSoftLimit)
{
   struct Case {
      int32_t soft;
      int32_t hard;
      int64_t usage;
      const char* line;
   };
   const Case cases[] = {
      {204800, 256000, 210000, "Current value 210000 exceeds soft limit 204800."},
      {204800, 256000, 256000, "Current value 256000 exceeds soft limit 204800."},
      // Equal is not above.
      {204800, 256000, 204800, "Current usage is 204800. Hardlimit 256000"},
      {0, 0, 900000, "Current usage is 900000. Hardlimit 0"},
      {-1, -1, 5, "Current usage is 5. Hardlimit -1"},
      // A failed reading.
      {204800, 256000, -1, "Current usage is -1. Hardlimit 256000"},
   };
   for (const Case& c : cases) {
      Ref<ScriptedChecker> checker(new ScriptedChecker);
      checker->Configure(1, c.soft, c.hard, 0);
      checker->usage = c.usage;
      OvoTest::CapturedLog log;
      checker->Check();
      EXPECT_TRUE(Contains(log.Text(), c.line)) << log.Text();
      EXPECT_EQ(1, checker->readings.Get());
   }
}

TEST_F(ResourceCheckerTest, AboveTheHardLimitThePanicEndsTheProcess)
{
   Ref<ScriptedChecker> checker(new ScriptedChecker);
   checker->Configure(1, 204800, 256000, 0);
   checker->usage = 256001;
   OVO_EXPECT_PANIC(checker->Check(), "Current value 256001 exceeds hard limit 256000\\. Shutting down process\\."
                                      ".*Memory exceeds hard limit\\. Panic");
}

TEST_F(ResourceCheckerTest, ConfigureAppliesAPositiveSystemLimitOnly)
{
   struct Case {
      int32_t systemLimit;
      std::vector<int32_t> applied;
   };
   const Case cases[] = {{1024, {1024}}, {0, {}}, {-5, {}}};
   for (const Case& c : cases) {
      Ref<ScriptedChecker> checker(new ScriptedChecker);
      OvoTest::CapturedLog log;
      checker->Configure(0, 7, 9, c.systemLimit);
      EXPECT_EQ(c.applied, checker->systemLimits);
      EXPECT_EQ(!c.applied.empty(), Contains(log.Text(), "Setting system limit of 1024")) << log.Text();
      EXPECT_EQ(7, checker->GetSoftLimit());
      EXPECT_EQ(9, checker->GetHardLimit());
   }
   Ref<ScriptedChecker> checker(new ScriptedChecker);
   checker->SetSoftLimit(3);
   checker->SetHardLimit(4);
   EXPECT_EQ(3, checker->GetSoftLimit());
   EXPECT_EQ(4, checker->GetHardLimit());
}

// Without an interval or a limit nothing is scheduled (off a pool thread,
// scheduling would throw) and there is nothing to stop.
TEST_F(ResourceCheckerTest, LogSettingsStartsChecksOnlyWithAnIntervalAndALimit)
{
   struct Case {
      int32_t interval;
      int32_t soft;
      int32_t hard;
      const char* line;
      bool starts;
   };
   const Case cases[] = {
      {0, 204800, 256000, "Check resources every 0 secs, soft limit 204800, hard limit 256000.", false},
      {5, 0, 0, "Check resources every 5 secs, soft limit 0, hard limit 0.", false},
      {5, -1, -1, "Check resources every 5 secs, soft limit -1, hard limit -1.", false},
      {5, 10, 0, "Check resources every 5 secs, soft limit 10, hard limit 0.", true},
      {5, 0, 10, "Check resources every 5 secs, soft limit 0, hard limit 10.", true},
   };
   for (const Case& c : cases) {
      Ref<ScriptedChecker> checker(new ScriptedChecker);
      checker->Configure(c.interval, c.soft, c.hard, 0);
      OvoTest::CapturedLog log;
      if (c.starts) {
         EXPECT_THROW(checker->LogSettings(), Lattix::WrongThreadException) << c.line;
      } else {
         checker->LogSettings();
      }
      checker->Stop();
      EXPECT_TRUE(Contains(log.Text(), c.line)) << log.Text();
      EXPECT_FALSE(Contains(log.Text(), "Resource checker stopped.")) << log.Text();
   }
}

TEST_F(ResourceCheckerTest, ChecksRepeatOnThePoolUntilStopped)
{
   Ref<Lattix::System::ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", "rc"}});
   pool->Init();
   pool->EnlistThread();
   {
      Ref<ScriptedChecker> checker(new ScriptedChecker);
      checker->Configure(1, 100, 0, 0);
      checker->usage = 150;
      {
         OvoTest::CapturedLog log;
         checker->LogSettings();
         // Each check schedules the next one.
         EXPECT_TRUE(checker->readings.WaitFor(2));
         checker->Stop();
         EXPECT_TRUE(Contains(log.Text(), "Current value 150 exceeds soft limit 100.")) << log.Text();
         EXPECT_TRUE(Contains(log.Text(), "Resource checker stopped.")) << log.Text();
      }
      // The scheduled work held the checker; once stopped nothing does.
      EXPECT_TRUE(OvoTest::WaitUntil([&] { return checker->GetRefCount() == 1; })) << checker->GetRefCount();
      OvoTest::CapturedLog again;
      checker->Stop();
      EXPECT_FALSE(Contains(again.Text(), "Resource checker stopped.")) << again.Text();
   }
   pool->DelistThread();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

} // namespace
