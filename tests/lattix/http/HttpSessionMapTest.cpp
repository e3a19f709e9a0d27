/*
 * Drives an HttpSessionMap through logins, logouts, eviction at its limit, settings changes and
 * parallel clients, and checks the results in the cookie, the lookup table, the session pool and
 * the log. The fixture's helpers put sessions into the states the tests need: idle without a
 * response, logged in with the response gone, or held by a live response. A login hands its cookie
 * to the response attached to the session, so the usual order is to create the response, create
 * the session for it, bind them with SetSession and then log in. The teardown closes the remaining
 * sessions and expects the map's counts back at zero. The cookie flag test stands apart: it runs
 * its own executable again for its rows.
 */
#include "lattix/http/HttpSession.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/HttpSessionLoad.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringUtils.h"
#include "tests/lattix/http/HttpSessionTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/main/SessionTestObjects.h"
#include "tests/support/RunCommand.h"
#include "tests/support/ThrottledLines.h"

using namespace Lattix;
using namespace Lattix::Http;
using HttpSessionTest::CountOf;
using HttpSessionTest::IsLowerHex;
using HttpSessionTest::Login;
using HttpSessionTest::Logout;
using HttpSessionTest::NewResponse;
using HttpSessionTest::RecordingResponse;

namespace {

const char* const kCookieName = "quandrel_soap_session";
// One minute in microseconds, the unit of both the idle timeouts and the clock that Advance moves.
constexpr int64_t kMinute = 60000000;

class HttpSessionMapTest : public ::testing::Test {
protected:
   // A new map per test keeps limits and settings changed by one test out of the next.
   void SetUp() override
   {
      SetStaticInitCompleted();
      map = NewMap();
   }

   // The sessions must be closed before the counts are read, because an open session still
   // occupies the map. A test that calls RegisterHttpSession by hand has to unregister the id
   // itself: no logical session stands behind it whose close would do so.
   void TearDown() override
   {
      services.CloseAllSessions();
      EXPECT_EQ(0u, map->GetOpenSessionCount());
      EXPECT_EQ(0u, map->GetRegisteredCount());
      EXPECT_EQ(0, map->GetCounter().GetTotal());
   }

   static Ref<HttpSessionMap> NewMap()
   {
      Ref<HttpSessionMap> created(new HttpSessionMap);
      // The refusal detail "All sessions are authenticated" is written only at this level, and
      // tests count it.
      created->GetLogger()->level = Service::LOG_TRIVIA;
      return created;
   }

   // Reads the current settings first because the setter takes the whole set: the timeout, header
   // name and penalty switch would otherwise be replaced along with the limit.
   void SetLimit(int64_t limit)
   {
      HttpSessionSettings settings;
      map->GetHttpSessionSettings(settings);
      settings.maxSessionCount = limit;
      map->SetHttpSessionSettings(settings);
   }

   // The token is the CSRF token that a later Lookup must present. The response is passed as a
   // bare pointer, so the caller keeps its own reference for as long as a login should be able to
   // issue a cookie. EXPECT is used since ASSERT cannot return from a function with a result.
   Ref<Session> Create(Response* response, const std::string& token = "")
   {
      Ref<Session> session;
      EXPECT_TRUE(map->CreateSession(GenerateUuid(), kCookieName, token, response, session));
      return session;
   }

   // Created without a response: registered, idle, never logged in.
   Ref<Session> CreateIdle() { return Create(nullptr); }

   // Logged in through a response that is gone afterwards.
   Ref<Session> CreateLoggedIn(const std::string& user, std::string* cookieValue = nullptr)
   {
      // The response has to stay alive until Login returns, or no cookie is issued and nothing is
      // registered. Once logged in, the session stays open without it.
      Ref<RecordingResponse> response = NewResponse();
      Ref<Session> session = Create(response.Get());
      response->SetSession(session);
      Login(session.Get(), user);
      // The caller has no other way to the cookie value, as the recorded response goes with this
      // function.
      if (cookieValue != nullptr) {
         *cookieValue = response->Cookie(kCookieName)->GetValue();
      }
      return session;
   }

   // In use while the response holds it.
   Ref<Session> CreateBusy(Ref<RecordingResponse>& holder)
   {
      // Handing the response out keeps the session open: it never logged in, so it closes when the
      // last reference to the response goes.
      holder = NewResponse();
      Ref<Session> session = Create(holder.Get());
      holder->SetSession(session);
      return session;
   }

   // Null if the session has no such object or one of another type. The pointer is borrowed,
   // because the local reference ends on return; a caller that needs the record beyond the
   // session's close must take a Ref of its own.
   static HttpSessionObj* Record(Session* session)
   {
      Ref<SessionObject> object;
      session->GetSessionObject(HttpSessionObj::OBJECT_KEY, object);
      return dynamic_cast<HttpSessionObj*>(object.Get());
   }

   // The map receives the presented token as a callable, not as a string. The caller's reference
   // is overwritten on failure too, so an earlier value does not survive a failed lookup.
   bool Lookup(const std::string& id, const std::string& token, Ref<HttpSession>* found = nullptr)
   {
      Ref<HttpSession> out;
      bool result = map->LookupHttpSession(id, [&token] { return token; }, out);
      if (found != nullptr) {
         *found = out;
      }
      return result;
   }

