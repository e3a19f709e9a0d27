/*
 * Drives the session counter, the saturation states and the idle timeout factor through sequences
 * of counts, then checks the resulting state, factor and log text. Most tests share a fixture with
 * a pool, a captured log and an atomic state pointer that UpdateSaturation moves in place.
 * SessionCounter supplies the total, which the fixture hands to UpdateSaturation after each step.
 * UpdateSaturation then picks the state and sets the pool's factor. Results depend on the path
 * taken, so many case tables must run in their given order. Time comes from the fake services and
 * moves only when a test advances it.
 */
#include "lattix/http/HttpSessionLoad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/RankedMutex.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FakeSessionServices.h"

using Lattix::Ref;
using Lattix::Http::GetCriticalSaturationState;
using Lattix::Http::GetNormalSaturationState;
using Lattix::Http::GetSaturatedSaturationState;
using Lattix::Http::PenaltyFactor;
using Lattix::Http::SaturationState;
using Lattix::Http::SessionCounter;
using Lattix::Service::Logger;

namespace {

// A logger of its own whose records, without prefixes, collect in a string;
// a record's further lines start with "--> ".
class LogLines {
public:
   LogLines() : text_(Lattix::CreateStringWriter())
   {
      // Writer and logger both start at LOG_TRIVIA, so neither holds back a record that a test
      // wants to count. One test lowers the logger's level later, which affects that test's own
      // fixture alone.
      writer_ = Lattix::Service::CreateFileLogWriter(text_, Lattix::Service::LOG_TRIVIA);
      logger = new Logger("SessionLoadTest", {{"capture", writer_}}, true);
      logger->level = Lattix::Service::LOG_TRIVIA;
   }

   // Under the writer's lock: other threads may be logging.
   std::string Text()
   {
      // The copy is made before the unlock, so callers search a fixed snapshot while other threads
      // go on logging.
      writer_->Lock();
      std::string text = text_->GetString();
      writer_->Unlock();
      return text;
   }

   // Counts occurrences in the whole captured text, not per line. A search text may therefore span
   // a record's further lines by containing "\n--> ".
   int Count(const std::string& text)
   {
      std::string all = Text();
      int count = 0;
      // The search resumes one character after the last match, so overlapping matches count too.
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
         ++count;
      }
      return count;
   }

   // Lets a test count only what is logged from here on. States, counters and warning thresholds
   // are untouched.
   void Clear()
   {
      writer_->Lock();
      text_->Clear();
      writer_->Unlock();
   }

   // Declared ahead of the two members below, so it is initialized before them. That is why the
   // constructor's body, not its initializer list, builds it from the writer.
   Ref<Logger> logger;

private:
   Ref<Lattix::StringWriter> text_;
   Ref<Lattix::Service::LogWriter> writer_;
};

// GoogleTest builds a new fixture for each test, so state, log, pool and fake time don't carry
// over between tests. Within one test they do, from case to case.
class SessionLoadTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      Lattix::CreateSessionPool(pool_);
      services_.pool = pool_;
   }
   void TearDown() override { services_.Clear(); }

   // Registered sessions spread over ten users, so that no user is warned about.
   void MoveTo(SessionCounter& counter, int32_t count, int64_t limit)
   {
      // Saturation is updated after every single session, as the count passes each value on the
      // way. A jump straight to the target could enter several states in one call, which
      // OneCallMayPassSeveralStates covers separately.
      while (counter.GetTotal() < count) {
         counter.AddUserSession("user" + std::to_string(counter.GetTotal() % 10), limit);
         Update(counter, limit);
      }
      while (counter.GetTotal() > count) {
         // Mirrors the adding order: session 13 went to user2 (12 % 10), and at a total of 13 the
         // removal picks user2 again. Without the -1 it would pick a user who may hold no session,
         // and removing that is fatal.
         counter.RemoveUserSession("user" + std::to_string((counter.GetTotal() - 1) % 10), limit);
         Update(counter, limit);
      }
   }

   void Update(SessionCounter& counter, int64_t limit)
   {
      Lattix::Http::UpdateSaturation(counter.GetTotal(), limit, saturation_, pool_.Get(),
                                     log_.logger.Get());
   }

   // Declared first, so the fakes exist before the pool and the logger are made and are destroyed
   // after them.
   OvoTest::FakeSessionServices services_;
   Ref<Lattix::SessionPool> pool_;
   LogLines log_;
   // Holds the current state between calls. UpdateSaturation reads and replaces it, and tests also
   // set it directly to start from a chosen state.
   std::atomic<const SaturationState*> saturation_{GetNormalSaturationState()};
};

