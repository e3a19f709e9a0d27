// The service connection record and the user agent bound to a service's path.
#include "plexo/rpc/client/ServiceConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "lattix/http/ClientRequest.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/Http.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PythonHttpServer.h"

namespace {

using Lattix::Ref;
using Plexo::ServiceConnection;
using Plexo::ServiceUserAgent;
using Plexo::Version;
using Plexo::VersionResult;
using Plexo::VersionState;

static_assert(!std::is_copy_constructible<ServiceConnection>::value, "the record is moved, never copied");
static_assert(std::is_nothrow_move_constructible<ServiceConnection>::value, "the record is moved");

class ServiceConnectionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { BindingTest::StartTypes(); }

   static Version* First() { return BindingTest::VersionNamed("bindtest.version.version1"); }
   static Version* Second() { return BindingTest::VersionNamed("bindtest.version.version2"); }

   // Sets the fields directly, so a test can start in any state, including Taken, without going
   // through the calls that lead there.
   static ServiceConnection RecordIn(VersionState state, Version* version)
   {
      // Null agent and logger are enough, because the tests that use this helper touch only the
      // version and its state.
      ServiceConnection record(nullptr, nullptr, 3);
      record.version = version;
      record.versionState = state;
      return record;
   }
};

// TakeVersion gives the version away in the Selected state and moves the record to Taken. In the
// other three states it returns null and leaves the state alone.
TEST_F(ServiceConnectionTest, OnlyASelectedVersionIsTakenAndOnlyOnce)
{
   struct Case {
      VersionState state;
      bool holdsVersion;
      bool taken;
      VersionState after;
   };
   const Case cases[] = {
      {VersionState::NotNegotiated, false, false, VersionState::NotNegotiated},
      {VersionState::Selected, true, true, VersionState::Taken},
      {VersionState::NoVersion, false, false, VersionState::NoVersion},
      {VersionState::Taken, false, false, VersionState::Taken},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.state));
      ServiceConnection record = RecordIn(c.state, c.holdsVersion ? First() : nullptr);
      Ref<Version> version = record.TakeVersion();
      EXPECT_EQ(c.taken ? First() : nullptr, version.Get());
      EXPECT_EQ(c.after, record.versionState);
      EXPECT_EQ(nullptr, record.version.Get());
      // The second call checks that taking is final: a record that started as Selected is now
      // Taken, returns null and stays as it is.
      EXPECT_EQ(nullptr, record.TakeVersion().Get());
      EXPECT_EQ(c.after, record.versionState);
   }
}

