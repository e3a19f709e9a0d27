#include "common/YoxScheduledSingleCallback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/Exception.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"

namespace {

using Lattix::Ref;

// A callback whose function the test sets per case; it counts its runs.
class Counted {
public:
   Counted() : callback_(new YoxScheduledSingleCallback([this] { Body(); })) {}

   YoxScheduledSingleCallback* operator->() { return callback_.Get(); }

   std::function<void(int run)> body;
   int runs = 0;

private:
   void Body()
   {
      ++runs;
      if (body) {
         body(runs);
      }
   }

   Ref<YoxScheduledSingleCallback> callback_;
};

class YoxScheduledSingleCallbackTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxScheduledSingleCallbackTest, RequestsBeforeTheRunFoldIntoIt)
{
   OvoTest::TestClock clock;
   Counted callback;
   EXPECT_FALSE(callback->IsPending());
   EXPECT_TRUE(callback->Request(false));
   EXPECT_FALSE(callback->Request(false));
   EXPECT_FALSE(callback->Request(2000000, true));
   EXPECT_TRUE(callback->IsPending());
   // A later request does not move the pending run.
   EXPECT_EQ(std::vector<int64_t>{clock.GetMonotonicTimeMicros()}, clock.PendingDueTimes());
   clock.Advance(0);
   EXPECT_EQ(1, callback.runs);
   EXPECT_FALSE(callback->IsPending());
   clock.Advance(10000000);
   EXPECT_EQ(1, callback.runs);
}

TEST_F(YoxScheduledSingleCallbackTest, RequestsDuringARunGiveExactlyOneMore)
{
   struct Case {
      const char* what;
      int requests;
      int64_t delay;
      int64_t runLength;
      int64_t secondStartsAfterFirstEnds;
   };
   const Case cases[] = {
      {"one request", 1, 0, 0, 0},
      {"three requests", 3, 0, 0, 0},
      {"delay still ahead at the end", 2, 3000000, 1000000, 2000000},
      {"delay passed during the run", 1, 1000000, 2000000, 0},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      Counted callback;
      std::vector<bool> answers;
      int64_t firstEnds = 0;
      int64_t secondStarts = 0;
      callback.body = [&](int run) {
         if (run != 1) {
            secondStarts = clock.GetMonotonicTimeMicros();
            return;
         }
         for (int i = 0; i < c.requests; ++i) {
            answers.push_back(callback->Request(c.delay, false));
         }
         clock.Advance(c.runLength);
         firstEnds = clock.GetMonotonicTimeMicros();
      };
      ASSERT_TRUE(callback->Request(false));
      clock.Advance(0);
      std::vector<bool> expected(static_cast<size_t>(c.requests), false);
      expected[0] = true;
      EXPECT_EQ(expected, answers) << c.what;
      clock.Advance(c.secondStartsAfterFirstEnds);
      EXPECT_EQ(2, callback.runs) << c.what;
      EXPECT_EQ(firstEnds + c.secondStartsAfterFirstEnds, secondStarts) << c.what;
      EXPECT_FALSE(callback->IsPending()) << c.what;
      clock.Advance(10000000);
      EXPECT_EQ(2, callback.runs) << c.what;
   }
}

TEST_F(YoxScheduledSingleCallbackTest, TheMinimumIntervalHoldsBackRequestsThatRespectIt)
{
   struct Case {
      const char* what;
      bool runFirst;
      int64_t after;
      bool respectInterval;
      bool accepted;
   };
   const Case cases[] = {
      {"5 s after, respected", true, 5000000, true, false},
      {"5 s after, not respected", true, 5000000, false, true},
      {"just inside", true, 9999999, true, false},
      {"10 s after", true, 10000000, true, true},
      {"no run yet", false, 0, true, true},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      Counted callback;
      callback->SetMinimumInterval(10000000);
      if (c.runFirst) {
         ASSERT_TRUE(callback->Request(false));
         clock.Advance(0);
      }
      clock.Advance(c.after);
      int runsBefore = callback.runs;
      EXPECT_EQ(c.accepted, callback->Request(c.respectInterval)) << c.what;
      EXPECT_EQ(c.accepted, callback->IsPending()) << c.what;
      clock.Advance(0);
      EXPECT_EQ(runsBefore + (c.accepted ? 1 : 0), callback.runs) << c.what;
   }
}

