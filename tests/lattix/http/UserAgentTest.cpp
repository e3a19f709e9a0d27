#include <gtest/gtest.h>

#include "lattix/http/Cookie.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/UserAgent.h"
#include "lattix/system/AnonPipeBindingInfo.h"
#include "lattix/system/BindingInfo.h"
#include "tests/lattix/http/UserAgentTestSupport.h"
#include "tests/support/PanicToStandardError.h"

using namespace UserAgentTest;
using Lattix::Ref;
using Lattix::Http::METHOD_GET;

namespace {

const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class UserAgentFixture : public UserAgentSuite {
protected:
   // The request as the server read it, sent through an agent for spec.
   std::string SentFor(ConnectionSpec* spec, CookieStore* store,
                       const std::function<void(ClientRequest*)>& prepare = nullptr)
   {
      RawServer server({Answer(kOk)});
      Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
      Ref<UserAgent> agent = CreateUserAgentWithPool(spec, store, pool.Get());
      Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/x");
      if (prepare) {
         prepare(request.Get());
      }
      Ref<ClientResponse> response;
      agent->SendRequest(request.Get(), response);
      EXPECT_EQ("ok", ReadBody(response.Get()));
      std::vector<std::string> requests = server.Requests();
      return requests.empty() ? std::string() : requests[0];
   }

   Ref<CookieStore> Store(const std::string& text)
   {
      Ref<CookieStore> store;
      CreateCookieStore(text, store);
      return store;
   }
};

// "Name: value" of the field whose name matches in any case, written with
// the given name's case; "" when absent.
std::string HeaderLine(const std::string& request, const std::string& name)
{
   std::string lower = request;
   std::string key = "\r\n" + name + ": ";
   for (char& c : lower) {
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
   }
   for (char& c : key) {
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
   }
   size_t at = lower.find(key);
   if (at == std::string::npos) {
      return std::string();
   }
   size_t end = request.find("\r\n", at + 2);
   return name + ": " + request.substr(at + key.size(), end - at - key.size());
}

TEST_F(UserAgentFixture, HostHeader)
{
   Ref<ConnectionSpec> pipe;
   CreateNamedPipeConnectionSpec("/tmp/nowhere.sock", false, pipe);
   Ref<ConnectionSpec> named(
      new TCPConnectionSpecImpl("backend.invalid", 443, "front.example:8443", false, TCPConnectionSpec::SocketSetup()));
   struct Case {
      const char* name;
      Ref<ConnectionSpec> spec;
      const char* host;
   };
   const std::vector<Case> cases = {
      {"TCP host and port", TcpSpec("h", 443), "Host: h:443"},
      {"named pipe", pipe, "Host: localhost"},
      {"explicit Host text", named, "Host: front.example:8443"},
      {"IPv6", TcpSpec("::1", 80), "Host: [::1]:80"},
      {"IPv6 already bracketed", TcpSpec("[::1]", 80), "Host: [::1]:80"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      std::string sent = SentFor(test.spec.Get(), Store("").Get(), [](ClientRequest* request) {
         request->SetHeader("host", "caller.example");
      });
      EXPECT_EQ(test.host, HeaderLine(sent, "Host")) << sent;
      EXPECT_EQ(std::string::npos, sent.find("caller.example")) << sent;
      EXPECT_EQ(std::string::npos, sent.find("Cookie")) << sent;
   }
}

TEST_F(UserAgentFixture, CookieHeader)
{
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 80);
   auto callerCookie = [](ClientRequest* request) { request->SetHeader("Cookie", "mine=1"); };
   // An empty store leaves the caller's Cookie alone.
   EXPECT_EQ("Cookie: mine=1", HeaderLine(SentFor(spec.Get(), Store("").Get(), callerCookie), "Cookie"));
   // A store with cookies replaces it with one header for all of them.
   Ref<CookieStore> store = Store("a=1; b=2");
   std::string expected = "Cookie: " + store->GetCookieHeader();
   std::string sent = SentFor(spec.Get(), store.Get(), callerCookie);
   EXPECT_EQ(expected, HeaderLine(sent, "Cookie"));
   EXPECT_EQ(std::string::npos, sent.find("mine=1"));
   EXPECT_NE(std::string::npos, expected.find("a="));
   EXPECT_NE(std::string::npos, expected.find("b="));
}

TEST_F(UserAgentFixture, LastBindingBeforeAndAfterARequest)
{
   RawServer server({Answer(kOk)});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   EXPECT_EQ(spec->ToString(), agent->ToString());
   agent->GetLastBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
   EXPECT_TRUE(local.IsNull());
   EXPECT_TRUE(remote.IsNull());

   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/x");
   Ref<ClientResponse> response;
   agent->SendRequest(request.Get(), response);
   agent->GetLastBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
   ASSERT_FALSE(local.IsNull());
   ASSERT_FALSE(remote.IsNull());
   auto* peer = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
   ASSERT_NE(nullptr, peer);
   EXPECT_EQ("127.0.0.1", peer->GetAddress());
   EXPECT_EQ(server.Port(), peer->GetPort());
   EXPECT_EQ("<last binding: <" + local->ToString() + ", " + remote->ToString() + ">>", agent->ToString());
   // A TCP connection has no pipe or TLS pair; a request already emptied the outs.
   agent->GetLastBindingInfo(typeid(Lattix::System::NamedPipeBindingInfo), local, remote);
   EXPECT_TRUE(local.IsNull());
   EXPECT_TRUE(remote.IsNull());
   agent->GetLastBindingInfo(typeid(Lattix::System::SSLBindingInfo), local, remote);
   EXPECT_TRUE(local.IsNull());
   EXPECT_EQ("ok", ReadBody(response.Get()));
}

TEST_F(UserAgentFixture, ForeignItemIsAnInvalidArgument)
{
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<TestPending> foreign(new TestPending());
   Ref<ClientResponse> response;
   for (int64_t timeout : {int64_t(-1), int64_t(0), int64_t(1000)}) {
      try {
         agent->WaitForResponse(foreign.Get(), timeout, response);
         ADD_FAILURE() << "accepted";
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_STREQ("Invalid argument", error.what());
      }
   }
}

TEST_F(UserAgentFixture, WaitBoundsAndItemText)
{
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/wait");
   Ref<PendingRequestItem> item;
   agent->AsyncSendRequest(request.Get(), SendCompletion(), item);
   EXPECT_EQ("</wait, " + spec->ToString() + ">", item->ToString());
   Ref<ClientResponse> response;
   try {
      agent->WaitForResponse(item.Get(), -2, response);
      ADD_FAILURE() << "accepted";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_STREQ("Invalid argument", error.what());
   }
   // A bad bound leaves the request as it was.
   EXPECT_FALSE(pool->LastPending()->canceled);
   EXPECT_THROW(agent->WaitForResponse(item.Get(), 0, response), Lattix::TimeoutException);
   EXPECT_TRUE(pool->LastPending()->canceled);
}

TEST_F(UserAgentFixture, UnsupportedBindingKindIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         agent->GetLastBindingInfo(typeid(Lattix::System::AnonPipeBindingInfo), local, remote);
      },
      "NOT_IMPLEMENTED lattix/http/UserAgent.cpp:");
}

