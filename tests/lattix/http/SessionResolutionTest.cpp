/*
 * Exercises ResolveSession twice over: directly, with fake requests and recording responses, and
 * through a running service whose handler reports the outcome to a separate Python client. In
 * both, request fields and URI go in, and out come a result code, a session and whatever was set
 * on the response. Sessions live in one process-wide map, so each fixture measures counts against
 * a baseline and restores the map's settings. A session that never logs in closes with its
 * response, while a logged-in one stays open until teardown closes it, after which both counts
 * must be back at the baseline.
 */
#include "lattix/http/SessionResolution.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/http/HttpSession.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/SessionImpl.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringUtils.h"
#include "tests/lattix/http/HttpSessionTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

using namespace Lattix;
using namespace Lattix::Http;
using HttpSessionTest::CountOf;
using HttpSessionTest::FakeRequest;
using HttpSessionTest::NewResponse;
using HttpSessionTest::RecordingResponse;
using HttpSessionTest::WaitUntil;
using HttpTest::Transport;

namespace {

// Passed to ResolveSession as an argument, whereas the token name below is not, so that one has to
// match what the resolver looks for by itself. The URI tables and the Set-Cookie pattern spell
// both names out again, and a change here has to be repeated there.
const char* const kCookieName = "quandrel_soap_session";
const char* const kTokenName = "Quandrel-CSRF-Token";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The process map's settings and its open sessions, as the test found them.
class ProcessMapScope {
public:
   // Takes the baseline that Open and Registered subtract, so sessions left by other users of the
   // process-wide map do not count against the running test.
   ProcessMapScope()
   {
      GetHttpSessionMap().GetHttpSessionSettings(saved_);
      openBefore = GetHttpSessionMap().GetOpenSessionCount();
      registeredBefore = GetHttpSessionMap().GetRegisteredCount();
   }
   // Puts back only the settings. Sessions are not closed here: the fixtures do that in TearDown,
   // which runs before this member is destroyed.
   ~ProcessMapScope()
   {
      HttpSessionSettings restored = saved_;
      GetHttpSessionMap().SetHttpSessionSettings(restored);
   }

   // Starts from the saved settings on every call, so nothing but the count limit differs from
   // what the test found. The limit covers the whole map, not just this test: with 3 sessions open
   // before, room for one more means passing 4, which is why callers add openBefore.
   void SetLimit(int64_t limit)
   {
      HttpSessionSettings settings = saved_;
      settings.maxSessionCount = limit;
      GetHttpSessionMap().SetHttpSessionSettings(settings);
   }

   // Both counts are unsigned differences and hold only while sessions older than the scope stay
   // open. With 3 before and 2 now the result would wrap to a huge number instead of -1.
   size_t Open() const { return GetHttpSessionMap().GetOpenSessionCount() - openBefore; }
   size_t Registered() const
   {
      return GetHttpSessionMap().GetRegisteredCount() - registeredBefore;
   }

   size_t openBefore;
   size_t registeredBefore;

private:
   HttpSessionSettings saved_;
};

class SessionResolutionTest : public ::testing::Test {
protected:
   void SetUp() override { SetStaticInitCompleted(); }

   // Logged-in sessions outlive their responses, so they are closed here before the counts are
   // compared. GoogleTest runs this ahead of destroying the members, so the services scope and the
   // map scope still exist at this point.
   void TearDown() override
   {
      services.CloseAllSessions();
      EXPECT_EQ(0u, map.Open());
      EXPECT_EQ(0u, map.Registered());
   }

   // Resolves a request with the fields and URI through a new response.
   int32_t Resolve(const Fields& fields, Ref<Session>& session, Ref<RecordingResponse>& response,
                   const std::string& uri = "/sdk", const std::string& peer = "127.0.0.1")
   {
      Ref<FakeRequest> request(new FakeRequest(uri, fields, peer));
      // The response is handed back because it keeps a session that has not logged in open.
      // Assigning a new one also drops the response the caller passed in, which can close the
      // session that belonged to it.
      response = NewResponse();
      return ResolveSession(request.Get(), kCookieName, response.Get(), session);
   }