TEST_F(SessionLoadTest, SaturationFollowsTheCountWithHysteresis)
{
   struct Case {
      int32_t count;
      const SaturationState* state;
      float scale;
      // The scale is exact, not just near.
      bool exact;
   };
   // On the way down the scale stops a hair below 1.0: the last step from the
   // factor of 350 (0.99999994) to 1.0 is under a thousandth.
   const std::vector<Case> cases = {
      {349, GetNormalSaturationState(), 1.0f, true},
      // 0.7 lies above the threshold; the factor is within 0.001 of 1.0.
      {350, GetSaturatedSaturationState(), 1.0f, true},
      {351, GetSaturatedSaturationState(), 0.99f, false},
      {400, GetSaturatedSaturationState(), 0.5f, false},
      {448, GetSaturatedSaturationState(), 0.02f, false},
      {449, GetSaturatedSaturationState(), 0.015f, false},
      {325, GetSaturatedSaturationState(), 1.0f, false},
      {324, GetNormalSaturationState(), 1.0f, false},
      {450, GetCriticalSaturationState(), 0.015f, false},
      {425, GetCriticalSaturationState(), 0.25f, false},
      {424, GetSaturatedSaturationState(), 0.26f, false},
      {500, GetCriticalSaturationState(), 0.015f, false},
      {0, GetNormalSaturationState(), 1.0f, false},
   };
   // One counter runs through the cases in order, and the expected state depends on where the
   // count came from. 425 of 500 is critical here because it is reached from 450; reached from
   // below it would be saturated.
   SessionCounter counter(log_.logger.Get());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.count);
      MoveTo(counter, c.count, 500);
      EXPECT_EQ(c.count, counter.GetTotal());
      EXPECT_EQ(c.state, saturation_.load()) << saturation_.load()->name;
      if (c.exact) {
         EXPECT_EQ(c.scale, pool_->GetIdleTimeoutFactor());
      } else {
         // The tolerance matches the smallest step the pool's factor takes, so a scale that was
         // left unchanged still passes.
         EXPECT_NEAR(c.scale, pool_->GetIdleTimeoutFactor(), 0.001);
      }
   }
   // Even at 500 sessions each of the ten users holds 50, well under the 125 at which a limit of
   // 500 starts the warnings.
   EXPECT_EQ(0, log_.Count("Unusually high amount")) << log_.Text();
}

TEST_F(SessionLoadTest, EachStateEnteredIsLoggedOnce)
{
   SessionCounter counter(log_.logger.Get());
   MoveTo(counter, 350, 500);
   EXPECT_EQ(1, log_.Count("Session saturation state is now saturated.\n"
                           "--> Session count is 350 (70% of the limit).\n"
                           "--> Session timeout durations are decreased."))
      << log_.Text();
   // 449 is 89.8%, still under the threshold for critical, so 99 further updates within the
   // saturated state must add no record.
   MoveTo(counter, 449, 500);
   EXPECT_EQ(1, log_.Count("Session saturation state is now")) << log_.Text();
   MoveTo(counter, 450, 500);
   EXPECT_EQ(1, log_.Count("Session saturation state is now critical.\n"
                           "--> Session count is 450 (90% of the limit).\n"
                           "--> Session timeout durations are at their minimum."))
      << log_.Text();
   // The way down from 450 enters two states: saturated at 424 (84.8%, under 85%) and normal at
   // 324 (64.8%, under 65%).
   MoveTo(counter, 324, 500);
   EXPECT_EQ(1, log_.Count("Session saturation state is now saturated.\n"
                           "--> Session count is 424"))
      << log_.Text();
   EXPECT_EQ(1, log_.Count("Session saturation state is now normal.\n"
                           "--> Session count is 324 (64.8% of the limit).\n"
                           "--> Session timeout durations are back to their normal values."))
      << log_.Text();
   // Saturated, critical, saturated again and normal make four records for the whole trip.
   EXPECT_EQ(4, log_.Count("Session saturation state is now")) << log_.Text();
}