TEST_F(UserAgentFixture, AccessorsAndDefaultPool)
{
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Ref<UserAgent> agent = CreateUserAgent(spec.Get());
   ASSERT_NE(nullptr, agent->GetConnectionPool());
   EXPECT_EQ(agent->GetConnectionPool(), CreateUserAgent(spec.Get())->GetConnectionPool());
   EXPECT_EQ(spec.Get(), agent->GetConnectionSpec());
   ASSERT_NE(nullptr, agent->GetCookieStore());
   EXPECT_EQ("", agent->GetCookieStore()->GetCookieHeader());
   EXPECT_EQ(nullptr, agent->GetUriPrefix());
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
   EXPECT_EQ(pool.Get(), Agent(spec.Get(), pool.Get())->GetConnectionPool());
}

// The process-wide client read time-out, fixed by the first agent made after
// a reset (the process's first one in production).
class UserAgentReadTimeout : public UserAgentSuite {
protected:
   // Later agents of the process read the configuration afresh.
   void TearDown() override
   {
      ResetClientReadTimeoutForTests();
      UserAgentSuite::TearDown();
   }

   int64_t FirstAgentGives(HttpTest::ScopedConfig& config)
   {
      (void)config;
      ResetClientReadTimeoutForTests();
      Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
      Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
      Agent(spec.Get(), pool.Get());
      return GetClientReadTimeout();
   }
};

