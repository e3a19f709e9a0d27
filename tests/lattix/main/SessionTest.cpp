/*
 * Exercises sessions against a fake clock and a pool that writes down what it is told. The fixture
 * puts a recording pool into the fake services before a test creates its session, so use, touch
 * and expiration can be checked through the pool's event list, its idle factor and `services.now`.
 * Session objects and login data write their callbacks to a journal owned by the test, which shows
 * the order as well as the number of calls. Binding and text-form tests build the implementation
 * class directly and need no pool. The last tests cover the digest that stands for the session ID
 * in text and logs.
 */
#include "lattix/main/SessionImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/FakeSessionServices.h"
#include "tests/lattix/main/SessionTestObjects.h"
#include "tests/support/CapturedLog.h"

using namespace Lattix;
using OvoTest::JournalObject;
using OvoTest::TestAuthData;
using OvoTest::TestBinding;

namespace {

// Hears what the sessions tell their pool.
class RecordingPool : public SessionPool, public ObjectImpl {
public:
   void CollectStats(PerfCounter::LwStatsBuilder&) override {}
   void RegisterSession(Session*) override { events.push_back("register"); }
   void UpdateExpiration(Session*) override { events.push_back("update"); }
   bool UnregisterSession(const std::string& id) override
   {
      // The ID is kept in the event, so a test also sees which session was dropped: ending the use
      // of "id-1" gives "unregister id-1".
      events.push_back("unregister " + id);
      return true;
   }
   void SetIdleTimeoutFactor(float value) override { factor = value; }
   float GetIdleTimeoutFactor() override { return factor; }
   bool FindSession(const std::string&, Ref<Session>&) override { return false; }
   void GetSessionsForUser(const std::string&, std::vector<Ref<Session>>&) override {}
   void GetAllSessions(std::vector<Ref<Session>>&) override {}
   bool AcquireSessionTicket(const std::string&, std::string&) override { return false; }
   bool UseSessionTicket(const std::string&, Ref<Session>&) override { return false; }

   std::vector<std::string> events;
   // A factor of 1 leaves timeouts unscaled; the expiration test overwrites it for each case.
   float factor = 1.0f;
};

// GoogleTest builds a new fixture for each test, so clock changes, pool events and the idle factor
// don't carry over from one test to the next. Within a test's case loop they do, and the loops
// reset what matters to them.
class SessionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SetStaticInitCompleted();
      // CreateSession takes no services argument, so the pool has to be in place here, before a
      // test body creates its first session.
      services.pool = pool;
   }

   // Timeouts count microseconds: the table in the expiration test writes one minute as 60000000,
   // so the default is one second.
   Ref<Session> NewSession(int64_t timeout = 1000000)
   {
      Ref<Session> session;
      CreateSession("id-1", timeout, session);
      return session;
   }

   OvoTest::FakeSessionServices services;
   Ref<RecordingPool> pool{new RecordingPool};
};

TEST_F(SessionTest, NewSessionState)
{
   Ref<Session> session;
   const std::string& id = CreateSession("id-1", 1000000, session);
   EXPECT_EQ("id-1", id);
   EXPECT_EQ(session->GetId(), session->GetKey());
   EXPECT_FALSE(session->IsInUse());
   EXPECT_FALSE(session->IsClosed());
   EXPECT_FALSE(session->IsAuthenticated());
   EXPECT_EQ(services.now + 1000000, session->GetExpirationTime());
   // Creating a session tells the pool nothing; the first event comes with the first use or touch.
   EXPECT_TRUE(pool->events.empty());
}