TEST_F(SessionLoadTest, OneCallMayPassSeveralStates)
{
   struct Case {
      const SaturationState* from;
      int32_t count;
      // States in the order they must be logged. It is empty when the count stays within the
      // starting state's band: critical at 430 (86%) is not yet under 85%, and saturated at 330
      // (66%) is not under 65%.
      std::vector<const SaturationState*> entered;
   };
   const SaturationState* normal = GetNormalSaturationState();
   const SaturationState* saturated = GetSaturatedSaturationState();
   const SaturationState* critical = GetCriticalSaturationState();
   const std::vector<Case> cases = {
      {normal, 480, {saturated, critical}},
      {normal, 600, {saturated, critical}},
      {critical, 10, {saturated, normal}},
      {critical, 430, {}},
      {saturated, 700, {critical}},
      {saturated, 330, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.from->name + " " + std::to_string(c.count));
      log_.Clear();
      // Each case starts from its own state, without a counter having to reach it first.
      saturation_ = c.from;
      Lattix::Http::UpdateSaturation(c.count, 500, saturation_, pool_.Get(), log_.logger.Get());
      const SaturationState* last = c.entered.empty() ? c.from : c.entered.back();
      EXPECT_EQ(last, saturation_.load());
      std::string text = log_.Text();
      size_t at = 0;
      for (const SaturationState* state : c.entered) {
         // Each search starts where the previous state's record was found, so the records must
         // also appear in the expected order.
         at = text.find("Session saturation state is now " + state->name + ".", at);
         EXPECT_NE(std::string::npos, at) << text;
      }
      // Rules out records of states that are not in the list.
      EXPECT_EQ(int(c.entered.size()), log_.Count("Session saturation state is now")) << text;
   }
}

TEST_F(SessionLoadTest, NoLimitKeepsNormalAndTheFullScale)
{
   // Zero and a negative limit both mean that there is no limit.
   for (int64_t limit : {0, -1}) {
      SCOPED_TRACE(limit);
      SessionCounter counter(log_.logger.Get());
      MoveTo(counter, 1000, limit);
      EXPECT_EQ(GetNormalSaturationState(), saturation_.load());
      EXPECT_EQ(1.0f, pool_->GetIdleTimeoutFactor());
      // Without a limit nobody holds unusually many.
      EXPECT_EQ(0, log_.Count("Unusually high amount")) << log_.Text();
      // Takes the removals through the same path, so the check after the loop covers the way down
      // as well.
      MoveTo(counter, 0, limit);
   }
   EXPECT_EQ(0, log_.Count("Session saturation state")) << log_.Text();
}

TEST_F(SessionLoadTest, ScaleMovesOnlyByAThousandthOrMore)
{
   struct Case {
      float scale;
      int32_t count;
      float expected;
   };
   // A pool factor of 0.5005 or 0.4995 is within 0.0005 of the computed 0.5 and must stay exactly
   // as set. 0.502 is 0.002 away and is replaced.
   const std::vector<Case> cases = {
      // The factor for 400 of 500 is 0.5 (to single precision).
      {0.5005f, 400, 0.5005f},
      {0.4995f, 400, 0.4995f},
      {0.502f, 400, PenaltyFactor(400, 500)},
      {0.25f, 100, 1.0f},
      {1.0f, 351, PenaltyFactor(351, 500)},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.count));
      pool_->SetIdleTimeoutFactor(c.scale);
      Lattix::Http::UpdateSaturation(c.count, 500, saturation_, pool_.Get(), log_.logger.Get());
      EXPECT_EQ(c.expected, pool_->GetIdleTimeoutFactor());
   }
   // Without a pool only the state moves.
   saturation_ = GetNormalSaturationState();
   // The reset to normal matters because the last case, 351 of 500, left the state saturated, and
   // the check below would then pass without any move.
   Lattix::Http::UpdateSaturation(400, 500, saturation_, nullptr, log_.logger.Get());
   EXPECT_EQ(GetSaturatedSaturationState(), saturation_.load());
}