   // Members are built in this order and destroyed in reverse: the map's baseline is taken once
   // the session services are in place, and its settings go back before that scope ends.
   HttpSessionTest::StaticInitDone staticInitDone;
   HttpSessionTest::SessionServicesScope services;
   ProcessMapScope map;
   HttpTest::LogWatch log;
};

// The header's presence decides, not its content: an empty header yields an empty token even when
// the query says q1. In the query the name is matched by exact case, the value is percent-decoded
// (x%20y becomes "x y"), the last duplicate wins, and only text after the question mark counts.
TEST_F(SessionResolutionTest, CsrfTokenComesFromTheHeaderElseTheQuery)
{
   struct Case {
      const char* uri;
      Fields fields;
      std::string expected;
   };
   const Case cases[] = {
      {"/sdk", {{kTokenName, "h1"}}, "h1"},
      {"/sdk?Quandrel-CSRF-Token=q1", {{kTokenName, "h1"}}, "h1"},
      {"/sdk?Quandrel-CSRF-Token=q1", {{kTokenName, ""}}, ""},
      {"/sdk?Quandrel-CSRF-Token=q1", {}, "q1"},
      {"/sdk?a=1&Quandrel-CSRF-Token=x%20y&b=2", {}, "x y"},
      {"/sdk?Quandrel-CSRF-Token=first&Quandrel-CSRF-Token=second", {}, "second"},
      {"/sdk?quandrel-csrf-token=q1", {}, ""},
      {"/sdk?", {}, ""},
      {"/sdk", {}, ""},
      {"/sdk/Quandrel-CSRF-Token=q1", {}, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.uri);
      Ref<FakeRequest> request(new FakeRequest(c.uri, c.fields));
      ExtractCsrfToken extract(request.Get(), kTokenName);
      // The copy is called instead of the original, which shows that the extractor still reaches
      // the request after being copied by value.
      ExtractCsrfToken copy = extract;
      EXPECT_EQ(c.expected, copy());
   }
}

TEST_F(SessionResolutionTest, NewSessionRecordsWhatTheRequestSaysOfItsClient)
{
   struct Case {
      const char* name;
      std::string peer;
      Fields fields;
      std::string userAgent;
      std::string clientInfo;
      std::string userBinding;
      const char* token; // null: none stored
      const char* warning;
   };
   // An Authorization header has to split into exactly two words, with the scheme matched in any
   // letter case. Blanks, tabs and the form feed all separate, so " Bearer \t tok-2\f" yields
   // tok-2. Other shapes store no token and log a warning with the first word, except that a lone
   // word, which could be the credential itself, is logged as (hidden). A header of blanks still
   // counts as present and warns with an empty word.
   const Case cases[] = {
      {"nothing said", "127.0.0.1", {}, "", "", "127.0.0.1", nullptr, nullptr},
      {"agent and client cookie",
       "127.0.0.1",
       {{"User-Agent", "probe/1.0"}, {"Cookie", "other=1; quandrel_client=\"abc\""}},
       "probe/1.0",
       "abc",
       "127.0.0.1",
       nullptr,
       nullptr},
      {"forwarded by a local proxy", "127.0.0.1", {{"X-Forwarded-For", "10.1.1.1, 127.0.0.1"}}, "",
       "", "10.1.1.1", nullptr, nullptr},
      {"forwarded by an outside peer", "10.0.0.5", {{"X-Forwarded-For", "10.1.1.1"}}, "", "",
       "10.0.0.5", nullptr, nullptr},
      {"bearer in lower case", "127.0.0.1", {{"Authorization", "bearer x"}}, "", "", "127.0.0.1",
       "x", nullptr},
      {"bearer among blanks", "127.0.0.1", {{"Authorization", " Bearer \t tok-2\f"}}, "", "",
       "127.0.0.1", "tok-2", nullptr},
      {"basic", "10.0.0.5", {{"Authorization", "Basic eTp6"}}, "", "", "10.0.0.5", nullptr,
       "Unknown token type in Authorization header; Basic, from: 10.0.0.5"},
      {"one word", "127.0.0.1", {{"Authorization", "s3cr3t-lone-word"}}, "", "", "127.0.0.1",
       nullptr, "Unrecognized Authorization header; (hidden), from: 127.0.0.1"},
      {"three words", "127.0.0.1", {{"Authorization", "Bearer a b"}}, "", "", "127.0.0.1", nullptr,
       "Unrecognized Authorization header; Bearer, from: 127.0.0.1"},
      {"blank", "127.0.0.1", {{"Authorization", " "}}, "", "", "127.0.0.1", nullptr,
       "Unrecognized Authorization header; , from: 127.0.0.1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The log keeps growing over the cases, so its text beforehand is cut off afterwards.
      // Without that, a warning from an earlier case would be counted in a later one.
      std::string before = log.Text();
      Ref<Session> session;
      Ref<RecordingResponse> response;
      ASSERT_EQ(SESSION_CREATED, Resolve(c.fields, session, response, "/sdk", c.peer));
      std::string written = log.Text().substr(before.size());
      EXPECT_EQ(session.Get(), response->GetSession());
      EXPECT_EQ(c.userAgent, session->GetUserAgent());
      EXPECT_EQ(c.clientInfo, session->GetClientInfo());
      EXPECT_EQ(c.userBinding, session->GetUserBinding());

      Ref<System::BindingInfo> local;
      Ref<System::BindingInfo> remote;
      session->GetBindingInfo(typeid(System::TCPBindingInfo), local, remote);
      ASSERT_FALSE(remote.IsNull());
      // The TCP binding keeps the address of the actual peer, even in the case where the user
      // binding was taken from X-Forwarded-For.
      EXPECT_EQ(c.peer, dynamic_cast<System::TCPBindingInfo*>(remote.Get())->GetAddress());

      Ref<SessionObject> object;
      session->GetSessionObject(TokenSessionObject::OBJECT_KEY, object);
      // Null means that no token object may exist at all, which differs from one holding an empty
      // text. The branch is also needed because comparing a std::string with a null pointer is
      // undefined.
      if (c.token == nullptr) {
         EXPECT_TRUE(object.IsNull());
      } else {
         ASSERT_FALSE(object.IsNull());
         EXPECT_EQ(c.token, dynamic_cast<TokenSessionObject*>(object.Get())->GetToken());
      }
      if (c.warning == nullptr) {
         EXPECT_EQ(std::string::npos, written.find("Authorization header")) << written;
      } else {
         EXPECT_EQ(1u, CountOf(written, c.warning)) << written;
      }
      // Checked in every case, whatever warning is expected: the credential part of a header must
      // not show up in any line written while the session was resolved.
      EXPECT_EQ(std::string::npos, written.find("s3cr3t-lone-word"));
      EXPECT_EQ(std::string::npos, written.find("eTp6"));
      // This drops the last reference the test has to the response. The session reference is still
      // held, so what is observed is the session being closed, not destroyed.
      response = nullptr;
      EXPECT_TRUE(session->IsClosed());
   }
}

TEST_F(SessionResolutionTest, LinesAreWrittenAtTheirLevels)
{
   struct Case {
      Fields fields;
      const char* line;
      int32_t level;
   };
   const Case cases[] = {
      {{}, "ResolveSession called", Service::LOG_TRIVIA},
      {{{"User-Agent", "probe/2"}}, "Session's UserAgent : probe/2", Service::LOG_TRIVIA},
      {{{"Cookie", "quandrel_client=c7"}}, "Session's quandrel_client : c7", Service::LOG_TRIVIA},
      {{}, "Session's UserBinding : 127.0.0.1", Service::LOG_TRIVIA},
      {{{"Authorization", "Basic eTp6"}},
       "Unknown token type in Authorization header; Basic, from: 127.0.0.1",
       Service::LOG_WARNING},
      {{{"Authorization", "a b c"}}, "Unrecognized Authorization header; a, from: 127.0.0.1",
       Service::LOG_WARNING},
   };
   Service::Logger* logger = HttpLogger();
   // The logger is shared by the process, so its level is put back after the loop. The loop uses
   // EXPECT rather than ASSERT, because a fatal failure would return from the test and leave the
   // changed level behind.
   const int32_t saved = logger->level;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      // Each request runs twice, at the line's own level and one below it. A LOG_WARNING line must
      // appear exactly once at LOG_WARNING and not at all at LOG_WARNING - 1, which pins down the
      // level from both sides.
      for (int32_t level : {c.level, c.level - 1}) {
         logger->level = level;
         std::string before = log.Text();
         Ref<Session> session;
         Ref<RecordingResponse> response;
         EXPECT_EQ(SESSION_CREATED, Resolve(c.fields, session, response));
         std::string written = log.Text().substr(before.size());
         EXPECT_EQ(level == c.level ? 1u : 0u, CountOf(written, c.line)) << level << ": " << written;
      }
   }
   logger->level = saved;
}

TEST_F(SessionResolutionTest, TlsBindingsAreAddedOnlyWithBothEnds)
{
   struct Case {
      const char* name;
      bool local;
      bool remote;
      bool added;
   };
   const Case cases[] = {
      {"none", false, false, false},
      {"local only", true, false, false},
      {"remote only", false, true, false},
      {"both", true, true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Built here instead of through Resolve, because the TLS ends have to be set on the request
      // before it is resolved.
      Ref<FakeRequest> request(new FakeRequest("/sdk", {}));
      if (c.local) {
         request->sslLocal = new HttpSessionTest::SslBinding;
      }
      if (c.remote) {
         request->sslRemote = new HttpSessionTest::SslBinding;
      }
      Ref<RecordingResponse> response = NewResponse();
      Ref<Session> session;
      ASSERT_EQ(SESSION_CREATED, ResolveSession(request.Get(), kCookieName, response.Get(), session));
      Ref<System::BindingInfo> local;
      Ref<System::BindingInfo> remote;
      session->GetBindingInfo(typeid(System::SSLBindingInfo), local, remote);
      EXPECT_EQ(c.added, !local.IsNull() && !remote.IsNull());
      // The TCP ends are expected in all four cases: a missing or half-known TLS pair must not
      // cost the session its plain transport binding.
      session->GetBindingInfo(typeid(System::TCPBindingInfo), local, remote);
      EXPECT_FALSE(local.IsNull() || remote.IsNull());
   }
}

TEST_F(SessionResolutionTest, BearerTokenIsBlankedWhenTheSessionCloses)
{
   Ref<Session> session;
   Ref<RecordingResponse> response;
   ASSERT_EQ(SESSION_CREATED, Resolve({{"Authorization", "Bearer abc"}}, session, response));
   Ref<SessionObject> object;
   session->GetSessionObject(TokenSessionObject::OBJECT_KEY, object);
   // The references held here outlive the session's close, so the token can still be read
   // afterwards. Closing overwrites the text inside the object, so anyone who kept a reference
   // sees the placeholder instead of the bearer token.
   Ref<TokenSessionObject> token(dynamic_cast<TokenSessionObject*>(object.Get()));
   ASSERT_FALSE(token.IsNull());
   EXPECT_EQ("abc", token->GetToken());
   response = nullptr; // never logged in: closed with its response
   EXPECT_EQ("<session-closed>", token->GetToken());
}

TEST_F(SessionResolutionTest, SessionCookieFindsTheSessionOnlyWithItsToken)
{
   // A logged-in session created with the token "tok1", one with no token.
   Ref<Session> withToken;
   Ref<RecordingResponse> first;
   // The header says tok1 and the query something else, so the cases below also show that the
   // token stored at creation follows the header, just as the one compared on lookup does.
   ASSERT_EQ(SESSION_CREATED, Resolve({{kTokenName, "tok1"}}, withToken, first,
                                      "/sdk?Quandrel-CSRF-Token=ignored"));
   // Login has to happen while the response is still held. It puts the session cookie on that
   // response, which is read next, and it is what keeps the session open once the response is
   // dropped.
   HttpSessionTest::Login(withToken.Get(), "alice");
   const std::string cookie = first->Cookie(kCookieName)->GetValue();
   Ref<Session> withoutToken;
   Ref<RecordingResponse> second;
   ASSERT_EQ(SESSION_CREATED, Resolve({}, withoutToken, second));
   HttpSessionTest::Login(withoutToken.Get(), "bob");
   const std::string emptyCookie = second->Cookie(kCookieName)->GetValue();
   first = nullptr;
   second = nullptr;

   struct Case {
      const char* name;
      Fields fields;
      const char* uri;
      int32_t expected;
      Session* found;
   };
   // One cookie is sent bare and the other in quotes, so both spellings of the value are covered
   // by the cases that expect SESSION_FOUND.
   const std::string withCookie = std::string(kCookieName) + "=" + cookie;
   const std::string withEmptyCookie = std::string(kCookieName) + "=\"" + emptyCookie + "\"";
   // Three outcomes are told apart. Without a session cookie a session is created, whatever token
   // comes along. With one, the session is found only if the id is known and the tokens are equal.
   // An unknown id or a different token gives a fresh session and SESSION_REPLACED. A missing
   // token equals an empty one, so the tokenless session is found with no header or an empty one,
   // but not with "x".
   const Case cases[] = {
      {"no cookie", {{kTokenName, "tok1"}}, "/sdk", SESSION_CREATED, nullptr},
      {"token in the header", {{"Cookie", withCookie}, {kTokenName, "tok1"}}, "/sdk", SESSION_FOUND,
       withToken.Get()},
      {"token in the query", {{"Cookie", withCookie}}, "/sdk?x=1&Quandrel-CSRF-Token=tok1",
       SESSION_FOUND, withToken.Get()},
      {"the header decides: right", {{"Cookie", withCookie}, {kTokenName, "tok1"}},
       "/sdk?Quandrel-CSRF-Token=other", SESSION_FOUND, withToken.Get()},
      {"the header decides: wrong", {{"Cookie", withCookie}, {kTokenName, "other"}},
       "/sdk?Quandrel-CSRF-Token=tok1", SESSION_REPLACED, nullptr},
      {"another token", {{"Cookie", withCookie}, {kTokenName, "tok2"}}, "/sdk", SESSION_REPLACED,
       nullptr},
      {"token missing", {{"Cookie", withCookie}}, "/sdk", SESSION_REPLACED, nullptr},
      {"unknown id", {{"Cookie", std::string(kCookieName) + "=0123abcd"}, {kTokenName, "tok1"}},
       "/sdk", SESSION_REPLACED, nullptr},
      {"empty on both sides", {{"Cookie", withEmptyCookie}}, "/sdk", SESSION_FOUND,
       withoutToken.Get()},
      {"empty header against an empty token", {{"Cookie", withEmptyCookie}, {kTokenName, ""}},
       "/sdk", SESSION_FOUND, withoutToken.Get()},
      {"a token against an empty one", {{"Cookie", withEmptyCookie}, {kTokenName, "x"}}, "/sdk",
       SESSION_REPLACED, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Session> session = withoutToken; // replaced in every case
      Ref<RecordingResponse> response;
      EXPECT_EQ(c.expected, Resolve(c.fields, session, response, c.uri));
      ASSERT_FALSE(session.IsNull());
      EXPECT_EQ(session.Get(), response->GetSession());
      // A null expectation stands for a fresh session, whose address cannot be known beforehand.
      // It is enough that it is neither of the two logged-in ones, so a wrong token never hands
      // out an existing session.
      if (c.found != nullptr) {
         EXPECT_EQ(c.found, session.Get());
      } else {
         EXPECT_NE(withToken.Get(), session.Get());
         EXPECT_NE(withoutToken.Get(), session.Get());
      }
   }
   // Sessions created or replaced in the loop did not log in and went with their responses, so
   // just the two logged-in ones are still registered.
   EXPECT_EQ(2u, map.Registered());
}

TEST_F(SessionResolutionTest, ReloginThroughALaterRequestSendsANewCookie)
{
   Ref<Session> session;
   Ref<RecordingResponse> response;
   ASSERT_EQ(SESSION_CREATED, Resolve({{kTokenName, "t"}}, session, response));
   HttpSessionTest::Login(session.Get(), "alice");
   const std::string old = response->Cookie(kCookieName)->GetValue();
   response = nullptr;

   Ref<Session> found;
   // Built once from the first cookie and used again after the second login, so the same request
   // that finds the session now must fail to find it later.
   const Fields oldFields = {{"Cookie", std::string(kCookieName) + "=" + old}, {kTokenName, "t"}};
   ASSERT_EQ(SESSION_FOUND, Resolve(oldFields, found, response));
   ASSERT_EQ(session.Get(), found.Get());
   // The second login goes through the session found by the later request, so the renewed cookie
   // has to appear on that request's response and not on the first one, which is already gone.
   HttpSessionTest::Login(found.Get(), "alice");
   ASSERT_FALSE(response->Cookie(kCookieName).IsNull());
   const std::string renewed = response->Cookie(kCookieName)->GetValue();
   EXPECT_NE(old, renewed);
   response = nullptr;

   Ref<Session> again;
   EXPECT_EQ(SESSION_REPLACED, Resolve(oldFields, again, response));
   EXPECT_NE(session.Get(), again.Get());
   // The new cookie leads back to the very same session object: a re-login changes the id under
   // which the session is known, not the session.
   EXPECT_EQ(SESSION_FOUND,
             Resolve({{"Cookie", std::string(kCookieName) + "=" + renewed}, {kTokenName, "t"}}, again,
                     response));
   EXPECT_EQ(session.Get(), again.Get());
}

TEST_F(SessionResolutionTest, OutOfSessionsLeavesTheResponseWithoutOne)
{
   // Leaves room for exactly one session beyond those already open, and the next request takes it.
   map.SetLimit(static_cast<int64_t>(map.openBefore) + 1);
   Ref<Session> held;
   Ref<RecordingResponse> holder;
   // The holder must stay alive until the second attempt. If it were dropped, the session, not
   // logged in, would close with it and free the only place.
   ASSERT_EQ(SESSION_CREATED, Resolve({}, held, holder));

   // Starts out non-null so that the check below proves that a refusal clears the output instead
   // of leaving the caller with an older session.
   Ref<Session> session = held;
   Ref<RecordingResponse> response;
   EXPECT_EQ(SESSION_NOT_CREATED, Resolve({}, session, response));
   EXPECT_TRUE(session.IsNull());
   EXPECT_EQ(nullptr, response->GetSession());
   // Even on refusal the response is told about its session exactly once, and is left with none.
   EXPECT_EQ(1, response->setSessionCalls);
   EXPECT_NE(std::string::npos, log.Text().find("Out of HTTP sessions: Limited to "));
}

TEST_F(SessionResolutionTest, ForeignRecordUnderTheSessionsKeyIsATypeMismatch)
{
   Ref<Session> logical;
   CreateSession(GenerateUuid(), 60000000, logical);
   // Paired with EndUse at the end of the test.
   logical->BeginUse(); // registers it in the pool
   std::vector<std::string> journal;
   Ref<SessionObject> foreign(new OvoTest::JournalObject(journal, "foreign"));
   // Places an object of another type under the key where the resolver expects its own HTTP
   // record.
   logical->SetSessionObject(HttpSessionObj::OBJECT_KEY, foreign.Get());
   // Maps the id to the pooled session with an empty token. The request below sends no token, so
   // the comparison passes and the lookup gets as far as the foreign record, whose type then
   // raises the exception.
   GetHttpSessionMap().RegisterHttpSession("foreign-id", "alice", logical->GetKey(), "");

   Ref<Session> session;
   Ref<RecordingResponse> response;
   EXPECT_THROW(Resolve({{"Cookie", std::string(kCookieName) + "=foreign-id"}}, session, response),
                TypeMismatchException);
   // Registered by hand, so it has to be removed by hand: TearDown expects no registrations beyond
   // the baseline.
   EXPECT_TRUE(GetHttpSessionMap().UnregisterHttpSession("foreign-id", "alice"));
   logical->EndUse();
}

// Through a running service and an independent client: a handler that
// resolves the session of every request, logs in when asked, and answers
// with the result and what the session recorded.
class SessionResolutionServiceTest : public HttpTest::HttpServiceSuite {
protected:
   struct PyAnswer {
      // Stays 0 when the client prints no STATUS line, for example because it could not connect,
      // so a check for 200 fails and shows the raw output kept below.
      int status = 0;
      std::vector<std::pair<std::string, std::string>> fields;
      std::string body;
      std::string output;

      std::vector<std::string> All(const std::string& name) const
      {
         // Collects every occurrence, because the tests check how many Set-Cookie fields were sent
         // and not just that one exists. Names are compared without case, as HTTP field names
         // require.
         std::vector<std::string> values;
         for (const auto& field : fields) {
            if (CompareNoCase(field.first, name) == 0) {
               values.push_back(field.second);
            }
         }
         return values;
      }
      // "key=value" lines of the body.
      std::string Item(const std::string& key) const
      {
         std::istringstream lines(body);
         std::string line;
         while (std::getline(lines, line)) {
            // The equals sign is part of the comparison, so a key does not match a longer one that
            // begins with it. For "tcp" the first four characters of "tcp=pair" are compared and
            // "pair" is returned.
            if (line.compare(0, key.size() + 1, key + "=") == 0) {
               return line.substr(key.size() + 1);
            }
         }
         // Marks a missing key, so that it cannot be mistaken for a value that is present but
         // empty, such as the agent of a request without a User-Agent.
         return "?";
      }
   };

   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      script_ = scriptDirectory_.Write("client.py", kClientScript);
   }

   void TearDown() override
   {
      // The base suite is torn down before the sessions are closed and counted, since a request
      // still being served could change the counts.
      HttpServiceSuite::TearDown();
      services.CloseAllSessions();
      EXPECT_EQ(0u, map.Open());
      EXPECT_EQ(0u, map.Registered());
   }

   void StartSessionService(Transport transport)
   {
      Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
      handler->onGet = [](Request* request, Response* response) { Serve(request, response); };
      StartService(transport, {{"/sdk", handler}}, &CreateHttpSvc, GetDefaultSecurityHeaders());
      // Remembered for Get, which picks the address and the kind of connection from it. A test has
      // to start the service before it sends a request.
      transport_ = transport;
   }

   static std::string Describe(Session* session, const std::type_info& kind)
   {
      Ref<System::BindingInfo> local;
      Ref<System::BindingInfo> remote;
      session->GetBindingInfo(kind, local, remote);
      // Reports a pair only when both ends are known, so a binding with a single end reads as
      // "none".
      return local.IsNull() || remote.IsNull() ? "none" : "pair";
   }

   static void Serve(Request* request, Response* response)
   {
      Ref<Session> session;
      int32_t result = ResolveSession(request, kCookieName, response, session);
      // No session exists in this case, so the handler has to answer before anything below uses
      // the pointer.
      if (result == SESSION_NOT_CREATED) {
         response->SendStatus(GetHttpStatus(503));
         return;
      }
      std::string user;
      if (request->GetHeader("X-Test-Login", user)) {
         // Logging in comes before the body is written, because it adds the Set-Cookie field and
         // fields have to precede the body.
         HttpSessionTest::Login(session.Get(), user);
      }
      Ref<SessionObject> token;
      session->GetSessionObject(TokenSessionObject::OBJECT_KEY, token);
      // The result goes out as a number, which the tests compare as text: "0" for a session found,
      // "1" for one created and "2" for one replaced. A session without a token object is reported
      // as "-", so it differs from one holding an empty token.
      std::string body = "result=" + std::to_string(result) + "\n" +
                         "agent=" + session->GetUserAgent() + "\n" +
                         "client=" + session->GetClientInfo() + "\n" +
                         "binding=" + session->GetUserBinding() + "\n" +
                         "tcp=" + Describe(session.Get(), typeid(System::TCPBindingInfo)) + "\n" +
                         "pipe=" + Describe(session.Get(), typeid(System::NamedPipeBindingInfo)) +
                         "\n" + "tls=" + Describe(session.Get(), typeid(System::SSLBindingInfo)) +
                         "\n" + "token=" +
                         (token ? dynamic_cast<TokenSessionObject*>(token.Get())->GetToken() : "-") +
                         "\n";
      response->SetContentType("text/plain", "");
      response->Write(body.data(), static_cast<int32_t>(body.size()));
      response->Complete();
   }

   // One GET through Python's http.client on a connection of its own.
   PyAnswer Get(const std::string& target, const Fields& fields = {})
   {
      std::string where = transport_ == Transport::UNIX ? unixPath : std::to_string(servicePort);
      // The script reads its arguments by position, so a dash fills the place of the CA file where
      // none is used.
      std::string cafile = transport_ == Transport::TLS ? files.Pem("ca") : "-";
      const char* kind = transport_ == Transport::UNIX ? "unix"
                         : transport_ == Transport::TLS ? "tls"
                                                        : "tcp";
      // Target and fields travel as hex, so quotes, blanks and semicolons in them need no shell
      // quoting: "/sdk" becomes 2f73646b.
      std::string command = "/usr/bin/python3 " + script_ + " " + kind + " " + where + " " +
                            cafile + " GET " + Hex(target);
      for (const auto& field : fields) {
         command += " " + Hex(field.first) + " " + Hex(field.second);
      }
      PyAnswer answer;
      // The time limit ends a client that hangs, and stderr is merged in so that a Python
      // traceback ends up in the failure message.
      answer.output = OvoTest::RunCommand("timeout 30 " + command + " 2>&1");
      std::istringstream lines(answer.output);
      std::string word;
      // Reads word by word and skips words it does not know. This works because the values are hex
      // and contain no blanks, and because the script prints a dash for an empty one, so each
      // keyword is followed by a word to read.
      while (lines >> word) {
         if (word == "STATUS") {
            lines >> answer.status;
         } else if (word == "FIELD") {
            std::string name;
            std::string value;
            lines >> name >> value;
            answer.fields.emplace_back(Unhex(name), Unhex(value));
         } else if (word == "BODY") {
            std::string body;
            lines >> body;
            answer.body = Unhex(body);
         }
      }
      return answer;
   }

   // The open sessions the service's responses still hold go with them.
   bool WaitForOpenSessions(size_t count)
   {
      // Polls because the client may have its answer before the service lets go of the response,
      // and until then a session that did not log in remains open.
      return WaitUntil([this, count] { return map.Open() == count; });
   }

   static std::string Hex(const std::string& text)
   {
      // An empty text still needs a word on the command line.
      return text.empty() ? "-" : HexEncode(std::vector<uint8_t>(text.begin(), text.end()));
   }
   static std::string Unhex(const std::string& hex)
   {
      std::string text;
      // Turns two digits at a time into one byte, so "2f73" gives "/s". A dash gives an empty
      // text, a leftover single digit is ignored, and text that is not hex makes std::stoi throw.
      for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
         text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      return text;
   }

   HttpSessionTest::StaticInitDone staticInitDone;
   HttpSessionTest::SessionServicesScope services;
   ProcessMapScope map;
   HttpTest::LogWatch log;

private:
   // Uses the low-level putrequest and putheader calls, which add no User-Agent, so the case that
   // says nothing really sends none. Latin-1 maps each byte to one character, which carries any
   // byte through unchanged. For TLS it connects to localhost by name, because the default context
   // checks the certificate against the host name.
   static constexpr const char* kClientScript = R"PY(import http.client, socket, ssl, sys

def unhex(word):
    return '' if word == '-' else bytes.fromhex(word).decode('latin-1')

def hexed(text):
    return text.encode('latin-1').hex() or '-'

kind, where, cafile, method, target = sys.argv[1:6]
pairs = sys.argv[6:]

class UnixConnection(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(where)

if kind == 'unix':
    connection = UnixConnection('localhost', timeout=20)
elif kind == 'tls':
    context = ssl.create_default_context(cafile=cafile)
    connection = http.client.HTTPSConnection('localhost', int(where), context=context, timeout=20)
else:
    connection = http.client.HTTPConnection('127.0.0.1', int(where), timeout=20)
connection.putrequest(method, unhex(target), skip_accept_encoding=True)
for i in range(0, len(pairs), 2):
    connection.putheader(unhex(pairs[i]), unhex(pairs[i + 1]))
connection.endheaders()
response = connection.getresponse()
body = response.read()
print('STATUS', response.status)
for name, value in response.getheaders():
    print('FIELD', hexed(name), hexed(value))
print('BODY', body.hex() or '-')
connection.close()
)PY";

   OvoTest::TempDir scriptDirectory_;
   std::string script_;
   Transport transport_ = Transport::TCP;
};

TEST_F(SessionResolutionServiceTest, CookieAndTokenFindTheSessionOverHttp)
{
   StartSessionService(Transport::TCP);
   PyAnswer login = Get("/sdk", {{kTokenName, "tok1"}, {"X-Test-Login", "alice"}});
   ASSERT_EQ(200, login.status) << login.output;
   EXPECT_EQ("1", login.Item("result"));
   std::vector<std::string> setCookies = login.All("Set-Cookie");
   ASSERT_EQ(1u, setCookies.size()) << login.output;
   std::smatch match;
   // regex_match has to cover the whole value, so any extra or missing attribute fails, and so
   // would an id that is not exactly 40 lower-case hex digits.
   const std::regex cookieLine("quandrel_soap_session=\"([0-9a-f]{40})\"; Path=/; HttpOnly; Secure; ");
   ASSERT_TRUE(std::regex_match(setCookies[0], match, cookieLine)) << "[" << setCookies[0] << "]";
   const std::string cookie = std::string(kCookieName) + "=\"" + match[1].str() + "\"";

   struct Case {
      const char* name;
      std::string target;
      Fields fields;
      const char* result;
   };
   const Case cases[] = {
      {"no cookie", "/sdk", {}, "1"},
      {"token in the header", "/sdk", {{"Cookie", cookie}, {kTokenName, "tok1"}}, "0"},
      {"token in the query only", "/sdk?Quandrel-CSRF-Token=tok1", {{"Cookie", cookie}}, "0"},
      {"both: the header decides", "/sdk?Quandrel-CSRF-Token=tok1",
       {{"Cookie", cookie}, {kTokenName, "nope"}}, "2"},
      {"another token", "/sdk", {{"Cookie", cookie}, {kTokenName, "tok2"}}, "2"},
      {"unknown id", "/sdk", {{"Cookie", std::string(kCookieName) + "=\"abc\""}}, "2"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PyAnswer answer = Get(c.target, c.fields);
      EXPECT_EQ(200, answer.status) << answer.output;
      EXPECT_EQ(c.result, answer.Item("result")) << answer.output;
      // None of these requests logs in, and the cookie is sent only on login, so neither a found
      // nor a replaced session may produce a Set-Cookie here.
      EXPECT_TRUE(answer.All("Set-Cookie").empty()) << answer.output;
   }

   // Empty tokens on both sides.
   PyAnswer tokenless = Get("/sdk", {{"X-Test-Login", "bob"}});
   ASSERT_EQ(1u, tokenless.All("Set-Cookie").size()) << tokenless.output;
   // Copied into a named string because std::smatch points into the text it matched, which must
   // therefore outlive the match. The re-login below does the same.
   const std::string tokenlessLine = tokenless.All("Set-Cookie")[0];
   ASSERT_TRUE(std::regex_match(tokenlessLine, match, cookieLine));
   const std::string tokenlessCookie = std::string(kCookieName) + "=\"" + match[1].str() + "\"";
   EXPECT_EQ("0", Get("/sdk", {{"Cookie", tokenlessCookie}}).Item("result"));

   // A re-login sends a new value; the old one no longer finds the session.
   PyAnswer relogin = Get("/sdk", {{"Cookie", cookie}, {kTokenName, "tok1"}, {"X-Test-Login", "alice"}});
   EXPECT_EQ("0", relogin.Item("result"));
   ASSERT_EQ(1u, relogin.All("Set-Cookie").size()) << relogin.output;
   const std::string reloginLine = relogin.All("Set-Cookie")[0];
   ASSERT_TRUE(std::regex_match(reloginLine, match, cookieLine));
   const std::string renewed = std::string(kCookieName) + "=\"" + match[1].str() + "\"";
   EXPECT_NE(cookie, renewed);
   EXPECT_EQ("2", Get("/sdk", {{"Cookie", cookie}, {kTokenName, "tok1"}}).Item("result"));
   EXPECT_EQ("0", Get("/sdk", {{"Cookie", renewed}, {kTokenName, "tok1"}}).Item("result"));
   // One registration each for alice and bob: the re-login swapped alice's old id for the new one
   // instead of adding a second.
   EXPECT_EQ(2u, map.Registered());
}

TEST_F(SessionResolutionServiceTest, NewSessionsRecordTheClient)
{
   StartSessionService(Transport::TCP);
   struct Case {
      const char* name;
      Fields fields;
      std::vector<std::pair<const char*, const char*>> items;
      const char* warning;
   };
   const Case cases[] = {
      {"agent and client cookie",
       {{"User-Agent", "probe/1.0"}, {"Cookie", "quandrel_client=abc; other=1"}},
       {{"agent", "probe/1.0"}, {"client", "abc"}, {"binding", "127.0.0.1"}, {"token", "-"}},
       nullptr},
      {"nothing said", {}, {{"agent", ""}, {"client", ""}, {"tcp", "pair"}, {"tls", "none"}}, nullptr},
      {"forwarded", {{"X-Forwarded-For", "10.1.1.1, 127.0.0.1"}}, {{"binding", "10.1.1.1"}}, nullptr},
      {"forwarded loopback only", {{"X-Forwarded-For", "127.0.0.2 ::1"}}, {{"binding", "127.0.0.2"}},
       nullptr},
      {"bearer", {{"Authorization", "bearer x"}}, {{"token", "x"}}, nullptr},
      {"basic", {{"Authorization", "Basic eTp6"}}, {{"token", "-"}},
       "Unknown token type in Authorization header; Basic, from: 127.0.0.1"},
      {"one word", {{"Authorization", "s3cr3t-lone-word"}}, {{"token", "-"}},
       "Unrecognized Authorization header; (hidden), from: 127.0.0.1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string before = log.Text();
      PyAnswer answer = Get("/sdk", c.fields);
      ASSERT_EQ(200, answer.status) << answer.output;
      EXPECT_EQ("1", answer.Item("result"));
      for (const auto& item : c.items) {
         EXPECT_EQ(item.second, answer.Item(item.first)) << item.first;
      }
      std::string written = log.Text().substr(before.size());
      if (c.warning != nullptr) {
         EXPECT_EQ(1u, CountOf(written, c.warning)) << written;
      }
      EXPECT_EQ(std::string::npos, written.find("s3cr3t-lone-word"));
   }
}

TEST_F(SessionResolutionServiceTest, BindingsFollowTheTransport)
{
   struct Case {
      Transport transport;
      const char* tcp;
      const char* pipe;
      const char* tls;
   };
   const Case cases[] = {
      {Transport::TCP, "pair", "none", "none"},
      {Transport::UNIX, "none", "pair", "none"},
      // A client without a certificate leaves the TLS peer binding empty.
      {Transport::TLS, "pair", "none", "none"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(HttpTest::TransportName(c.transport));
      StartSessionService(c.transport);
      // The same forwarded address is sent over each transport, so the binding must come out alike
      // while the recorded ends differ.
      PyAnswer answer = Get("/sdk", {{"X-Forwarded-For", "10.9.8.7"}});
      ASSERT_EQ(200, answer.status) << answer.output;
      EXPECT_EQ("1", answer.Item("result"));
      EXPECT_EQ(c.tcp, answer.Item("tcp"));
      EXPECT_EQ(c.pipe, answer.Item("pipe"));
      EXPECT_EQ(c.tls, answer.Item("tls"));
      // Both a loopback and a local-socket peer are trusted to forward.
      EXPECT_EQ("10.9.8.7", answer.Item("binding"));
   }
}

TEST_F(SessionResolutionServiceTest, AtTheLimitIdleSessionsMakeRoomAndOthersGet503)
{
   StartSessionService(Transport::TCP);
   // Leaves two places. Alice keeps one for the whole test, and the second passes from the idle
   // session to the third request and then to bob.
   map.SetLimit(static_cast<int64_t>(map.openBefore) + 2);
   PyAnswer alice = Get("/sdk", {{"X-Test-Login", "alice"}});
   ASSERT_EQ("1", alice.Item("result")) << alice.output;
   ASSERT_TRUE(WaitForOpenSessions(1));

   // Created without a response: idle and never logged in.
   Ref<Session> idle;
   // The reference keeps the object alive after the map closes it, so the test can ask it whether
   // it was closed.
   ASSERT_TRUE(GetHttpSessionMap().CreateSession(GenerateUuid(), kCookieName, "", nullptr, idle));
   ASSERT_EQ(2u, map.Open());
   PyAnswer third = Get("/sdk");
   EXPECT_EQ(200, third.status) << third.output;
   EXPECT_EQ("1", third.Item("result"));
   EXPECT_TRUE(idle->IsClosed());
   // The third session did not log in and goes with its response. Waiting for that frees the
   // second place, so bob's login does not meet a full map.
   ASSERT_TRUE(WaitForOpenSessions(1));

   PyAnswer bob = Get("/sdk", {{"X-Test-Login", "bob"}});
   ASSERT_EQ("1", bob.Item("result")) << bob.output;
   ASSERT_TRUE(WaitForOpenSessions(2));
   std::string before = log.Text();
   // Both places now belong to logged-in sessions, and neither gives way to a newcomer, unlike the
   // idle one before. The request is refused, the log names the map-wide limit (openBefore + 2),
   // and the number of open sessions stays as it was.
   PyAnswer refused = Get("/sdk");
   EXPECT_EQ(503, refused.status) << refused.output;
   EXPECT_EQ(1u, CountOf(log.Text().substr(before.size()),
                         "Out of HTTP sessions: Limited to " + std::to_string(map.openBefore + 2)));
   EXPECT_EQ(2u, map.Open());
}

} // namespace