TEST_F(SessionTest, UseTrackingTellsThePool)
{
   struct Case {
      const char* name;
      bool authenticated;
      std::vector<const char*> uses;
      std::vector<std::string> expected;
   };
   // The first BeginUse registers the session and a nested one only updates it. The last EndUse
   // unregisters an anonymous session but just updates a logged-in one, which has to stay findable
   // between uses. In "inner end" one use is still open after the EndUse, so even an anonymous
   // session gets an update.
   const Case cases[] = {
      {"nested begin", false, {"begin", "begin"}, {"register", "update"}},
      {"anonymous end", false, {"begin", "end"}, {"register", "unregister id-1"}},
      {"logged-in end", true, {"begin", "end"}, {"register", "update"}},
      {"touch", false, {"touch"}, {"update"}},
      {"inner end", false, {"begin", "begin", "end"}, {"register", "update", "update"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The session of the previous round was released at the end of that round; clearing here
      // also drops whatever its destruction told the pool.
      pool->events.clear();
      Ref<Session> session = NewSession();
      if (c.authenticated) {
         // The null journal keeps the login data silent, as this test looks at pool events only.
         session->SetAuthData(new TestAuthData(nullptr, "user"));
      }
      // Copying each entry into a std::string makes the comparisons below compare text; on the
      // `const char*` entries == would compare pointers.
      for (std::string use : c.uses) {
         if (use == "begin") {
            session->BeginUse();
         } else if (use == "end") {
            session->EndUse();
         } else {
            session->Touch();
         }
      }
      EXPECT_EQ(c.expected, pool->events);
   }
}

TEST_F(SessionTest, ExpirationTime)
{
   struct Case {
      const char* name;
      int64_t timeout;
      float factor;
      bool inUse;
      int64_t expectedOffset; // from last access; -1: never; kClockEnd: at INT64_MAX
   };
   // Serves as a marker in the expected column, not as an offset: added to the last access time it
   // would overflow, so these cases take their own branch below.
   const int64_t kClockEnd = INT64_MAX;
   // The timeout is multiplied by the factor in single precision. 16777217 therefore becomes
   // 16777216 even with factor one, and INT64_MAX rounds up to 2^63, whose half is 2^62 =
   // 4611686018427387904. The whole-minutes case is 9223372036800000000, the last full minute
   // below INT64_MAX; it fits the type, but adding the current time passes the end.
   const Case cases[] = {
      {"factor one", 1000000, 1.0f, false, 1000000},
      {"factor half", 1000000, 0.5f, false, 500000},
      {"never", -1, 1.0f, false, -1},
      {"in use", 1000000, 1.0f, true, -1},
      // Single precision: 2^24 + 1 is not representable as a float.
      {"float product", 16777217, 1.0f, false, 16777216},
      // Past 64 bits the expiration stays at the clock's end.
      {"largest timeout", INT64_MAX, 1.0f, false, kClockEnd},
      {"largest whole minutes", 153722867280 * 60000000, 1.0f, false, kClockEnd},
      {"largest timeout, factor half", INT64_MAX, 0.5f, false, 4611686018427387904},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The factor belongs to the pool, not to the session, so it is set anew in every round.
      pool->factor = c.factor;
      Ref<Session> session = NewSession(c.timeout);
      if (c.inUse) {
         session->BeginUse();
      }
      int64_t expiration = session->GetExpirationTime();
      if (c.expectedOffset == -1) {
         EXPECT_EQ(-1, expiration);
         // A thousand times the one-second timeout passes, and a session that never expires must
         // still be alive. The clock isn't set back afterwards; the next round's session simply
         // starts from the later time.
         services.now += 1000000000;
         EXPECT_FALSE(session->IsExpired());
      } else if (c.expectedOffset == kClockEnd) {
         EXPECT_EQ(INT64_MAX, expiration);
         // Had the sum wrapped round to a negative number, the session would count as expired at
         // once; the big step makes sure it doesn't.
         services.now += 1000000000000000;
         EXPECT_FALSE(session->IsExpired());
      } else {
         EXPECT_EQ(session->GetLastAccessTime() + c.expectedOffset, expiration);
         // The expiration time itself already counts as expired. With factor half the session is
         // alive 499999 after the last access and expired at 500000.
         services.now = expiration - 1;
         EXPECT_FALSE(session->IsExpired());
         services.now = expiration;
         EXPECT_TRUE(session->IsExpired());
      }
   }
}

TEST_F(SessionTest, EndUseWithoutBeginIsFatal)
{
   // The threadsafe style starts the test binary again for the child instead of only forking, so
   // threads of this process can't leave locks held there. GoogleTest restores the flag after the
   // test.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   OVO_EXPECT_PANIC(NewSession()->EndUse(), "ASSERT .*SessionImpl.cpp");
}

TEST_F(SessionTest, SessionObjectsByName)
{
   std::vector<std::string> journal;
   Ref<Session> session = NewSession();
   Ref<SessionObject> first(new JournalObject(journal, "first"));
   session->SetSessionObject("A", first.Get());
   // The name is taken, so the session refuses this object; the local reference still owns it and
   // frees it after the throw.
   Ref<SessionObject> second(new JournalObject(journal, "second"));
   EXPECT_THROW(session->SetSessionObject("A", second.Get()), AlreadyExistsException);
   Ref<SessionObject> found;
   session->GetSessionObject("A", found);
   EXPECT_EQ(first.Get(), found.Get());

   // Storing null removes the name. Doing so for a name that was never stored is allowed and does
   // nothing.
   session->SetSessionObject("missing", nullptr);
   session->SetSessionObject("A", nullptr);
   // `found` still holds the first object from the earlier lookup, so the null below proves that a
   // failed lookup clears the output.
   session->GetSessionObject("A", found);
   EXPECT_TRUE(found.IsNull());
}

TEST_F(SessionTest, AuthChangeTellsObjectsInNameOrder)
{
   std::vector<std::string> journal;
   Ref<Session> session = NewSession();
   // Stored as B, then A, while the journal expects A first: the order of the calls comes from the
   // names, not from the order of storing.
   session->SetSessionObject("B", new JournalObject(journal, "B"));
   session->SetSessionObject("A", new JournalObject(journal, "A"));

   // SetAuthData returns a running count of the changes, and logging out counts just as logging in
   // does.
   EXPECT_EQ(1, session->SetAuthData(new TestAuthData(nullptr, "alice")));
   EXPECT_TRUE(session->IsAuthenticated());
   EXPECT_EQ(2, session->SetAuthData(nullptr));
   EXPECT_FALSE(session->IsAuthenticated());
   // Null over null calls nobody but still counts.
   EXPECT_EQ(3, session->SetAuthData(nullptr));
   std::vector<std::string> expected = {"A.auth(true,alice)", "B.auth(true,alice)",
                                        "A.auth(false,)", "B.auth(false,)"};
   EXPECT_EQ(expected, journal);
}

TEST_F(SessionTest, CloseTellsOnceAndStopsPoolEvents)
{
   std::vector<std::string> journal;
   Ref<Session> session = NewSession();
   session->SetSessionObject("B", new JournalObject(journal, "B"));
   session->SetSessionObject("A", new JournalObject(journal, "A"));
   session->SetAuthData(new TestAuthData(&journal, "alice"));
   // Drops the auth(true,alice) entries that the login has just caused, leaving only what closing
   // adds.
   journal.clear();
   session->BeginUse();
   pool->events.clear();

   // The second call must find nothing left to do: the journal has one entry for each object, in
   // name order, and the login data comes last.
   session->CloseSession();
   session->CloseSession();
   EXPECT_EQ((std::vector<std::string>{"A.closed", "B.closed", "auth.closed"}), journal);
   EXPECT_TRUE(session->IsClosed());
   EXPECT_FALSE(session->IsAuthenticated());
   Ref<SessionObject> found;
   session->GetSessionObject("A", found);
   EXPECT_TRUE(found.IsNull());
   Ref<SessionObject> late(new JournalObject(journal, "C"));
   EXPECT_THROW(session->SetSessionObject("C", late.Get()), InvalidStateException);
   // Balances the BeginUse above. On an open session this EndUse would bring an update or an
   // unregister event; after closing, the pool hears nothing.
   session->EndUse();
   EXPECT_TRUE(pool->events.empty());
}

TEST_F(SessionTest, DestructionClosesAnUnclosedSession)
{
   // Lives outside the inner block because the objects write to it while the session is being
   // destroyed at the block's end.
   std::vector<std::string> journal;
   {
      Ref<Session> session = NewSession();
      session->SetSessionObject("A", new JournalObject(journal, "A"));
      session->SetAuthData(new TestAuthData(&journal, "alice"));
      journal.clear();
   }
   EXPECT_EQ((std::vector<std::string>{"A.closed", "auth.closed"}), journal);
}

TEST_F(SessionTest, TextForm)
{
   using System::NamedPipeBindingInfo;
   using System::TCPBindingInfo;
   struct Case {
      const char* name;
      const char* pipeFirst; // null: no pair of the kind
      const char* tcpFirst;
      // Must be set whenever tcpFirst is, since both are turned into std::string; an empty text
      // stands for a side that has nothing to show.
      const char* tcpSecond;
      const char* expected;
   };
   // A TCP pair wins over a pipe pair although the pipe pair is added first. An empty second side
   // is left out together with its comma, whereas a session without bindings keeps the comma and
   // space after the ID.
   const Case cases[] = {
      {"no bindings", nullptr, nullptr, nullptr, "<id-1, >"},
      {"tcp pair", nullptr, "10.0.0.1:443", "10.0.0.2:5000", "<id-1, 10.0.0.1:443, 10.0.0.2:5000>"},
      {"second side silent", nullptr, "10.0.0.1:443", "", "<id-1, 10.0.0.1:443>"},
      {"tcp before pipe", "pipe", "tcp-a", "tcp-b", "<id-1, tcp-a, tcp-b>"},
      {"pipe only", "pipe-a", nullptr, nullptr, "<id-1, pipe-a, pipe-a>"},
   };
   const std::string shown = GetSessionLogId("id-1");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<SessionImpl> session(new SessionImpl("id-1", 1000000, nullptr));
      if (c.pipeFirst != nullptr) {
         Ref<System::BindingInfo> pipe(new TestBinding<NamedPipeBindingInfo>(c.pipeFirst));
         session->AddBindingInfo(pipe.Get(), pipe.Get());
      }
      if (c.tcpFirst != nullptr) {
         session->AddBindingInfo(new TestBinding<TCPBindingInfo>(c.tcpFirst),
                                 new TestBinding<TCPBindingInfo>(c.tcpSecond));
      }
      // The ID is the client's bearer secret: the text form shows its digest.
      std::string expected = c.expected;
      // The table spells the ID in clear as a placeholder; its four characters are swapped for the
      // digest, so "<id-1, >" is compared as "<sid:…, >".
      expected.replace(expected.find("id-1"), 4, shown);
      EXPECT_EQ(expected, session->ToString());
   }
}

TEST_F(SessionTest, BindingInfoByKind)
{
   Ref<SessionImpl> session(new SessionImpl("id-1", 1000000, nullptr));
   Ref<System::BindingInfo> first, second;
   session->GetBindingInfo(typeid(int), first, second); // nothing stored: no check
   EXPECT_TRUE(first.IsNull());

   Ref<System::BindingInfo> tcp(new TestBinding<System::TCPBindingInfo>("tcp"));
   Ref<System::BindingInfo> tls(new TestBinding<System::SSLBindingInfo>("tls"));
   session->AddBindingInfo(tcp.Get(), tls.Get()); // mixed pair matches no kind
   session->AddBindingInfo(tls.Get(), tls.Get());
   session->GetBindingInfo(typeid(System::SSLBindingInfo), first, second);
   EXPECT_EQ(tls.Get(), first.Get());
   EXPECT_EQ(tls.Get(), second.Get());
   // Both outputs still hold the TLS binding here, so the nulls show that a lookup without a match
   // clears them, and that the TCP half of the mixed pair was not stored under its own kind.
   session->GetBindingInfo(typeid(System::TCPBindingInfo), first, second);
   EXPECT_TRUE(first.IsNull());
   EXPECT_TRUE(second.IsNull());
}

TEST_F(SessionTest, BindingMisuseIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Ref<SessionImpl> session(new SessionImpl("id-1", 1000000, nullptr));
   OVO_EXPECT_PANIC(session->AddBindingInfo(nullptr, new TestBinding<System::TCPBindingInfo>("b")),
                    "ASSERT .*SessionImpl.cpp");
   Ref<System::BindingInfo> tcp(new TestBinding<System::TCPBindingInfo>("tcp"));
   // With a pair stored, the unknown type in the next query is checked and ends the process; an
   // empty session would simply answer null.
   session->AddBindingInfo(tcp.Get(), tcp.Get());
   Ref<System::BindingInfo> first, second;
   OVO_EXPECT_PANIC(session->GetBindingInfo(typeid(int), first, second),
                    "NOT_IMPLEMENTED .*SessionImpl.cpp");
}

TEST_F(SessionTest, CloseLogLineHidesTheId)
{
   const std::string id = "3f2a9c1e-0b7d-4e55-9a61-2c8f0d4b7e13";
   Service::Logger* logger = Service::GetDefaultLogger();
   // The default logger is shared by the whole process, so its level is put back once the session
   // is closed.
   int32_t savedLevel = logger->level;
   logger->level = Service::LOG_VERBOSE;
   OvoTest::CapturedLog log;
   Ref<Session> session;
   CreateSession(id, 1000000, session);
   session->CloseSession();
   logger->level = savedLevel;

   std::string text = log.Text();
   EXPECT_NE(std::string::npos,
             text.find("CloseSession called for session; <" + GetSessionLogId(id) + ", >"));
   // The raw ID may not appear anywhere in the captured text, not just in the close line.
   EXPECT_EQ(std::string::npos, text.find(id));
   EXPECT_EQ("<" + GetSessionLogId(id) + ", >", session->ToString());
}

// Equal IDs give equal digests, so log lines of one session can be matched without showing its ID.
// A change in the last character, or an empty ID, must give another digest. The form is "sid:" and
// twelve lowercase hex digits.
TEST_F(SessionTest, LogIdIsAStableDigest)
{
   std::string a = GetSessionLogId("3f2a9c1e-0b7d-4e55-9a61-2c8f0d4b7e13");
   EXPECT_EQ(a, GetSessionLogId("3f2a9c1e-0b7d-4e55-9a61-2c8f0d4b7e13"));
   EXPECT_NE(a, GetSessionLogId("3f2a9c1e-0b7d-4e55-9a61-2c8f0d4b7e14"));
   EXPECT_NE(a, GetSessionLogId(""));
   EXPECT_TRUE(::testing::internal::RE::FullMatch(a, "sid:[0-9a-f]{12}")) << a;
}

} // namespace