// The function passed to SetVersionFrom is called only while the record is not negotiated. In the
// other states the record keeps what it has, and the function does not run.
TEST_F(ServiceConnectionTest, AVersionIsSetOnlyIntoARecordNotNegotiated)
{
   struct Case {
      const char* name;
      VersionState state;
      VersionResult result;
      bool asked;
      VersionState after;
      Version* version;
   };
   // The first three rows start not negotiated and take over whatever the function returns; a
   // result that is itself not negotiated leaves the record open for another attempt. The last
   // three offer the second version and must ignore it.
   const Case cases[] = {
      {"selected", VersionState::NotNegotiated, VersionResult::MakeSelected(Second()), true, VersionState::Selected,
       Second()},
      {"none offered", VersionState::NotNegotiated, VersionResult::MakeNoVersion(), true, VersionState::NoVersion,
       nullptr},
      {"still unknown", VersionState::NotNegotiated, VersionResult::MakeNotNegotiated(), true,
       VersionState::NotNegotiated, nullptr},
      {"already selected", VersionState::Selected, VersionResult::MakeSelected(Second()), false,
       VersionState::Selected, First()},
      {"negotiated to nothing", VersionState::NoVersion, VersionResult::MakeSelected(Second()), false,
       VersionState::NoVersion, nullptr},
      {"taken", VersionState::Taken, VersionResult::MakeSelected(Second()), false, VersionState::Taken, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Only the Selected state comes with a version. It is the first one while the result offers
      // the second, so finding the first afterwards shows that nothing was replaced.
      ServiceConnection record = RecordIn(c.state, c.state == VersionState::Selected ? First() : nullptr);
      bool asked = false;
      // Noting the call tells a function that was not run from one whose result was dropped. The
      // function gets the record itself and not a copy.
      record.SetVersionFrom([&](ServiceConnection& passed) {
         asked = true;
         EXPECT_EQ(&record, &passed);
         return c.result;
      });
      EXPECT_EQ(c.asked, asked);
      EXPECT_EQ(c.after, record.versionState);
      EXPECT_EQ(c.version, record.version.Get());
   }
}

// Covers the constructor's starting state, then a move: the new record has all five fields, and
// the old one has given up its references.
TEST_F(ServiceConnectionTest, TheRecordHoldsWhatItIsGivenAndMovesWhole)
{
   Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLogger()->CreateChild("serviceTest");
   Ref<ServiceUserAgent> agent(new ServiceUserAgent("/sdk", nullptr));
   ServiceConnection record(agent.Get(), logger.Get(), 7);
   EXPECT_EQ(VersionState::NotNegotiated, record.versionState);
   EXPECT_EQ(nullptr, record.version.Get());
   record.SetVersionFrom([](ServiceConnection&) { return VersionResult::MakeSelected(First()); });
   ServiceConnection moved(std::move(record));
   EXPECT_EQ(agent.Get(), moved.userAgent.Get());
   EXPECT_EQ(logger.Get(), moved.logger.Get());
   EXPECT_EQ(7, moved.namespaceIndex);
   EXPECT_EQ(VersionState::Selected, moved.versionState);
   EXPECT_EQ(First(), moved.version.Get());
   // Reading the old record after the move is intended here: a null agent shows that the reference
   // was handed over and not shared.
   EXPECT_EQ(nullptr, record.userAgent.Get());
   EXPECT_EQ(nullptr, record.version.Get());
}

// A selected result needs a version, and MakeSelected checks that itself. The two results built by
// hand get around the Make functions, so there it is SetVersionFrom that has to refuse them: Taken
// cannot be the outcome of a negotiation, and Selected cannot come without a version.
TEST_F(ServiceConnectionTest, BrokenVersionResultsAreFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   OVO_EXPECT_PANIC(VersionResult::MakeSelected(nullptr), "ASSERT");
   ServiceConnection record(nullptr, nullptr, 0);
   OVO_EXPECT_PANIC(record.SetVersionFrom([](ServiceConnection&) {
      return VersionResult{Ref<Version>(First()), VersionState::Taken};
   }),
                    "ASSERT");
   OVO_EXPECT_PANIC(record.SetVersionFrom([](ServiceConnection&) {
      return VersionResult{Ref<Version>(), VersionState::Selected};
   }),
                    "ASSERT");
}

// Without an inner agent the object can still describe itself, but operations that would be passed
// on panic.
TEST_F(ServiceConnectionTest, AUserAgentWithoutInnerAgentCannotBeUsed)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   Ref<ServiceUserAgent> agent(new ServiceUserAgent("/sdk", nullptr));
   // The formatter's text of a null object.
   EXPECT_EQ("<(null), /sdk>", agent->ToString());
   // The expected text names the source file, so a panic raised deeper down, in another file,
   // would not count.
   OVO_EXPECT_PANIC(agent->GetConnectionSpec(), "ASSERT plexo/rpc/client/ServiceUserAgent.cpp");
   Ref<Lattix::Http::ClientRequest> request;
   // A complete request is used, which leaves the missing inner agent as the cause of the panic.
   Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, "/", request);
   Ref<Lattix::Http::ClientResponse> response;
   OVO_EXPECT_PANIC(agent->SendRequest(request.Get(), response), "ASSERT plexo/rpc/client/ServiceUserAgent.cpp");
}

// Through the service's user agent to a real HTTP server on loopback: every
// operation is the inner agent's.
class ServiceUserAgentTest : public HttpTest::HttpServiceSuite {
protected:
   void SetUp() override
   {
      // The base class is set up before anything HTTP is created, and TearDown mirrors this by
      // calling it last.
      HttpServiceSuite::SetUp();
      Lattix::Http::CreateLayeredConnectionPool(4, 60000000, 4, pool_);
      // The port is asked for only once the server is known to run; otherwise the test stops with
      // the server's own error text.
      ASSERT_TRUE(server_.Started()) << server_.Error();
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", server_.Port(), false, {}, spec);
      Ref<Lattix::Http::CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      inner_ = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool_.Get());
   }

   void TearDown() override
   {
      // Idle connections are closed while the base class's set-up is still in place.
      pool_->CloseIdleConnections(nullptr);
      HttpServiceSuite::TearDown();
   }

   static Ref<Lattix::Http::ClientRequest> Get(const std::string& path)
   {
      Ref<Lattix::Http::ClientRequest> request;
      Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, path, request);
      return request;
   }

   static std::string Body(Lattix::Http::ClientResponse* response)
   {
      std::string body;
      char buffer[512];
      int32_t count;
      // A negative count ends the loop. A count of 0 appends nothing and reading goes on.
      while ((count = response->Read(buffer, sizeof buffer)) >= 0) {
         body.append(buffer, static_cast<size_t>(count));
      }
      // Closed only after the body has been read to its end. The test that counts connections
      // depends on a connection being used again for the next request.
      response->Close();
      return body;
   }

   // googletest builds a new fixture for each test, so each test has its own server and its
   // connection count starts afresh.
   OvoTest::PythonHttpServer server_{OvoTest::PythonHttpServer::Kind::TCP};
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Lattix::Http::UserAgent> inner_;
};