TEST(SessionLoadPenalty, FactorFallsLinearlyBetweenSeventyAndNinetyPercent)
{
   struct Case {
      int32_t count;
      int64_t limit;
      float expected;
      float tolerance;
   };
   // Between the thresholds the factor is (0.9 - count / limit) / 0.2: 400 of 500 gives (0.9 -
   // 0.8) / 0.2 = 0.5. It never goes below 0.015, so 449, which would give 0.01, and 10000 both
   // yield 0.015.
   const std::vector<Case> cases = {
      {0, 500, 1.0f, 0.0f},
      {349, 500, 1.0f, 0.0f},
      {350, 500, 0.99999994f, 0.0f},
      {351, 500, 0.99f, 0.0001f},
      {400, 500, 0.5f, 0.0001f},
      {448, 500, 0.02f, 0.0001f},
      {449, 500, 0.015f, 0.0f},
      {10000, 500, 0.015f, 0.0f},
      {7, 10, 0.99999994f, 0.0f},
      {1000, 0, 1.0f, 0.0f},
      {1000, -3, 1.0f, 0.0f},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + " of " + std::to_string(c.limit));
      // A tolerance of zero asks for the exact float, as for 0.99999994, which a near comparison
      // could not tell from 1.0.
      if (c.tolerance == 0.0f) {
         EXPECT_EQ(c.expected, PenaltyFactor(c.count, c.limit));
      } else {
         EXPECT_NEAR(c.expected, PenaltyFactor(c.count, c.limit), c.tolerance);
      }
   }
}

TEST(SessionLoadStates, TableOfStates)
{
   struct Case {
      const SaturationState* state;
      std::string name;
      double low;
      double high;
      const SaturationState* down;
      const SaturationState* up;
      std::string message;
   };
   // Each state's low lies under the high of the state below it (0.65 against 0.7, 0.85 against
   // 0.9), and this overlap is the hysteresis. The highs are 0.7 and 0.9 in single precision, a
   // hair under the decimal values, so exactly 70% or 90% already counts as above. The chain ends
   // in itself: normal's down is normal, critical's up is critical.
   const std::vector<Case> cases = {
      {GetNormalSaturationState(), "normal", 0.0, 0.699999988079071, GetNormalSaturationState(),
       GetSaturatedSaturationState(), "Session timeout durations are back to their normal values."},
      {GetSaturatedSaturationState(), "saturated", 0.6499999761581421, 0.8999999761581421,
       GetNormalSaturationState(), GetCriticalSaturationState(),
       "Session timeout durations are decreased."},
      {GetCriticalSaturationState(), "critical", 0.8499999642372131, 1.0,
       GetSaturatedSaturationState(), GetCriticalSaturationState(),
       "Session timeout durations are at their minimum."},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.name, c.state->name);
      EXPECT_DOUBLE_EQ(c.low, c.state->low);
      EXPECT_DOUBLE_EQ(c.high, c.state->high);
      EXPECT_EQ(c.down, c.state->down);
      EXPECT_EQ(c.up, c.state->up);
      EXPECT_EQ(c.message, c.state->message);
   }
}

