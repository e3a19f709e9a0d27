/*
 * Drives a session pool on a fake clock and checks when idle sessions close, how sessions are
 * looked up and how one-time tickets are issued, spent and voided. A session enters the pool with
 * its first BeginUse, and its idle time starts when its last use ends. Tests then advance the
 * clock, which runs the reaps that have come due, and look at the sessions, the pending due times,
 * the statistics and the captured log.
 */
#include "lattix/main/SessionPoolImpl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/FakeSessionServices.h"
#include "tests/lattix/main/SessionTestObjects.h"
#include "tests/support/CapturedLog.h"

using namespace Lattix;
using OvoTest::TestAuthData;

namespace {

// Timeouts and clock steps here are in microseconds.
constexpr int64_t kSecond = 1000000;

// Records counters under their slash-joined path.
class RecordingBuilder : public PerfCounter::LwStatsBuilder {
public:
   void PushName(const std::string& name) override { path_.push_back(name); }
   // A keyed name becomes a single component such as Id='s-1', the form in which the ticket test
   // looks it up.
   void PushName(const std::string& key, const std::string& value) override
   {
      path_.push_back(key + "='" + value + "'");
   }
   void PopName() override { path_.pop_back(); }
   // Scopes add nothing to the path, so counters inside and outside a scope share the same prefix.
   void PushScope() override {}
   void PopScope() override {}
   std::string GetCurrentPath() override
   {
      // Starts and ends with a slash, so a counter name can be appended directly: with no names
      // pushed the path is "/", with SessionPool pushed it is "/SessionPool/".
      std::string path = "/";
      for (const std::string& component : path_) {
         path += component + "/";
      }
      return path;
   }
   // Accumulators are not recorded; null is returned for each, and only plain counters reach the
   // map.
   PerfCounter::LwAccumulator* GetAccumulator(const std::string&, int64_t,
                                              const PerfCounter::FactoryBase&) override
   {
      return nullptr;
   }
   void AddCounter(const std::string& name, int64_t value) override
   {
      counters[GetCurrentPath() + name] = value;
   }
   PerfCounter::LwAccumulator* MergeAccumulator(const std::string&, const PerfCounter::LwAccumulator&,
                                                const PerfCounter::FactoryBase&) override
   {
      return nullptr;
   }

   std::map<std::string, int64_t> counters;

private:
   std::vector<std::string> path_;
};

class SessionPoolTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SetStaticInitCompleted();
      logger_ = Service::GetDefaultLogger();
      // The default logger is shared by the whole process, so its level is kept here and put back
      // in TearDown.
      savedLevel_ = logger_->level;
      logger_->level = Service::LOG_TRIVIA; // the pool's logger starts at its parent's level
      CreateSessionPool(pool);
      services.pool = pool;
   }
   void TearDown() override
   {
      // A registered session and the pool refer to each other; the process-wide pool
      // never goes, but each test's pool must.
      std::vector<Ref<Session>> remaining;
      // The list holds its own references, so each session stays alive while it is being
      // unregistered.
      pool->GetAllSessions(remaining);
      for (const Ref<Session>& session : remaining) {
         pool->UnregisterSession(session->GetId());
      }
      services.Clear();
      logger_->level = savedLevel_;
   }

   // The user name matters only for an authenticated session; an anonymous one gets no auth data.
   // The session is not in the pool until its first use.
   Ref<Session> NewSession(const std::string& id, int64_t timeout, bool authenticated,
                           const std::string& user = "alice")
   {
      Ref<Session> session;
      CreateSession(id, timeout, session);
      if (authenticated) {
         session->SetAuthData(new TestAuthData(nullptr, user));
      }
      return session;
   }
   // One request: registers the session and leaves it idle.
   static void UseOnce(Session* session)
   {
      session->BeginUse();
      session->EndUse();
   }
   bool IsRegistered(const std::string& id)
   {
      Ref<Session> found;
      return pool->FindSession(id, found);
   }

   OvoTest::FakeSessionServices services;
   OvoTest::CapturedLog log;
   Ref<SessionPool> pool;

private:
   Service::Logger* logger_ = nullptr;
   int32_t savedLevel_ = 0;
};