const char* const kKey = "lattix/http/defaultClientReadTimeoutSeconds";

TEST_F(UserAgentReadTimeout, Absent)
{
   HttpTest::ScopedConfig config;
   EXPECT_EQ(300000000, FirstAgentGives(config));
}

TEST_F(UserAgentReadTimeout, ZeroOrLessIsNone)
{
   for (const char* value : {"0", "-5"}) {
      HttpTest::ScopedConfig config;
      config.Set(kKey, value);
      EXPECT_EQ(-1, FirstAgentGives(config)) << value;
   }
}

TEST_F(UserAgentReadTimeout, SecondsBecomeMicroseconds)
{
   const std::pair<const char*, int64_t> cases[] = {{"30", 30000000}, {"1", 1000000},
                                                    {"2147483647", 2147483647000000}};
   for (const auto& test : cases) {
      HttpTest::ScopedConfig config;
      config.Set(kKey, test.first);
      EXPECT_EQ(test.second, FirstAgentGives(config)) << test.first;
   }
}

TEST_F(UserAgentReadTimeout, LaterChangesAreNotSeen)
{
   HttpTest::ScopedConfig config;
   config.Set(kKey, "30");
   EXPECT_EQ(30000000, FirstAgentGives(config));
   HttpTest::ScopedConfig changed;
   changed.Set(kKey, "7");
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Agent(spec.Get(), pool.Get());
   EXPECT_EQ(30000000, GetClientReadTimeout());
}

// Not an integer, or beyond the 32-bit read (whose seconds would overflow
// the microseconds).
TEST_F(UserAgentReadTimeout, NotAnIntegerThrows)
{
   for (const char* value : {"soon", "10000000000000"}) {
      SCOPED_TRACE(value);
      HttpTest::ScopedConfig config;
      config.Set(kKey, value);
      ResetClientReadTimeoutForTests();
      Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
      Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
      Ref<CookieStore> store;
      CreateCookieStore(std::string(), store);
      try {
         CreateUserAgentWithPool(spec.Get(), store.Get(), pool.Get());
         ADD_FAILURE() << "accepted";
      } catch (const Lattix::NumberFormatException& error) {
         EXPECT_STREQ("Config Value not an integer", error.what());
      }
      EXPECT_EQ(kClientReadTimeoutUnset, GetClientReadTimeout());
   }
}

// The value reaches the connection when the head arrives.
TEST_F(UserAgentReadTimeout, ArmedWithTheProcessValue)
{
   HttpTest::ScopedConfig config;
   config.Set(kKey, "30");
   EXPECT_EQ(30000000, FirstAgentGives(config));
   RawServer server({Answer(kOk)});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/x");
   Ref<ClientResponse> response;
   agent->SendRequest(request.Get(), response);
   std::vector<int64_t> armed = pool->Handed()[0]->readTimeouts;
   ASSERT_FALSE(armed.empty());
   EXPECT_EQ(30000000, armed[0]);
}

} // namespace