TEST_F(YoxScheduledSingleCallbackTest, AThrowingFunctionStillEndsItsRun)
{
   OvoTest::TestClock clock;
   OvoTest::CapturedLog log;
   Counted callback;
   callback.body = [&](int run) {
      if (run == 1) {
         EXPECT_TRUE(callback->Request(false));
         throw Lattix::InvalidStateException("backup failed");
      }
   };
   ASSERT_TRUE(callback->Request(false));
   clock.Advance(0);
   EXPECT_EQ(2, callback.runs);
   EXPECT_NE(std::string::npos, log.Text().find("Workitem '': ignoring exception ")) << log.Text();
   EXPECT_TRUE(callback->Request(false));
   clock.Advance(0);
   EXPECT_EQ(3, callback.runs);
}

TEST_F(YoxScheduledSingleCallbackTest, AStoppedCallbackStartsNoRun)
{
   struct Case {
      const char* what;
      bool stopWhilePending;
      bool stopDuringRun;
   };
   const Case cases[] = {
      {"stopped idle", false, false},
      {"stopped while pending", true, false},
      {"stopped during a run", false, true},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      Counted callback;
      bool runFinished = false;
      callback.body = [&](int) {
         EXPECT_TRUE(callback->Request(false));
         callback->Stop();
         runFinished = true;
      };
      int expectedRuns = 0;
      if (c.stopWhilePending) {
         ASSERT_TRUE(callback->Request(false));
         callback->Stop();
      } else if (c.stopDuringRun) {
         ASSERT_TRUE(callback->Request(false));
         expectedRuns = 1;
      } else {
         callback->Stop();
      }
      clock.Advance(0);
      EXPECT_EQ(expectedRuns, callback.runs) << c.what;
      EXPECT_EQ(c.stopDuringRun, runFinished) << c.what;
      EXPECT_FALSE(callback->Request(false)) << c.what;
      clock.Advance(10000000);
      EXPECT_EQ(expectedRuns, callback.runs) << c.what;
   }
}

TEST_F(YoxScheduledSingleCallbackTest, RunsOnThePoolWithTheSystemClock)
{
   OvoTest::TestEvent ran;
   Ref<YoxScheduledSingleCallback> callback(new YoxScheduledSingleCallback([&] { ran.Raise(); }));
   EXPECT_TRUE(callback->Request(1000, false));
   EXPECT_TRUE(ran.WaitFor());
}

TEST_F(YoxScheduledSingleCallbackTest, ItsLockRanksBelowTheCallersLocks)
{
   OvoTest::TestClock clock;
   Counted callback;
   Ref<YoxMutex> caller(new YoxMutex("caller", -9));
   {
      YoxMutex::ScopedLock hold(caller.Get());
      EXPECT_TRUE(callback->Request(false));
   }
   clock.Advance(0);
   EXPECT_EQ(1, callback.runs);
}

TEST(YoxScheduledSingleCallbackDeathTest, ARequestUnderALockOfItsRankIsFatal)
{
   // No application in the child: a panic with a pool starting up can hang.
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         YoxTls::OnThreadStart();
         Ref<YoxScheduledSingleCallback> callback(new YoxScheduledSingleCallback([] {}));
         Ref<YoxMutex> caller(new YoxMutex("caller", -10));
         YoxMutex::ScopedLock hold(caller.Get());
         callback->Request(false);
      },
      "ASSERT common/YoxMutex.cpp:[0-9]+");
}

} // namespace