   // Members are destroyed in reverse order, so the map's reference goes before the log watch and
   // the session services. Keep the map last.
   HttpSessionTest::StaticInitDone staticInitDone;
   HttpSessionTest::SessionServicesScope services;
   HttpTest::LogWatch log;
   Ref<HttpSessionMap> map;
};

// BUSY: its response bound it; FOR_RESPONSE: created for a response that has
// not bound it yet.
enum class Kind { IDLE, LOGGED_IN, BUSY, FOR_RESPONSE };

// Every login of a flood past the limit is refused, and its line goes
// through its reason's throttle, however many come.
TEST_F(HttpSessionMapTest, AFloodPastTheLimitWritesAtMostABurstOfLines)
{
   // Alice's logged-in session takes the only slot and cannot be evicted, so all 200 creations
   // below are refused.
   SetLimit(1);
   Ref<Session> loggedIn = CreateLoggedIn("alice");
   // Taken before the first refusal, so that the allowance computed from it covers the whole
   // flood.
   const auto start = std::chrono::steady_clock::now();
   constexpr int kLogins = 200;
   for (int i = 0; i < kLogins; ++i) {
      Ref<RecordingResponse> response = NewResponse();
      Ref<Session> refused;
      EXPECT_FALSE(map->CreateSession(GenerateUuid(), kCookieName, "", response.Get(), refused));
   }
   // The lines are counted before the allowance is computed from the elapsed time; the other way
   // round, a slow run could write a line that the allowance does not include.
   size_t lines = CountOf(log.Text(), "Out of HTTP sessions: Limited to 1");
   EXPECT_GE(lines, 1u);
   EXPECT_LE(lines, OvoTest::ThrottledLinesSince(start));
   services.CloseAllSessions();
}

// Fills a limit of two with a pair of states and then asks for a third session. A login protects a
// session, and so does a live response, bound or not; of two evictable sessions the older goes.
// With an older busy and a newer idle session, for example, the newer is closed, creation succeeds
// and the count stays at 2.
TEST_F(HttpSessionMapTest, AtTheLimitOnlyAnIdleNeverLoggedInSessionMakesRoom)
{
   struct Case {
      const char* name;
      Kind older;
      Kind newer;
      bool created;
      int closed; // 0 the older, 1 the newer, -1 none
   };
   const Case cases[] = {
      {"older idle, newer logged in", Kind::IDLE, Kind::LOGGED_IN, true, 0},
      {"older logged in, newer idle", Kind::LOGGED_IN, Kind::IDLE, true, 1},
      {"both idle: the older goes", Kind::IDLE, Kind::IDLE, true, 0},
      {"older busy, newer idle", Kind::BUSY, Kind::IDLE, true, 1},
      {"both logged in", Kind::LOGGED_IN, Kind::LOGGED_IN, false, -1},
      {"both busy", Kind::BUSY, Kind::BUSY, false, -1},
      {"logged in and busy", Kind::LOGGED_IN, Kind::BUSY, false, -1},
      {"older created for a response, newer idle", Kind::FOR_RESPONSE, Kind::IDLE, true, 1},
      {"both created for responses", Kind::FOR_RESPONSE, Kind::FOR_RESPONSE, false, -1},
   };
   SetLimit(2);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Keeps the responses of the BUSY and FOR_RESPONSE rows alive while the third session is
      // requested; without them those sessions would lose their protection.
      Ref<RecordingResponse> holders[2];
      Ref<Session> open[2];
      const Kind kinds[2] = {c.older, c.newer};
      for (int i = 0; i < 2; ++i) {
         switch (kinds[i]) {
         case Kind::IDLE:
            open[i] = CreateIdle();
            break;
         case Kind::LOGGED_IN:
            open[i] = CreateLoggedIn("alice");
            break;
         case Kind::BUSY:
            open[i] = CreateBusy(holders[i]);
            break;
         case Kind::FOR_RESPONSE:
            // SetSession is left out on purpose: this is the gap between creating a session and
            // binding it, in which another client's request must not evict it.
            holders[i] = NewResponse();
            open[i] = Create(holders[i].Get());
            break;
         }
      }
      ASSERT_EQ(2u, map->GetOpenSessionCount());
      Ref<RecordingResponse> response = NewResponse();
      Ref<Session> third = open[0]; // must be released on refusal
      // Only what is written after this point counts, so lines from earlier rows or from the setup
      // do not disturb the row.
      std::string before = log.Text();
      bool created = map->CreateSession(GenerateUuid(), kCookieName, "", response.Get(), third);
      std::string written = log.Text().substr(before.size());

      EXPECT_EQ(c.created, created);
      EXPECT_EQ(c.created, !third.IsNull());
      for (int i = 0; i < 2; ++i) {
         // With closed at -1 neither index matches, so both sessions must still be open and
         // registered in the pool.
         EXPECT_EQ(c.closed == i, open[i]->IsClosed()) << "session " << i;
         EXPECT_EQ(c.closed != i, services.IsRegistered(open[i]->GetKey())) << "session " << i;
      }
      // Two in both outcomes: an eviction gives 2 - 1 + 1, a refusal changes nothing.
      EXPECT_EQ(2u, map->GetOpenSessionCount());
      // Four rows end in a refusal, so the throttle has to let at least four of these lines
      // through in quick succession.
      EXPECT_EQ(c.created ? 0u : 1u, CountOf(written, "Out of HTTP sessions: Limited to 2"));
      EXPECT_EQ(c.created ? 1u : 0u, CountOf(written, "Removed unauthenticated session "));
      EXPECT_EQ(c.created ? 0u : 1u, CountOf(written, "All sessions are authenticated"));

      services.CloseAllSessions();
      EXPECT_EQ(0u, map->GetOpenSessionCount());
   }
}