TEST_F(SessionPoolTest, IdleSessionsCloseWhenTheirTimeRunsOut)
{
   struct Case {
      const char* name;
      bool authenticated;
      float factor;
      int64_t closedAfter; // after the last EndUse; 0: at it
   };
   const Case cases[] = {
      {"logged in", true, 1.0f, kSecond},
      {"logged in, factor 0.5", true, 0.5f, kSecond / 2},
      {"anonymous", false, 1.0f, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The factor scales the session's timeout: 1000000 x 0.5 closes it after 500000
      // microseconds.
      pool->SetIdleTimeoutFactor(c.factor);
      // The id can be reused by each case because the case before has ended with its session out
      // of the pool.
      Ref<Session> session = NewSession("s-1", kSecond, c.authenticated);
      UseOnce(session.Get());
      // An anonymous session closes as its last use ends, so no reap is ever scheduled for it.
      if (c.closedAfter == 0) {
         EXPECT_TRUE(session->IsClosed());
         EXPECT_FALSE(IsRegistered("s-1"));
         EXPECT_TRUE(services.PendingDueTimes().empty());
         continue;
      }
      // Stops one microsecond short of the deadline, at 499999 for the factor 0.5. The next step
      // lands exactly on it, which shows that the session closes at the deadline and not after it.
      services.Advance(c.closedAfter - 1);
      EXPECT_FALSE(session->IsClosed());
      EXPECT_TRUE(IsRegistered("s-1"));
      services.Advance(1);
      EXPECT_TRUE(session->IsClosed());
      EXPECT_FALSE(IsRegistered("s-1"));
      EXPECT_TRUE(services.PendingDueTimes().empty());
   }
}

TEST_F(SessionPoolTest, ReapLogCarriesTheReasonAndNoId)
{
   const std::string id = "3f2a9c1e-0b7d-4e55-9a61-2c8f0d4b7e13";
   Ref<Session> session = NewSession(id, kSecond, true);
   UseOnce(session.Get());
   session->Touch();
   services.Advance(kSecond);
   ASSERT_TRUE(session->IsClosed());

   std::string text = log.Text();
   std::string reapLine = "[ReapSessions] Reaping session " + GetSessionLogId(id);
   size_t at = text.find(reapLine);
   ASSERT_NE(std::string::npos, at) << text;
   // If the reap line is the first in the log, rfind returns npos and adding 1 wraps to 0, the
   // start of the text.
   size_t lineStart = text.rfind('\n', at) + 1;
   // The reason has to stand in the prefix of the reap line itself, ahead of the message.
   EXPECT_NE(std::string::npos, text.substr(lineStart, at - lineStart).find("Timeout expired"));
   for (const char* line : {"[RegisterSession] Adding session ", "[SetExpiration] sessionID: ",
                            "[UpdateExpiration] updating session "}) {
      EXPECT_NE(std::string::npos, text.find(line + GetSessionLogId(id))) << line;
   }
   // The log names a session by its log id only; the full id must appear nowhere.
   EXPECT_EQ(std::string::npos, text.find(id));
   EXPECT_EQ("", Service::GetLogContextValue("reason"));
}

TEST_F(SessionPoolTest, SessionInUseIsNotReaped)
{
   Ref<Session> session = NewSession("s-1", kSecond, true);
   UseOnce(session.Get());
   session->BeginUse();
   // Twice the timeout passes, but a session with an open use is never idle.
   services.Advance(2 * kSecond);
   EXPECT_FALSE(session->IsClosed());
   EXPECT_TRUE(IsRegistered("s-1"));
   session->EndUse();
   // The idle time starts afresh at EndUse, so a full second is needed again although two have
   // already passed.
   services.Advance(kSecond);
   EXPECT_TRUE(session->IsClosed());
}

TEST_F(SessionPoolTest, OneReapPerEarliestExpiration)
{
   Ref<Session> early = NewSession("early", kSecond, true);
   Ref<Session> late = NewSession("late", 3 * kSecond, true);
   int64_t start = services.now;
   UseOnce(late.Get());
   UseOnce(early.Get());
   // The late session was used first and is due at 3 seconds. The early one pulls the single
   // pending reap forward to 1 second instead of adding a second reap.
   EXPECT_EQ(std::vector<int64_t>{start + kSecond}, services.PendingDueTimes());

   services.Advance(kSecond);
   EXPECT_TRUE(early->IsClosed());
   EXPECT_FALSE(late->IsClosed());
   // Having closed the early session, the reap schedules the next one for the earliest expiration
   // left.
   EXPECT_EQ(std::vector<int64_t>{start + 3 * kSecond}, services.PendingDueTimes());
   services.Advance(2 * kSecond);
   EXPECT_TRUE(late->IsClosed());
}

// A timeout that runs past the clock's end keeps its session and lets an
// earlier one close on time.
TEST_F(SessionPoolTest, TimeoutPastTheClocksEndHoldsNoOtherSessionBack)
{
   // Added to the current time this would overflow. The expiration stops at INT64_MAX instead, as
   // the due time below shows; a wrapped, negative one would look long expired.
   Ref<Session> endless = NewSession("endless", INT64_MAX - 1, true);
   Ref<Session> early = NewSession("early", kSecond, true);
   UseOnce(endless.Get());
   UseOnce(early.Get());
   services.Advance(kSecond);
   EXPECT_TRUE(early->IsClosed());
   EXPECT_FALSE(endless->IsClosed());
   EXPECT_TRUE(IsRegistered("endless"));
   EXPECT_EQ(std::vector<int64_t>{INT64_MAX}, services.PendingDueTimes());
}

TEST_F(SessionPoolTest, FactorChangeMovesTheScheduledReap)
{
   pool->SetIdleTimeoutFactor(0.5f);
   // With no session in the pool there is nothing to reap, so a new factor schedules nothing.
   EXPECT_TRUE(services.PendingDueTimes().empty());
   pool->SetIdleTimeoutFactor(1.0f);

   Ref<Session> session = NewSession("s-1", 4 * kSecond, true);
   int64_t start = services.now;
   UseOnce(session.Get());
   EXPECT_EQ(std::vector<int64_t>{start + 4 * kSecond}, services.PendingDueTimes());
   // The new factor also applies to a session that is already idle: 4 seconds x 0.5 moves its reap
   // to 2 seconds after the last use, replacing the old due time.
   pool->SetIdleTimeoutFactor(0.5f);
   EXPECT_EQ(std::vector<int64_t>{start + 2 * kSecond}, services.PendingDueTimes());
   services.Advance(2 * kSecond);
   EXPECT_TRUE(session->IsClosed());
}

TEST_F(SessionPoolTest, ConcurrentUsesLeaveOneEntry)
{
   Ref<Session> session = NewSession("s-1", kSecond, true);
   std::vector<std::thread> requests;
   // The session is not registered yet, so the threads also race to add it. Their 4 x 250 uses
   // overlap, and only an EndUse that leaves no other use open makes the session idle.
   for (int t = 0; t < 4; ++t) {
      requests.emplace_back([&session] {
         for (int i = 0; i < 250; ++i) {
            session->BeginUse();
            session->Touch();
            session->EndUse();
         }
      });
   }
   for (std::thread& request : requests) {
      request.join();
   }
   EXPECT_FALSE(session->IsInUse());
   EXPECT_TRUE(IsRegistered("s-1"));
   // The fake clock stood still while the threads ran, so the whole timeout is still ahead.
   services.Advance(kSecond);
   EXPECT_TRUE(session->IsClosed());
   EXPECT_FALSE(IsRegistered("s-1"));
}

TEST_F(SessionPoolTest, Unregister)
{
   EXPECT_FALSE(pool->UnregisterSession("unknown"));
   Ref<Session> session = NewSession("s-1", kSecond, true);
   UseOnce(session.Get());
   // Unregistering also closes the session; a second call for the same id finds nothing and
   // returns false.
   EXPECT_TRUE(pool->UnregisterSession("s-1"));
   EXPECT_TRUE(session->IsClosed());
   EXPECT_FALSE(IsRegistered("s-1"));
   services.Advance(kSecond); // the stale reap finds nothing
   EXPECT_FALSE(pool->UnregisterSession("s-1"));
}

TEST_F(SessionPoolTest, LookupsByUser)
{
   Ref<Session> alice = NewSession("a", kSecond, true, "alice");
   Ref<Session> bob = NewSession("b", kSecond, true, "bob");
   Ref<Session> anonymous = NewSession("c", kSecond, false);
   UseOnce(alice.Get());
   UseOnce(bob.Get());
   // Left in use on purpose: ending the use would close the anonymous session at once and drop it
   // from the pool before the count of three.
   anonymous->BeginUse();

   std::vector<Ref<Session>> found;
   pool->GetSessionsForUser("alice", found);
   ASSERT_EQ(1u, found.size());
   EXPECT_EQ(alice.Get(), found[0].Get());
   found.clear();
   // User names are matched case-sensitively.
   pool->GetSessionsForUser("Alice", found);
   EXPECT_TRUE(found.empty());
   pool->GetAllSessions(found);
   EXPECT_EQ(3u, found.size());
   anonymous->EndUse();
}

TEST_F(SessionPoolTest, TicketsAreOneTime)
{
   std::string ticket = "untouched";
   // A failed request returns false and leaves the caller's string as it was.
   EXPECT_FALSE(pool->AcquireSessionTicket("unknown", ticket));
   EXPECT_EQ("untouched", ticket);

   Ref<Session> session = NewSession("s-1", 60 * kSecond, true);
   session->SetUserBinding("10.1.2.3");
   UseOnce(session.Get());
   ASSERT_TRUE(pool->AcquireSessionTicket("s-1", ticket));
   // The whole ticket must match: 32 lower-case hex digits and 4 hyphens, 36 characters.
   EXPECT_TRUE(::testing::internal::RE::FullMatch(
      ticket, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
      << ticket;

   RecordingBuilder stats;
   pool->CollectStats(stats);
   EXPECT_EQ(1, stats.counters["/SessionPool/NumSessions"]);
   // The pool nests each session's counters under its id, user name and client address; the
   // address is the binding set above.
   EXPECT_EQ(1, stats.counters["/SessionPool/Session/Id='s-1'/Username='alice'/"
                               "ClientIP='10.1.2.3'/SessionTicket/OutstandingTickets"]);

   Ref<Session> used;
   EXPECT_TRUE(pool->UseSessionTicket(ticket, used));
   EXPECT_EQ(session.Get(), used.Get());
   Ref<Session> again;
   // The first use spent the ticket, so the same string is now as invalid as one never issued.
   EXPECT_FALSE(pool->UseSessionTicket(ticket, again));
   EXPECT_NE(std::string::npos, log.Text().find("attempt to use invalid ticket"));
}

TEST_F(SessionPoolTest, TicketsExpireAfterTheDefaultTimeout)
{
   // Far longer than the ticket lifetime, so the tickets expire while their session stays open.
   Ref<Session> session = NewSession("s-1", 1000 * kSecond, true);
   UseOnce(session.Get());
   std::string ticket;
   ASSERT_TRUE(pool->AcquireSessionTicket("s-1", ticket));
   // Takes the second ticket one microsecond before the first reaches its 120 seconds. The next
   // step expires the first and leaves the second nearly its full lifetime.
   services.Advance(120 * kSecond - 1);
   std::string second;
   ASSERT_TRUE(pool->AcquireSessionTicket("s-1", second));
   services.Advance(1);
   EXPECT_NE(std::string::npos, log.Text().find("session ticket expired"));

   Ref<Session> used;
   EXPECT_FALSE(pool->UseSessionTicket(ticket, used));
   EXPECT_TRUE(pool->UseSessionTicket(second, used));
   RecordingBuilder stats;
   // Collected from the session directly, so the path lacks the pool and session components. One
   // ticket has expired and the other is spent, which leaves none outstanding.
   session->CollectStats(stats);
   EXPECT_EQ(0, stats.counters["/SessionTicket/OutstandingTickets"]);
}

TEST_F(SessionPoolTest, ClosingASessionVoidsItsTickets)
{
   Ref<Session> session = NewSession("s-1", 60 * kSecond, true);
   UseOnce(session.Get());
   std::string first, second;
   ASSERT_TRUE(pool->AcquireSessionTicket("s-1", first));
   ASSERT_TRUE(pool->AcquireSessionTicket("s-1", second));
   ASSERT_NE(first, second);

   // Closes the session without unregistering it, so the refusals below come from the closing
   // alone.
   session->CloseSession();
   Ref<Session> used;
   EXPECT_FALSE(pool->UseSessionTicket(first, used));
   EXPECT_FALSE(pool->UseSessionTicket(second, used));
   // Gone from the table, not merely refused by the closed session.
   size_t invalid = 0;
   // Counts the log entries; searching from at + 1 steps past the last hit. Two are expected, one
   // for each voided ticket.
   for (size_t at = log.Text().find("attempt to use invalid ticket"); at != std::string::npos;
        at = log.Text().find("attempt to use invalid ticket", at + 1)) {
      ++invalid;
   }
   EXPECT_EQ(2u, invalid);
   // Still registered, but a closed session takes no new ticket data.
   EXPECT_FALSE(pool->AcquireSessionTicket("s-1", first));
   EXPECT_NE(std::string::npos, log.Text().find("failed to add session ticket data to session " +
                                                GetSessionLogId("s-1")));
}

} // namespace