TEST_F(ServiceUserAgentTest, ItsTextIsTheInnerAgentsAndThePath)
{
   Ref<ServiceUserAgent> agent(new ServiceUserAgent("/sdk", inner_.Get()));
   EXPECT_EQ("<" + inner_->ToString() + ", /sdk>", agent->ToString());
   EXPECT_EQ("/sdk", agent->GetPath());
   EXPECT_EQ(inner_.Get(), agent->GetInner());
   // The taking form holds the caller's reference itself.
   int32_t held = inner_->GetRefCount();
   // This adds one reference, giving held + 1. Moving it into the new agent passes that reference
   // on without adding another, so the count stays there and the moved variable is null.
   Ref<Lattix::Http::UserAgent> given = inner_;
   Ref<ServiceUserAgent> taking(new ServiceUserAgent("/other", std::move(given)));
   EXPECT_EQ(nullptr, given.Get());
   EXPECT_EQ(held + 1, inner_->GetRefCount());
   EXPECT_EQ("<" + inner_->ToString() + ", /other>", taking->ToString());
}

TEST_F(ServiceUserAgentTest, OperationsGoToTheInnerAgent)
{
   Ref<ServiceUserAgent> agent(new ServiceUserAgent("/sdk", inner_.Get()));
   // The connection spec is compared by address: the agent must hand out the inner agent's own
   // object, not an equal one.
   EXPECT_EQ(inner_->GetConnectionSpec(), agent->GetConnectionSpec());
   EXPECT_EQ(inner_->GetConnectionPool(), agent->GetConnectionPool());
   EXPECT_EQ(inner_->GetCookieStore(), agent->GetCookieStore());
   EXPECT_EQ(inner_->GetUriPrefix(), agent->GetUriPrefix());
   EXPECT_EQ("127.0.0.1:" + std::to_string(server_.Port()), agent->GetConnectionSpec()->GetHostAndPort());

   // A blocking exchange; the cookie it sets lands in the inner agent's store.
   Ref<Lattix::Http::ClientResponse> response;
   // "%3D" is an escaped "=", so the cookie asked for is session=7. It is looked up by the name
   // "session" below.
   agent->SendRequest(Get("/sdk?body=first&cookie=session%3D7").Get(), response);
   EXPECT_EQ(200, response->GetStatus().code);
   EXPECT_EQ("first", Body(response.Get()));
   Ref<Lattix::Http::Cookie> cookie;
   EXPECT_TRUE(inner_->GetCookieStore()->GetCookie("session", cookie));

   // The binding of the last connection.
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   agent->GetLastBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
   // The cast gives null if there is no binding or one of another kind, so the check after it
   // covers both before the port is read.
   auto* peer = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
   ASSERT_NE(nullptr, peer);
   EXPECT_EQ(server_.Port(), peer->GetPort());

   // Started with a completion, waited for without and with a limit.
   for (int64_t limit : {int64_t(-2), int64_t(5000000)}) {
      SCOPED_TRACE(limit);
      Ref<Lattix::Http::PendingRequestItem> pending;
      // The completion is empty, so the response is fetched solely through the waiting calls
      // below.
      agent->AsyncSendRequest(Get("/sdk?body=second").Get(), Lattix::Http::SendCompletion(), pending);
      ASSERT_NE(nullptr, pending.Get());
      Ref<Lattix::Http::ClientResponse> waited;
      // The value -2 is only this loop's mark for the overload without a limit and is not passed
      // on; 5000000 goes to the overload that takes one.
      if (limit < -1) {
         agent->WaitForResponse(pending.Get(), waited);
      } else {
         agent->WaitForResponse(pending.Get(), limit, waited);
      }
      ASSERT_NE(nullptr, waited.Get());
      EXPECT_EQ("second", Body(waited.Get()));
   }

   // Closing the idle connections closes the inner agent's: the next request opens another.
   agent->CloseIdleConnections();
   agent->SendRequest(Get("/sdk?body=third").Get(), response);
   EXPECT_EQ("third", Body(response.Get()));
   // Four requests over two connections: the blocking one and the two asynchronous ones share the
   // first, which is then closed as idle, and the last request opens the second.
   EXPECT_EQ(2, server_.Counts().accepted);
}

} // namespace