TEST_F(HttpSessionMapTest, NoLimitAtZeroOrBelow)
{
   for (int64_t limit : {int64_t(0), int64_t(-1)}) {
      SCOPED_TRACE(limit);
      SetLimit(limit);
      // Busy sessions cannot be evicted, so five of them open together show that no limit applies;
      // a limit of 0 taken literally would refuse the first.
      std::vector<Ref<RecordingResponse>> holders(5);
      for (Ref<RecordingResponse>& holder : holders) {
         EXPECT_FALSE(CreateBusy(holder).IsNull());
      }
      EXPECT_EQ(5u, map->GetOpenSessionCount());
      // None of the five logged in, so dropping the responses closes them all.
      holders.clear();
      EXPECT_EQ(0u, map->GetOpenSessionCount());
   }
}

TEST_F(HttpSessionMapTest, RefusalsDumpTheUserCountsAtMostOncePerFiveSeconds)
{
   SetLimit(1);
   Ref<Session> loggedIn = CreateLoggedIn("alice");
   // The advance is applied before the refusal. The dumps are a running total, because the log
   // position is taken once, ahead of the loop.
   struct Step {
      int64_t advance;
      size_t dumps;
   };
   // The dump needs more than five seconds since the last one.
   const Step steps[] = {{0, 1}, {0, 1}, {4999999, 1}, {1, 1}, {1, 2}, {0, 2}, {5000001, 3}};
   std::string before = log.Text();
   // The refusals fall at 0, 0, 4999999, 5000000, 5000001, 5000001 and 10000002 microseconds. The
   // first dumps; at exactly 5000000 the gap is not yet more than five seconds, so the second dump
   // comes one microsecond later, and the third 5000001 after that.
   for (const Step& step : steps) {
      services.Advance(step.advance);
      Ref<Session> refused;
      EXPECT_FALSE(map->CreateSession(GenerateUuid(), kCookieName, "", nullptr, refused));
      std::string written = log.Text().substr(before.size());
      EXPECT_EQ(step.dumps, CountOf(written, "Count of sessions per user:"))
         << "at +" << step.advance;
   }
   EXPECT_NE(std::string::npos, log.Text().find("alice: 1"));
}

TEST_F(HttpSessionMapTest, LoginIssuesARegisteredCookieThroughTheLastResponse)
{
   Ref<RecordingResponse> response = NewResponse();
   Ref<Session> session = Create(response.Get(), "tok-1");
   response->SetSession(session);
   Login(session.Get(), "alice");

   Ref<Cookie> cookie = response->Cookie(kCookieName);
   ASSERT_FALSE(cookie.IsNull());
   const std::string first = cookie->GetValue();
   // The cookie value is the HTTP session's id itself, 40 lowercase hex digits, as the lookup by
   // this value below confirms.
   EXPECT_EQ(40u, first.size());
   EXPECT_TRUE(IsLowerHex(first)) << first;
   EXPECT_TRUE(cookie->IsHttpOnly());
   EXPECT_TRUE(cookie->IsSecure());
   EXPECT_EQ("/", cookie->GetPath());
   EXPECT_EQ(1u, map->GetRegisteredCount());
   EXPECT_EQ(1, map->GetCounter().GetTotal());

   Ref<HttpSession> found;
   ASSERT_TRUE(Lookup(first, "tok-1", &found));
   EXPECT_EQ(first, found->GetId());
   EXPECT_EQ(session->GetKey(), found->GetSessionKey());
   // The HTTP session yields the very session object that logged in, not merely one with the same
   // key.
   Ref<Session> logical;
   ASSERT_TRUE(found->GetSession(logical));
   EXPECT_EQ(session.Get(), logical.Get());

   // A second login replaces the HTTP session: a new cookie value, the old id forgotten.
   Login(session.Get(), "alice");
   // The new cookie takes the place of the old one in the same response; a second entry would send
   // the client two values for one name.
   ASSERT_EQ(1u, response->cookies.size());
   const std::string second = response->Cookie(kCookieName)->GetValue();
   EXPECT_EQ(40u, second.size());
   EXPECT_NE(first, second);
   EXPECT_FALSE(Lookup(first, "tok-1"));
   EXPECT_TRUE(Lookup(second, "tok-1"));
   // Still one after two logins: the replaced registration is taken off the count as the new one
   // is added.
   EXPECT_EQ(1, map->GetCounter().GetTotal());
   EXPECT_EQ(second, Record(session.Get())->GetRegisteredId());

   // A later request's response carries the next cookie.
   Ref<RecordingResponse> next = NewResponse();
   // From here on cookies go to the new response. The first response is still alive and must keep
   // its second value, which is checked below.
   HttpSessionObj::AttachResponse(session.Get(), next.Get());
   Login(session.Get(), "bob");
   ASSERT_FALSE(next->Cookie(kCookieName).IsNull());
   const std::string third = next->Cookie(kCookieName)->GetValue();
   EXPECT_EQ(second, response->Cookie(kCookieName)->GetValue());
   EXPECT_FALSE(Lookup(second, "tok-1"));
   EXPECT_TRUE(Lookup(third, "tok-1"));
   EXPECT_EQ("bob", Record(session.Get())->GetUserName());

   // A logout drops the HTTP session and its user but leaves the logical session open, so the
   // client can log in again on it.
   Logout(session.Get());
   EXPECT_FALSE(Lookup(third, "tok-1"));
   EXPECT_EQ(0u, map->GetRegisteredCount());
   EXPECT_EQ(0, map->GetCounter().GetTotal());
   EXPECT_EQ("", Record(session.Get())->GetUserName());
   EXPECT_FALSE(session->IsClosed());
}