TEST_F(SessionLoadTest, UsersWithUnusuallyManySessionsAreWarnedAbout)
{
   SessionCounter counter(log_.logger.Get());
   // Adds sessions until the user holds exactly the target, which must be above the present count.
   // The bound of 1000 keeps a wrong count from looping forever.
   auto moveUser = [&](const std::string& user, int32_t target) {
      int32_t count = 0;
      for (int i = 0; i < 1000; ++i) {
         count = counter.AddUserSession(user, 500);
         if (count == target) {
            return;
         }
      }
   };
   // Removes before it compares, so the target must be below the present count.
   auto lowerUser = [&](const std::string& user, int32_t target) {
      while (counter.RemoveUserSession(user, 500) > target) {
      }
   };
   // The parentheses and the line end pin the whole count and the whole user name.
   auto warned = [&](const std::string& user, int32_t count) {
      return log_.Count("Unusually high amount of sessions (" + std::to_string(count) +
                        ") opened by user " + user + "\n");
   };

   moveUser("bob", 124);
   moveUser("alice", 124);
   EXPECT_EQ(0, log_.Count("Unusually high amount")) << log_.Text();
   // With a limit of 500 the first warning comes at a quarter, 125, and the next ones every 25:
   // 150, then 175.
   moveUser("alice", 160);
   EXPECT_EQ(1, warned("alice", 125)) << log_.Text();
   EXPECT_EQ(1, warned("alice", 150)) << log_.Text();
   EXPECT_EQ(2, log_.Count("Unusually high amount")) << log_.Text();
   EXPECT_EQ(284, counter.GetTotal());

   // Still at or above 125: not re-armed, the next warning waits for 175.
   lowerUser("alice", 130);
   moveUser("alice", 174);
   EXPECT_EQ(2, log_.Count("Unusually high amount")) << log_.Text();
   moveUser("alice", 175);
   EXPECT_EQ(1, warned("alice", 175)) << log_.Text();

   // Below 125 the warning is armed again.
   lowerUser("alice", 124);
   log_.Clear();
   moveUser("alice", 125);
   EXPECT_EQ(1, warned("alice", 125)) << log_.Text();
   moveUser("bob", 125);
   EXPECT_EQ(1, warned("bob", 125)) << log_.Text();
   EXPECT_EQ(250, counter.GetTotal());

   // A smaller limit lowers both thresholds: a quarter of 40 and then every 2.
   SessionCounter small(log_.logger.Get());
   log_.Clear();
   // Thirteen sessions pass the thresholds 10 and 12 and stop short of 14, so 11 and 13 must bring
   // no warning.
   for (int i = 1; i <= 13; ++i) {
      EXPECT_EQ(i, small.AddUserSession("carol", 40));
   }
   EXPECT_EQ(1, warned("carol", 10)) << log_.Text();
   EXPECT_EQ(1, warned("carol", 12)) << log_.Text();
   EXPECT_EQ(2, log_.Count("Unusually high amount")) << log_.Text();
}