// No client could receive an id when the response is missing or gone, so nothing may be registered
// or counted for such a login.
TEST_F(HttpSessionMapTest, LoginWithoutItsResponseIssuesAndRegistersNothing)
{
   // Created without a response.
   Ref<Session> idle = CreateIdle();
   Login(idle.Get(), "alice");
   EXPECT_EQ("", Record(idle.Get())->GetRegisteredId());
   EXPECT_EQ(0u, map->GetRegisteredCount());
   EXPECT_EQ(0, map->GetCounter().GetTotal());

   // Reached through a response that is gone by the login.
   Ref<Session> reached = CreateIdle();
   Ref<RecordingResponse> response = NewResponse();
   HttpSessionObj::AttachResponse(reached.Get(), response.Get());
   // This was the last reference, so the test also shows that attaching a response does not keep
   // it alive.
   response = nullptr;
   Login(reached.Get(), "alice");
   EXPECT_EQ("", Record(reached.Get())->GetRegisteredId());
   EXPECT_EQ(0u, map->GetRegisteredCount());

   // Logged in, then a re-login after the response went: the old id is
   // forgotten and no new one comes; the logout after it finds nothing.
   std::string cookie;
   Ref<Session> loggedIn = CreateLoggedIn("carol", &cookie);
   ASSERT_TRUE(Lookup(cookie, ""));
   Login(loggedIn.Get(), "carol");
   EXPECT_FALSE(Lookup(cookie, ""));
   EXPECT_EQ(0u, map->GetRegisteredCount());
   EXPECT_EQ(0, map->GetCounter().GetTotal());
   // The earlier re-login already took carol off the count, so this logout must leave it at 0 and
   // not bring it to -1.
   Logout(loggedIn.Get());
   EXPECT_EQ(0, map->GetCounter().GetTotal());
}

TEST_F(HttpSessionMapTest, ALoginArrivingAfterTheCloseRegistersNothing)
{
   Ref<RecordingResponse> response = NewResponse();
   Ref<Session> session = Create(response.Get());
   // Holds the record in its own right, so that it can still be called after the session has
   // closed.
   Ref<HttpSessionObj> record(Record(session.Get()));
   session->CloseSession();
   // The late callback of a login that copied the session's objects before the close.
   record->OnAuthChanged(true, "alice");
   EXPECT_TRUE(response->Cookie(kCookieName).IsNull());
   EXPECT_EQ(0u, map->GetRegisteredCount());
   EXPECT_EQ(0, map->GetCounter().GetTotal());
}

TEST_F(HttpSessionMapTest, LogoutOfASessionThatNeverLoggedInUnregistersNothing)
{
   Ref<RecordingResponse> holder;
   Ref<Session> session = CreateBusy(holder);
   std::string before = log.Text();
   // Notifies the record directly. The user name is empty because a logout that names a user is
   // fatal.
   Record(session.Get())->OnAuthChanged(false, "");
   std::string written = log.Text().substr(before.size());
   EXPECT_EQ(std::string::npos, written.find("UnregisterHttpSession")) << written;
   EXPECT_EQ(0, map->GetCounter().GetTotal());
}