TEST_F(SessionLoadTest, TheDumpIsWrittenAtMostOnceInFiveSeconds)
{
   SessionCounter counter(log_.logger.Get());
   counter.AddUserSession("alice", 500);
   counter.AddUserSession("alice", 500);
   counter.AddUserSession("bob", 500);
   counter.AddUserSession("gone", 500);
   counter.RemoveUserSession("gone", 500);

   counter.DumpUserCounts();
   std::string text = log_.Text();
   EXPECT_EQ(1, log_.Count("Count of sessions per user:")) << text;
   EXPECT_NE(std::string::npos, text.find("\n--> alice: 2")) << text;
   EXPECT_NE(std::string::npos, text.find("\n--> bob: 1")) << text;
   EXPECT_EQ(std::string::npos, text.find("gone")) << text;

   // The advance is in microseconds, and dumps is the running total of records since the test
   // began, including the one written before the loop.
   struct Step {
      int64_t advance;
      int dumps;
   };
   // The third step reaches exactly 5000000 after the first dump and still writes nothing; one
   // more microsecond does. The interval then restarts from that second dump.
   const std::vector<Step> steps = {
      {0, 1}, {4999999, 1}, {1, 1}, {1, 2}, {1, 2}, {5000001, 3}, {20000000, 4},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(services_.now.load());
      services_.Advance(step.advance);
      counter.DumpUserCounts();
      // The second call at the same instant must never add a record.
      counter.DumpUserCounts();
      EXPECT_EQ(step.dumps, log_.Count("Count of sessions per user:")) << log_.Text();
   }

   // Requests from many threads at once: one record.
   services_.Advance(5000001);
   std::vector<std::thread> threads;
   for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&counter] {
         for (int j = 0; j < 100; ++j) {
            counter.DumpUserCounts();
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // The log was not cleared, so the four earlier dumps count here and the 800 calls may add just
   // one.
   EXPECT_EQ(5, log_.Count("Count of sessions per user:")) << log_.Text();
}

TEST_F(SessionLoadTest, LinesAreWrittenAtTheirLevels)
{
   struct Case {
      const char* line;
      int32_t level;
      std::function<void(SessionCounter&)> cause;
   };
   const std::vector<Case> cases = {
      {"Unusually high amount of sessions (10) opened by user carol", Lattix::Service::LOG_WARNING,
       [](SessionCounter& counter) {
          for (int i = 0; i < 10; ++i) {
             counter.AddUserSession("carol", 40);
          }
       }},
      {"Count of sessions per user:", Lattix::Service::LOG_ERROR,
       [this](SessionCounter& counter) {
          services_.Advance(5000001);
          // The counter holds no users here, yet the heading line is still expected.
          counter.DumpUserCounts();
       }},
      {"Session saturation state is now saturated.", Lattix::Service::LOG_WARNING,
       [this](SessionCounter&) {
          saturation_ = GetNormalSaturationState();
          Lattix::Http::UpdateSaturation(8, 10, saturation_, pool_.Get(), log_.logger.Get());
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      // A record passes when the logger's level is at least its own, so one level lower must
      // suppress it.
      for (int32_t level : {c.level, c.level - 1}) {
         log_.Clear();
         log_.logger->level = level;
         // A new counter for each level, so that warnings already given and the time of the last
         // dump don't carry over.
         SessionCounter counter(log_.logger.Get());
         c.cause(counter);
         EXPECT_EQ(level == c.level ? 1 : 0, log_.Count(c.line)) << level << ": " << log_.Text();
      }
   }
}

TEST_F(SessionLoadTest, CountsStayExactUnderConcurrentLoginsAndLogouts)
{
   SessionCounter counter(log_.logger.Get());
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&counter, t] {
         std::string user = "user" + std::to_string(t % 3);
         for (int i = 0; i < 2000; ++i) {
            counter.AddUserSession(user, 500);
            // Every second round removes a session the thread has just added, so the user is
            // always known at that point. Each thread ends with 2000 - 1000 = 1000 sessions.
            if (i % 2 == 1) {
               counter.RemoveUserSession(user, 500);
            }
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(8 * 1000, counter.GetTotal());
   services_.Advance(10000000);
   counter.DumpUserCounts();
   std::string text = log_.Text();
   // Threads 0, 3 and 6 share user0, threads 1, 4 and 7 share user1, and threads 2 and 5 share
   // user2, hence 3000, 3000 and 2000.
   EXPECT_NE(std::string::npos, text.find("\n--> user0: 3000")) << text;
   EXPECT_NE(std::string::npos, text.find("\n--> user1: 3000")) << text;
   EXPECT_NE(std::string::npos, text.find("\n--> user2: 2000")) << text;
}

TEST_F(SessionLoadTest, CounterLockRanksBetweenSessionRecordAndMap)
{
   SessionCounter counter(log_.logger.Get());
   // A caller may hold a session record's lock.
   {
      // Locks must be taken in rising rank. The counter's own lock has to be allowed after this
      // one and refused after the one ranked 2000000004 below.
      Lattix::System::RankedMutex record(2000000002);
      Lattix::System::LockGuard guard(record);
      EXPECT_EQ(1, counter.AddUserSession("alice", 500));
      EXPECT_EQ(0, counter.RemoveUserSession("alice", 500));
   }
   // Never under the map's lock.
   OVO_EXPECT_PANIC(
      {
         Lattix::System::RankedMutex map(2000000004);
         Lattix::System::LockGuard guard(map);
         counter.AddUserSession("alice", 500);
      },
      "ASSERT");
}

TEST_F(SessionLoadTest, RemovingAnUnknownUserIsFatal)
{
   SessionCounter counter(log_.logger.Get());
   counter.AddUserSession("alice", 500);
   // The pattern names the source file, so a panic raised by an assertion elsewhere doesn't
   // satisfy the test.
   OVO_EXPECT_PANIC(counter.RemoveUserSession("bob", 500), "ASSERT .*HttpSessionLoad.cpp");
   counter.RemoveUserSession("alice", 500);
   // The entry went with its last session.
   OVO_EXPECT_PANIC(counter.RemoveUserSession("alice", 500), "ASSERT .*HttpSessionLoad.cpp");
}

} // namespace