TEST_F(HttpSessionMapTest, ClosingALoggedInSessionForgetsItsHttpSession)
{
   struct Case {
      const char* name;
      std::function<void(Session*)> close;
   };
   // The second row relies on the default timeout of 30 minutes: advancing the clock by that much
   // lets the pool reap the unused session.
   const Case cases[] = {
      {"unregistered from the pool",
       [this](Session* session) { services.pool->UnregisterSession(session->GetKey()); }},
      {"reaped after the idle timeout", [this](Session*) { services.Advance(30 * kMinute); }},
      {"closed", [](Session* session) { session->CloseSession(); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string cookie;
      Ref<Session> session = CreateLoggedIn("alice", &cookie);
      ASSERT_TRUE(Lookup(cookie, ""));
      ASSERT_EQ(1u, map->GetOpenSessionCount());
      // The test's own reference does not prevent the close; it only keeps the object there for
      // the IsClosed check.
      c.close(session.Get());
      EXPECT_TRUE(session->IsClosed());
      EXPECT_FALSE(Lookup(cookie, ""));
      EXPECT_EQ(0u, map->GetOpenSessionCount());
      EXPECT_EQ(0u, map->GetRegisteredCount());
      EXPECT_EQ(0, map->GetCounter().GetTotal());
      services.CloseAllSessions();
   }
}

TEST_F(HttpSessionMapTest, CsrfTokenMustMatchByteForByte)
{
   struct Case {
      std::string stored;
      std::string presented;
      bool found;
   };
   // The length of 3 keeps the zero byte inside the string. A comparison that stopped at that byte
   // would see "a" on both sides and wrongly accept "a\0c" or a plain "a". An empty stored token
   // is no wildcard either: it matches only an empty presented one.
   const Case cases[] = {
      {"", "", true},
      {"t0k", "t0k", true},
      {"t0k", "t0K", false},
      {"t0k", "t0", false},
      {"t0k", "t0kk", false},
      {"t0k", "", false},
      {"", "t0k", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.stored) + " vs " + testing::PrintToString(c.presented));
      std::string id = "id-" + std::to_string(index++);
      // No logical session has this key. The lookup compares just the id and the token, so it can
      // succeed all the same.
      map->RegisterHttpSession(id, "alice", "key-" + id, c.stored);
      Ref<HttpSession> found(new HttpSessionImpl("other", "other", ""));
      EXPECT_EQ(c.found, Lookup(id, c.presented, &found));
      EXPECT_EQ(c.found, !found.IsNull());
      // Rows that were not found are still registered, so the unregistering succeeds for them as
      // well, and the teardown finds nothing left.
      EXPECT_TRUE(map->UnregisterHttpSession(id, "alice"));
   }
   // An unknown id is an ordinary failure with a false result, unlike an empty id, which is fatal.
   EXPECT_FALSE(Lookup("never-registered", ""));
   EXPECT_FALSE(map->UnregisterHttpSession("never-registered", "alice"));
}

TEST_F(HttpSessionMapTest, HttpSessionOutlivingItsLogicalSessionIsNotFound)
{
   const std::string key = "5f0c2d7e-9a41-4b3c-8e6d-1a2b3c4d5e6f";
   map->RegisterHttpSession("id-gone", "alice", key, "");
   Ref<HttpSession> found;
   // The lookup still succeeds, as it does not consult the pool; the missing session shows up only
   // when GetSession resolves the key.
   ASSERT_TRUE(Lookup("id-gone", "", &found));
   Ref<Session> untouched = CreateIdle();
   // Set to a real session beforehand, to show that a failing GetSession leaves the caller's
   // reference as it was.
   Ref<Session> out = untouched;
   EXPECT_FALSE(found->GetSession(out));
   EXPECT_EQ(untouched.Get(), out.Get());
   std::string text = log.Text();
   EXPECT_NE(std::string::npos,
             text.find("Http session outlived its logical session " + GetSessionLogId(key)));
   EXPECT_EQ(std::string::npos, text.find(key));
   EXPECT_TRUE(map->UnregisterHttpSession("id-gone", "alice"));
}

TEST_F(HttpSessionMapTest, SettingsTakeOnlyUsableValues)
{
   struct Case {
      HttpSessionSettings given;
      HttpSessionSettings expected;
   };
   // The values are the timeout in minutes, the session limit, the token header name and the
   // penalty switch. On a new map a timeout of 0, below 0 or too large reads back as 30, and an
   // empty header name as the default one. The limit passes through unchanged, even at -1, since
   // zero and below mean no limit.
   const Case cases[] = {
      {{0, 7, "", true}, {30, 7, "Quandrel-CSRF-Token", true}},
      {{-5, -1, "", true}, {30, -1, "Quandrel-CSRF-Token", true}},
      {{45, 0, "X-Token", true}, {45, 0, "X-Token", true}},
      {{1, 500, "Quandrel-CSRF-Token", false}, {1, 500, "Quandrel-CSRF-Token", false}},
      // Minutes whose microseconds fit in 64 bits, and the first that does not.
      {{HttpSessionSettings::MAX_SESSION_TIMEOUT_MINUTES, 7, "", true},
       {HttpSessionSettings::MAX_SESSION_TIMEOUT_MINUTES, 7, "Quandrel-CSRF-Token", true}},
      {{HttpSessionSettings::MAX_SESSION_TIMEOUT_MINUTES + 1, 7, "", true}, {30, 7, "Quandrel-CSRF-Token", true}},
      {{INT64_MAX, 7, "", true}, {30, 7, "Quandrel-CSRF-Token", true}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.given.csrfTokenHeaderName + "/" + std::to_string(c.given.sessionTimeout));
      // A new map per row keeps values accepted in one row from showing up in the next.
      Ref<HttpSessionMap> fresh = NewMap();
      fresh->SetHttpSessionSettings(c.given);
      HttpSessionSettings read;
      fresh->GetHttpSessionSettings(read);
      EXPECT_EQ(c.expected.sessionTimeout, read.sessionTimeout);
      EXPECT_EQ(c.expected.maxSessionCount, read.maxSessionCount);
      EXPECT_EQ(c.expected.csrfTokenHeaderName, read.csrfTokenHeaderName);
      EXPECT_EQ(c.expected.timeoutPenalties, read.timeoutPenalties);
      Ref<Session> session;
      ASSERT_TRUE(fresh->CreateSession(GenerateUuid(), kCookieName, "", nullptr, session));
      // The setting has to reach new sessions as well: 45 minutes become 45 * 60000000 =
      // 2700000000 microseconds.
      EXPECT_EQ(c.expected.sessionTimeout * kMinute, session->GetIdleTimeout());
      services.pool->UnregisterSession(session->GetKey());
      // The teardown looks only at the fixture's map, so this one is checked here.
      EXPECT_EQ(0u, fresh->GetOpenSessionCount());
   }
}

TEST_F(HttpSessionMapTest, SwitchingPenaltiesOffRestoresTheIdleTimeoutScale)
{
   SetLimit(2);
   Ref<Session> first = CreateLoggedIn("alice");
   Ref<Session> second = CreateLoggedIn("bob");
   // Two sessions out of two is critical, and the pool's idle timeouts shrink to 1.5 percent: 30
   // minutes become 27 seconds.
   EXPECT_EQ(GetCriticalSaturationState(), map->GetSaturation());
   EXPECT_NEAR(0.015, services.pool->GetIdleTimeoutFactor(), 1e-6);

   HttpSessionSettings settings;
   map->GetHttpSessionSettings(settings);
   settings.timeoutPenalties = false;
   std::string before = log.Text();
   map->SetHttpSessionSettings(settings);
   EXPECT_EQ(GetNormalSaturationState(), map->GetSaturation());
   EXPECT_EQ(1.0f, services.pool->GetIdleTimeoutFactor());
   EXPECT_EQ(1u, CountOf(log.Text().substr(before.size()),
                         "Session idle timeout penalties have been disabled."));

   // Logins while penalties are off leave the scale alone.
   Logout(second.Get());
   // Possible only because bob logged out: with two logged-in sessions at a limit of two, this
   // creation would be refused.
   Ref<Session> third = CreateLoggedIn("carol");
   EXPECT_EQ(1.0f, services.pool->GetIdleTimeoutFactor());

   // The same value again says nothing.
   before = log.Text();
   // An unchanged switch must be recognised as such, or each unrelated settings update would write
   // a line.
   map->SetHttpSessionSettings(settings);
   EXPECT_EQ(0u, CountOf(log.Text().substr(before.size()), "penalties have been"));

   settings.timeoutPenalties = true;
   map->SetHttpSessionSettings(settings);
   EXPECT_EQ(1u, CountOf(log.Text().substr(before.size()),
                         "Session idle timeout penalties have been enabled."));
   // Alice and carol fill both slots, so enabling the penalties applies the critical scale at
   // once, without waiting for another login.
   EXPECT_EQ(GetCriticalSaturationState(), map->GetSaturation());
   EXPECT_NEAR(0.015, services.pool->GetIdleTimeoutFactor(), 1e-6);
}

TEST_F(HttpSessionMapTest, LogLinesShowSessionKeysOnlyAsDigestsAndNeverTheCookie)
{
   Ref<RecordingResponse> response = NewResponse();
   Ref<Session> session = Create(response.Get());
   response->SetSession(session);
   Login(session.Get(), "alice");
   std::string first = response->Cookie(kCookieName)->GetValue();
   Login(session.Get(), "alice");
   std::string second = response->Cookie(kCookieName)->GetValue();
   // The three cookie values end in different ways: the first by a new login, the second by this
   // logout, the third by the removal from the pool. None of these paths may log the value.
   Logout(session.Get());
   Login(session.Get(), "alice");
   std::string third = response->Cookie(kCookieName)->GetValue();
   const std::string key = session->GetKey();
   response = nullptr;
   services.pool->UnregisterSession(key);

   std::string text = log.Text();
   const std::string digest = GetSessionLogId(key);
   // The counts are those before the change: none open when the session is created, one when it is
   // removed, out of the default limit of 500.
   for (const char* line : {"Created session %1 (0/500)", "RegisterHttpSession called for %1",
                            "UnregisterHttpSession %1", "Removed session %1 (1/500)"}) {
      std::string expected = line;
      expected.replace(expected.find("%1"), 2, digest);
      EXPECT_NE(std::string::npos, text.find(expected)) << expected;
   }
   EXPECT_EQ(std::string::npos, text.find(key));
   for (const std::string& value : {first, second, third}) {
      EXPECT_EQ(std::string::npos, text.find(value)) << value;
   }
}

TEST_F(HttpSessionMapTest, LinesAreWrittenAtTheirLevels)
{
   // With alice in the only slot, the refuse action below is refused whenever it runs.
   SetLimit(1);
   Ref<Session> loggedIn = CreateLoggedIn("alice");
   auto refuse = [this] {
      Ref<Session> refused;
      EXPECT_FALSE(map->CreateSession(GenerateUuid(), kCookieName, "", nullptr, refused));
   };
   // Flips the switch twice, so one run writes both the disabled and the enabled line and leaves
   // the setting as it was for the next row.
   auto togglePenalties = [this] {
      HttpSessionSettings settings;
      map->GetHttpSessionSettings(settings);
      settings.timeoutPenalties = !settings.timeoutPenalties;
      map->SetHttpSessionSettings(settings);
      settings.timeoutPenalties = !settings.timeoutPenalties;
      map->SetHttpSessionSettings(settings);
   };
   auto outlive = [this] {
      map->RegisterHttpSession("id-gone", "bob", "key-gone", "");
      Ref<HttpSession> found;
      ASSERT_TRUE(Lookup("id-gone", "", &found));
      Ref<Session> out;
      EXPECT_FALSE(found->GetSession(out));
      EXPECT_TRUE(map->UnregisterHttpSession("id-gone", "bob"));
   };
   struct Case {
      const char* line;
      Service::Logger* logger;
      int32_t level;
      std::function<void()> cause;
   };
   const Case cases[] = {
      {"Out of HTTP sessions: Limited to 1", map->GetLogger(), Service::LOG_ERROR, refuse},
      {"All sessions are authenticated", map->GetLogger(), Service::LOG_TRIVIA, refuse},
      {"Session idle timeout penalties have been disabled.", map->GetLogger(), Service::LOG_INFO,
       togglePenalties},
      {"Session idle timeout penalties have been enabled.", map->GetLogger(), Service::LOG_INFO,
       togglePenalties},
      {"Http session outlived its logical session", HttpLogger(), Service::LOG_ERROR, outlive},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      const int32_t saved = c.logger->level;
      // At the line's own level it must appear once, and one level below not at all. This catches
      // a line written at a more severe level than intended as well as one at a less severe level.
      for (int32_t level : {c.level, c.level - 1}) {
         c.logger->level = level;
         std::string before = log.Text();
         c.cause();
         std::string written = log.Text().substr(before.size());
         EXPECT_EQ(level == c.level ? 1u : 0u, CountOf(written, c.line)) << level << ": " << written;
      }
      // Rows share these loggers, so a lowered level would silence the lines expected by later
      // ones.
      c.logger->level = saved;
   }
}

TEST_F(HttpSessionMapTest, AttachResponseNeedsTheMapsOwnRecord)
{
   Ref<Session> plain;
   // Made by the free function and not by the map, so the session carries no record.
   CreateSession(GenerateUuid(), kMinute, plain);
   Ref<RecordingResponse> response = NewResponse();
   // No record: nothing to do.
   HttpSessionObj::AttachResponse(plain.Get(), response.Get());

   std::vector<std::string> journal;
   Ref<SessionObject> foreign(new OvoTest::JournalObject(journal, "foreign"));
   // An object of another type under the record's key is reported by an exception, whereas a
   // missing one is ignored.
   plain->SetSessionObject(HttpSessionObj::OBJECT_KEY, foreign.Get());
   EXPECT_THROW(HttpSessionObj::AttachResponse(plain.Get(), response.Get()),
                TypeMismatchException);
   plain->CloseSession();
}

TEST_F(HttpSessionMapTest, BrokenInvariantsAreFatal)
{
   struct Case {
      const char* name;
      std::function<void()> statement;
   };
   const Case cases[] = {
      {"empty id", [] { NewMap()->RegisterHttpSession("", "alice", "key", ""); }},
      {"empty session key", [] { NewMap()->RegisterHttpSession("id", "alice", "", ""); }},
      {"id registered twice",
       [] {
          Ref<HttpSessionMap> fresh = NewMap();
          fresh->RegisterHttpSession("id", "alice", "key", "");
          // A different user and key do not help: the id alone has to be unique.
          fresh->RegisterHttpSession("id", "bob", "key-2", "");
       }},
      {"unregistering an empty id", [] { NewMap()->UnregisterHttpSession("", "alice"); }},
      {"attaching to no session",
       [] { HttpSessionObj::AttachResponse(nullptr, NewResponse().Get()); }},
      {"logout naming a user",
       [this] {
          Ref<RecordingResponse> holder;
          Record(CreateBusy(holder).Get())->OnAuthChanged(false, "bob");
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The statement runs in a child process, so the parent's map and log are untouched. The
      // pattern is matched against the child's stderr, so the log has to be sent there before the
      // assertion fires.
      EXPECT_DEATH(
         {
            HttpSessionTest::SendLogToStderr();
            c.statement();
         },
         "ASSERT lattix/http/HttpSession.cpp:[0-9]+");
   }
}

TEST_F(HttpSessionMapTest, ParallelClientsLeaveNothingBehind)
{
   // Fewer slots than the 8 threads, so clients compete for room and can be refused while others
   // hold their sessions.
   SetLimit(6);
   constexpr int kThreads = 8;
   constexpr int kRounds = 150;
   std::atomic<int> refused{0};
   std::atomic<int> failures{0};
   auto client = [&](int thread) {
      // Three names for eight threads, so several threads change the same user's count at once;
      // user0, for example, belongs to threads 0, 3 and 6.
      const std::string user = "user" + std::to_string(thread % 3);
      for (int round = 0; round < kRounds; ++round) {
         Ref<RecordingResponse> response = NewResponse();
         Ref<Session> session;
         const std::string token = "tok" + std::to_string(round);
         if (!map->CreateSession(GenerateUuid(), kCookieName, token, response.Get(), session)) {
            ++refused;
            continue;
         }
         // The rounds mix the ways a session can end. Round 4 never logs in, round 5 logs in once
         // and is closed while logged in, round 6 logs in twice and logs out, and round 9 logs in
         // twice and is closed while logged in.
         response->SetSession(session);
         if (round % 4 == 0) {
            continue; // never logs in: goes with its response
         }
         Login(session.Get(), user);
         Ref<Cookie> cookie = response->Cookie(kCookieName);
         Ref<HttpSession> found;
         // The id must be found right after the login, whatever the other threads are doing,
         // because only this thread ends this session.
         if (cookie.IsNull() ||
             !map->LookupHttpSession(cookie->GetValue(), [&token] { return token; }, found)) {
            ++failures;
         }
         if (round % 3 == 0) {
            Login(session.Get(), user);
         }
         if (round % 2 == 0) {
            Logout(session.Get());
         }
         response = nullptr;
         services.pool->UnregisterSession(session->GetKey());
      }
   };
   std::vector<std::thread> threads;
   for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back(client, i);
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(0, failures.load());
   // At least one of the 1200 attempts must have succeeded; if all were refused, the zero counts
   // below would prove nothing.
   EXPECT_LT(refused.load(), kThreads * kRounds);
   EXPECT_EQ(0u, map->GetOpenSessionCount());
   EXPECT_EQ(0u, map->GetRegisteredCount());
   EXPECT_EQ(0, map->GetCounter().GetTotal());
   EXPECT_EQ(GetNormalSaturationState(), map->GetSaturation());
}

// The cookie flags are read once per process: each row runs in a child
// process of its own, started afresh for it.
struct FlagCase {
   const char* name;
   const char* httpOnlyValue; // null: absent
   const char* secureValue;
   bool httpOnly;
   bool secure;
};

// Returns 0 on success, the number of logins with a wrong cookie (at most 2), 10 if a session was
// refused or 11 if no cookie came. The parent sees this as the exit status.
int CheckCookieFlagsInThisProcess(const FlagCase& c)
{
   HttpSessionTest::SessionServicesScope scope;
   // The configuration has to be in place before the first login, because the flags are not read
   // again after it. A null value leaves the entry unset, which is a case of its own.
   if (c.httpOnlyValue != nullptr) {
      scope.SetConfig("lattix/http/httpOnlySessionCookie", c.httpOnlyValue);
   }
   if (c.secureValue != nullptr) {
      scope.SetConfig("lattix/http/secureSessionCookie", c.secureValue);
   }
   Ref<HttpSessionMap> map(new HttpSessionMap);
   int failures = 0;
   for (int login = 0; login < 2; ++login) {
      Ref<RecordingResponse> response = NewResponse();
      Ref<Session> session;
      if (!map->CreateSession(GenerateUuid(), kCookieName, "", response.Get(), session)) {
         return 10;
      }
      response->SetSession(session);
      Login(session.Get(), "alice");
      Ref<Cookie> cookie = response->Cookie(kCookieName);
      if (cookie.IsNull()) {
         return 11;
      }
      // With both flags on, the expected text is the name, the quoted value and then "; Path=/;
      // HttpOnly; Secure", in this order.
      std::string expected = std::string(kCookieName) + "=\"" + cookie->GetValue() + "\"; Path=/" +
                             (c.httpOnly ? "; HttpOnly" : "") + (c.secure ? "; Secure" : "");
      // A login adds at most 1, however many of the three checks fail.
      failures += cookie->IsHttpOnly() != c.httpOnly || cookie->IsSecure() != c.secure ||
                  cookie->ToString() != expected;
      // Changed settings after the first login are not read again.
      scope.SetConfig("lattix/http/httpOnlySessionCookie", c.httpOnly ? "false" : "true");
      scope.SetConfig("lattix/http/secureSessionCookie", c.secure ? "false" : "true");
      response = nullptr;
      scope.pool->UnregisterSession(session->GetKey());
   }
   return failures;
}

// Holds the index of the row a child has to check. Its presence is what tells a child from the
// parent, which would otherwise start children without end.
const char* const kFlagCaseVariable = "OVO_SESSION_COOKIE_FLAG_CASE";

TEST(HttpSessionMapCookieFlags, ConfiguredOnceForTheProcess)
{
   SetStaticInitCompleted();
   // A flag is off only when its value is "false"; an absent value or one that is no boolean
   // leaves it on.
   const FlagCase cases[] = {
      {"absent", nullptr, nullptr, true, true},
      {"both false", "false", "false", false, false},
      {"HttpOnly false", "false", nullptr, false, true},
      {"Secure false", "true", "false", true, false},
      {"not booleans", "maybe", "2", true, true},
   };
   // In the child started for one row: check it and report through the exit status.
   if (const char* row = getenv(kFlagCaseVariable)) {
      ::_exit(CheckCookieFlagsInThisProcess(cases[std::atoi(row)]));
   }
   // The link names the running test binary. One byte is kept back because readlink does not
   // terminate the string.
   char self[4096];
   ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
   // A failed call returns -1, which would place the terminator in front of the buffer.
   ASSERT_GT(length, 0);
   self[length] = '\0';
   for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      SCOPED_TRACE(cases[i].name);
      // The filter selects this same test in the child, and the variable makes it take the child's
      // branch. The child's own output is discarded, so the command's output is just the exit
      // status from echo; a child that hangs is stopped after 60 seconds and then reports a status
      // other than 0.
      std::string status = OvoTest::RunCommand(
         std::string(kFlagCaseVariable) + "=" + std::to_string(i) + " timeout 60 '" + self +
         "' --gtest_filter=HttpSessionMapCookieFlags.ConfiguredOnceForTheProcess >/dev/null 2>&1; "
         "echo $?");
      EXPECT_EQ("0\n", status);
   }
}

} // namespace
