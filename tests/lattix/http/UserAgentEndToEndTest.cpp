/*
 * Sends requests through the HTTP user agent over real connections and compares what the server
 * received, what the caller got back and how many connections it took. A typical test starts a
 * server, builds a connection spec for it, puts an agent over the fixture's pool and sends through
 * Get or Send, which turn the outcome, exceptions included, into a Reply. Without a body option in
 * the query, the Python server echoes the request it received, so a reply's body shows what the
 * client wrote. Reuse is judged by X-Connection and accept counts, or by counting client sockets.
 * Idle connections are closed before the servers go; tests with a pool of their own close that one
 * themselves.
 */
#include "lattix/http/UserAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lattix/http/ClientRequest.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/Http.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "lattix/system/BindingInfo.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PythonHttpServer.h"
#include "tests/support/TestEvent.h"
#include "tests/support/RefusedPort.h"

// The user agent against real servers: Python's HTTP/1.1 server on loopback
// TCP, a UNIX socket and TLS (tests/support/python/http_test_server.py).

namespace {

using Lattix::Ref;
using Lattix::Http::ClientRequest;
using Lattix::Http::ClientResponse;
using Lattix::Http::ClientResponseCommon;
using Lattix::Http::ConnectionSpec;
using Lattix::Http::CookieStore;
using Lattix::Http::HttpConnectionPool;
using Lattix::Http::UserAgent;
using Lattix::System::BindingInfo;
using OvoTest::PythonHttpServer;
using Kind = PythonHttpServer::Kind;

// Compared as a whole line, so a change to the name or version the client sends makes the first
// test fail until this text follows.
constexpr const char* kUserAgentLine = "User-Agent: Quandrel-client/6.5.0";

// Labels the SCOPED_TRACE of tests that loop over the kinds, so a failure tells which transport it
// came from.
const char* KindName(Kind kind)
{
   switch (kind) {
   case Kind::TCP:
      return "TCP";
   case Kind::UNIX:
      return "UNIX";
   case Kind::TLS:
      return "TLS";
   }
   // Reached only by a value outside the enumerators. With no default label in the switch, a
   // compiler can warn when a new kind is left out.
   return "?";
}

// "abcdefghijklmnopqrstuvwxyz" repeated to size bytes, as the server's size=N makes it.
std::string Alphabet(size_t size)
{
   std::string text;
   while (text.size() < size) {
      // The letter follows from the length so far, so position n holds 'a' + n % 26. For size 28,
      // positions 26 and 27 are "ab" again. A lost or doubled byte therefore shifts the rest and
      // shows up in a comparison.
      text += static_cast<char>('a' + text.size() % 26);
   }
   return text;
}

// The lines of a request head that begin with prefix.
std::vector<std::string> LinesStarting(const std::string& head, const std::string& prefix)
{
   std::vector<std::string> lines;
   size_t at = 0;
   while (at < head.size()) {
      size_t end = head.find("\r\n", at);
      // A last line without CRLF runs to the end of the text and is still looked at before the
      // loop breaks.
      std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The comparison is case-sensitive: "Host:" does not match a line "host: x". The test that
      // sets a lower-case host header depends on this. A line shorter than the prefix compares
      // unequal.
      if (line.compare(0, prefix.size(), prefix) == 0) {
         lines.push_back(line);
      }
      if (end == std::string::npos) {
         break;
      }
      // Steps over the two bytes of the CRLF; the empty line that ends a head comes out as an
      // empty string, which no non-empty prefix matches.
      at = end + 2;
   }
   return lines;
}

// The whole body of a response, read to its end.
std::string ReadBody(ClientResponse* response)
{
   std::string body;
   char chunk[512];
   // Only a negative count ends the loop. A count of zero appends nothing and reads again.
   for (int32_t count = response->Read(chunk, sizeof chunk); count >= 0; count = response->Read(chunk, sizeof chunk)) {
      body.append(chunk, static_cast<size_t>(count));
   }
   return body;
}

// What one request gave back, its body read to the end and the response closed.
struct Reply {
   // Set when Send caught an exception. The other fields keep what was filled in before the throw,
   // so a failed reply can still carry a status and part of a body; check this field first.
   bool failed = false;
   std::string error;
   int32_t status = 0;
   std::string body;
   std::string connection; // the server's X-Connection
   std::string peer;       // the server's X-Peer
   // Stays -1 as well when the exchange failed before the end of the body, or when the response is
   // not a ClientResponseCommon.
   int32_t state = -1;     // the response's state before Close
};

// Gives each test a fresh pool and owns the Python servers it starts. Specs and agents are built
// by the helpers, so a test that needs other pool settings can still use SpecFor and pass the spec
// to a pool of its own.
class UserAgentEndToEnd : public HttpTest::HttpServiceSuite {
protected:
   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      // The last number limits the connections to one server: the cancel test passes 1 there to
      // make a second request wait. Here 20 leaves room enough that no request of these tests has
      // to wait.
      Lattix::Http::CreateLayeredConnectionPool(20, 60000000, 20, pool);
   }

   void TearDown() override
   {
      // Comes before the servers are destroyed, so the pool keeps no idle connection to a server
      // that is gone. The base class goes last, as its SetUp came first.
      pool->CloseIdleConnections(nullptr);
      servers_.clear();
      HttpServiceSuite::TearDown();
   }

   // The reference stays valid when later calls grow the vector, because the vector moves only the
   // unique_ptrs and not the servers. It ends with servers_.clear() in TearDown.
   PythonHttpServer& StartServer(Kind kind)
   {
      if (kind == Kind::UNIX) {
         // The number of servers started so far makes the name, "py-0.sock" for the first, so
         // several UNIX servers in one test get different paths.
         servers_.emplace_back(new PythonHttpServer(kind, socketDirectory_.File(
                                                             "py-" + std::to_string(servers_.size()) + ".sock")));
      } else if (kind == Kind::TLS) {
         // The same "server" certificate whose thumbprint SpecFor pins by default; the two names
         // must stay the same.
         servers_.emplace_back(new PythonHttpServer(kind, "", files.Pem("server"), files.Key("server")));
      } else {
         servers_.emplace_back(new PythonHttpServer(kind));
      }
      // An ASSERT can't be used in a function that returns a value. A server that did not start is
      // recorded as a failure and the test goes on with it.
      EXPECT_TRUE(servers_.back()->Started()) << servers_.back()->Error();
      return *servers_.back();
   }

   // The server's destination; TLS pins thumbprint (the server's own by default).
   Ref<ConnectionSpec> SpecFor(const PythonHttpServer& server, const std::string& thumbprint = "")
   {
      Ref<ConnectionSpec> spec;
      if (server.GetKind() == Kind::UNIX) {
         // Returns before the thumbprint is looked at: it has a meaning for TLS only.
         Lattix::Http::CreateNamedPipeConnectionSpec(server.UnixPath(), false, spec);
         return spec;
      }
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", server.Port(), false, {}, spec);
      if (server.GetKind() == Kind::TLS) {
         // A second reference to the TCP spec, needed because spec is also the output of the call
         // below. Without it, the inner spec could lose its last reference when the output is
         // assigned.
         Ref<ConnectionSpec> tcp = spec;
         // Kept in a fixture member, so the test holds a reference to the context after this
         // function returns, until the next TLS spec replaces it.
         clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
         Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), clientContext.Get(), "",
                                               thumbprint.empty() ? files.Thumbprint("server") : thumbprint,
                                               spec);
      }
      return spec;
   }

   // A user agent over this test's pool; a new empty cookie store when none is given.
   Ref<UserAgent> AgentFor(ConnectionSpec* spec, CookieStore* store = nullptr)
   {
      // Wraps the raw pointer in a Ref at once, so a given store and one created here take the
      // same path. Callers that pass a store keep their own Ref to it.
      Ref<CookieStore> cookies(store);
      if (cookies.IsNull()) {
         Lattix::Http::CreateCookieStore("", cookies);
      }
      return Lattix::Http::CreateUserAgentWithPool(spec, cookies.Get(), pool.Get());
   }

   static std::string ExpectedHost(const PythonHttpServer& server)
   {
      return server.GetKind() == Kind::UNIX ? "localhost" : "127.0.0.1:" + std::to_string(server.Port());
   }

   // Sends the request, reads the body with reads of readSize bytes and closes the response.
   static Reply Send(UserAgent* agent, ClientRequest* request, int32_t readSize = 8192)
   {
      Reply reply;
      Ref<ClientResponse> response;
      // Sending, reading and closing share one try block, so an exception from any of them becomes
      // a failed Reply and the test can print it together with its trace.
      try {
         agent->SendRequest(request, response);
         reply.status = response->GetStatus().code;
         response->GetHeader("X-Connection", reply.connection);
         response->GetHeader("X-Peer", reply.peer);
         std::vector<char> buffer(static_cast<size_t>(readSize));
         // The bound keeps a response that returns zero bytes over and over from hanging the test.
         // It is far above the real need: 100000 bytes in full reads of 3 take 33334.
         for (int reads = 0; reads < 1000000; ++reads) {
            int32_t count = response->Read(buffer.data(), readSize);
            // A negative count is the end of the body; zero is not, and simply leads to the next
            // read.
            if (count < 0) {
               break;
            }
            reply.body.append(buffer.data(), static_cast<size_t>(count));
         }
         // GetState belongs to ClientResponseCommon, hence the cast. It is read before Close,
         // since the tests want the state in which reading the body left the response.
         auto* common = dynamic_cast<ClientResponseCommon*>(response.Get());
         reply.state = common == nullptr ? -1 : common->GetState();
         response->Close();
      } catch (const Lattix::Exception& error) {
         reply.failed = true;
         reply.error = error.what();
      }
      return reply;
   }

   // Builds a GET and hands it to Send. The path goes into the request line as it stands, so
   // callers must percent-encode query values themselves, as the cookie query of the first test
   // does.
   static Reply Get(UserAgent* agent, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    int32_t readSize = 8192)
   {
      Ref<ClientRequest> request;
      Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, path, request);
      for (const auto& header : headers) {
         request->SetHeader(header.first, header.second);
      }
      return Send(agent, request.Get(), readSize);
   }

   // Created anew in SetUp and shared by the agents that AgentFor makes within one test, so
   // connections left by one request are there for the next.
   Ref<HttpConnectionPool> pool;
   Ref<Lattix::Ssl::SSLContext> clientContext;

private:
   OvoTest::ShortTempDir socketDirectory_;
   // Declared after the socket directory, so it is destroyed first: even without TearDown, the
   // servers end before the directory that holds their sockets.
   std::vector<std::unique_ptr<PythonHttpServer>> servers_;
};

const Kind kKinds[] = {Kind::TCP, Kind::UNIX, Kind::TLS};

// What the client side logs while it lives: the exchange, the pool, the streams
// and their time-outs (which the default logger writes).
class ClientLog {
public:
   // The cast is unchecked, so the pool must be a layered one, as the fixture's is; its primary
   // pool has the logger to raise. Each logger is raised to its own level through a member, so the
   // raised levels last as long as this object.
   explicit ClientLog(HttpConnectionPool* pool)
      : http_(Lattix::Http::HttpLogger(), Lattix::Service::LOG_INFO),
        io_(Lattix::System::GetIoLogger(), Lattix::Service::LOG_VERBOSE),
        connection_(Lattix::System::GetConnectionLogger(), Lattix::Service::LOG_VERBOSE),
        pool_(static_cast<Lattix::Http::LayeredHttpConnectionPoolBase*>(pool)->GetPrimaryPool()->GetLogger(),
              Lattix::Service::LOG_TRIVIA)
   {
   }

   std::string Text() { return watch_.Text(); }

private:
   OvoTest::RaisedLogLevel http_;
   OvoTest::RaisedLogLevel io_;
   OvoTest::RaisedLogLevel connection_;
   OvoTest::RaisedLogLevel pool_;
   // Declared last, so it is constructed after the four levels are raised and destroyed before
   // they go. Moving it up would let it start watching before the levels are in place.
   HttpTest::LogWatch watch_;
};

// Two requests in a row for each kind of server: the first brings a cookie, the second must return
// it over the same connection.
TEST_F(UserAgentEndToEnd, HostUserAgentAndSetCookieArriveOverOneConnection)
{
   for (Kind kind : kKinds) {
      SCOPED_TRACE(KindName(kind));
      PythonHttpServer& server = StartServer(kind);
      Ref<UserAgent> agent = AgentFor(SpecFor(server).Get());

      // Percent-decoded, the query value is "sid=abc; Path=/x", which the server sends back as its
      // Set-Cookie field.
      Reply first = Get(agent.Get(), "/first?cookie=sid%3Dabc%3B%20Path%3D%2Fx");
      ASSERT_FALSE(first.failed) << first.error;
      EXPECT_EQ(200, first.status);
      EXPECT_EQ(std::vector<std::string>{"Host: " + ExpectedHost(server)}, LinesStarting(first.body, "Host:"));
      EXPECT_EQ(std::vector<std::string>{kUserAgentLine}, LinesStarting(first.body, "User-Agent:"));
      // The store was empty when this request went out; the cookie only arrives with its answer.
      EXPECT_TRUE(LinesStarting(first.body, "Cookie:").empty()) << first.body;
      EXPECT_EQ("GET /first?cookie=sid%3Dabc%3B%20Path%3D%2Fx HTTP/1.1",
                first.body.substr(0, first.body.find("\r\n")));

      Reply second = Get(agent.Get(), "/x/second");
      ASSERT_FALSE(second.failed) << second.error;
      // The cookie goes back in the form the store writes, with the value quoted and the path as
      // $Path. The request path /x/second lies below the cookie's path.
      EXPECT_EQ(std::vector<std::string>{"Cookie: sid=\"abc\"; $Path=/x"}, LinesStarting(second.body, "Cookie:"));
      EXPECT_EQ("sid=\"abc\"; $Path=/x", agent->GetCookieStore()->GetCookieHeader());

      // The same X-Connection twice, together with one accepted connection that is still open,
      // shows that the pool kept the connection and reused it. The server is new for each kind, so
      // its counts begin at zero.
      EXPECT_EQ(first.connection, second.connection);
      OvoTest::PythonServerCounts counts = server.Counts();
      EXPECT_EQ(1, counts.accepted);
      EXPECT_EQ(1, counts.open);
   }
}

// An agent created without a pool must use the process-wide default pool, and that pool must reuse
// connections as well: three requests, one accept.
TEST_F(UserAgentEndToEnd, TheDefaultPoolCarriesARequestToo)
{
   PythonHttpServer& server = StartServer(Kind::TCP);
   Ref<UserAgent> agent = Lattix::Http::CreateUserAgent(SpecFor(server).Get());
   EXPECT_EQ(Lattix::Http::GetDefaultConnectionPool().Get(), agent->GetConnectionPool());
   for (int round = 0; round < 3; ++round) {
      Reply reply = Get(agent.Get(), "/?body=hello");
      ASSERT_FALSE(reply.failed) << reply.error;
      EXPECT_EQ("hello", reply.body);
   }
   EXPECT_EQ(1, server.Counts().accepted);
   // The default pool is not the fixture's, so TearDown does not close its connections. Without
   // this call an idle connection would stay in it after the server is gone.
   agent->CloseIdleConnections();
}

// Each body framing read to its exact end with small and large reads; the
// connection goes back to the pool unless the body ran to the close.
TEST_F(UserAgentEndToEnd, BodiesOfEveryFramingReadExactly)
{
   // The query tells the server how to frame the body; size and state are what the reply must
   // show. With reused set, the next request must go over the same connection.
   struct Case {
      const char* name;
      std::string query;
      size_t size;
      int32_t state;
      bool reused;
   };
   // The chunk sizes lie on both sides of the read sizes: 7 is split by reads of 3 as 3 + 3 + 1,
   // 4096 is less than a read of 8192 and 9000 is more. Since 100 is 14 * 7 + 2, the chunks of 7
   // also end with a short one.
   const Case cases[] = {
      {"length", "size=26", 26, ClientResponseCommon::COMPLETE, true},
      {"empty length", "size=0", 0, ClientResponseCommon::COMPLETE, true},
      {"length over many buffers", "size=100000", 100000, ClientResponseCommon::COMPLETE, true},
      {"one chunk 1a;x", "size=26&framing=chunked&ext=x", 26, ClientResponseCommon::COMPLETE, true},
      {"chunks of 7", "size=100&framing=chunked&chunk=7", 100, ClientResponseCommon::COMPLETE, true},
      {"chunks of 4096", "size=100000&framing=chunked&chunk=4096", 100000, ClientResponseCommon::COMPLETE, true},
      {"chunks of 9000", "size=30000&framing=chunked&chunk=9000&ext=a%3Db", 30000,
       ClientResponseCommon::COMPLETE, true},
      {"close-delimited", "size=26&framing=close", 26, ClientResponseCommon::END_OF_STREAM, false},
      {"close-delimited over many buffers", "size=100000&framing=close", 100000,
       ClientResponseCommon::END_OF_STREAM, false},
      {"length with Connection: close", "size=26&close=1", 26, ClientResponseCommon::COMPLETE, false},
   };
   // With 3, a body of 26 bytes ends in a read of 2, so the end falls inside the buffer. With
   // 8192, the buffer is larger than the small bodies.
   const int32_t readSizes[] = {3, 8192};
   for (Kind kind : kKinds) {
      PythonHttpServer& server = StartServer(kind);
      Ref<UserAgent> agent = AgentFor(SpecFor(server).Get());
      for (const Case& c : cases) {
         for (int32_t readSize : readSizes) {
            SCOPED_TRACE(std::string(KindName(kind)) + " " + c.name + " read " + std::to_string(readSize));
            // Made anew for each case, so the text printed on a failure covers only this case's
            // two requests.
            ClientLog log(pool.Get());
            Reply body = Get(agent.Get(), "/body?" + c.query, {}, readSize);
            ASSERT_FALSE(body.failed) << body.error << "\nclient log:\n" << log.Text();
            EXPECT_EQ(200, body.status);
            EXPECT_EQ(c.size, body.body.size());
            // Compared as a bool, so a mismatch does not print two bodies of up to 100000 bytes.
            EXPECT_TRUE(body.body == Alphabet(c.size));
            EXPECT_EQ(c.state, body.state);

            // Taken between the two requests, so the difference afterwards is due to the second
            // one alone.
            int32_t acceptedBefore = server.Counts().accepted;
            Reply next = Get(agent.Get(), "/?body=next");
            ASSERT_FALSE(next.failed) << next.error << "\nclient log:\n" << log.Text();
            EXPECT_EQ("next", next.body);
            // Checks reuse in both directions. For "size=26&close=1" the connections must differ
            // and the count go up by one; for "size=26" they must be equal and the count stay.
            EXPECT_EQ(c.reused, next.connection == body.connection);
            EXPECT_EQ(acceptedBefore + (c.reused ? 0 : 1), server.Counts().accepted);
            // The EXPECTs above let the case finish; this ends the test after the first bad one,
            // with the log that belongs to it. Later cases would start from a pool in an unknown
            // state.
            if (HasFailure()) {
               ADD_FAILURE() << "connections " << body.connection << ", " << next.connection
                             << "\nclient log:\n" << log.Text();
               return;
            }
         }
      }
   }
}

// Each case sends a Host of the caller's own, and perhaps a Cookie, then reads from the echoed
// head which value went out.
TEST_F(UserAgentEndToEnd, HostIsAlwaysTheAgentsAndCookieOnlyWhenTheStoreHasOne)
{
   struct Case {
      const char* name;
      const char* storeText;
      const char* callerCookie; // null: the caller sets none
      // True when the store holds a cookie. The caller's Cookie field must then be replaced, not
      // joined or sent beside the store's.
      bool storeWins;
   };
   const Case cases[] = {
      {"empty store keeps the caller's", "", "mine=1", false},
      {"empty store, no caller cookie", "", nullptr, false},
      {"one stored cookie replaces the caller's", "a=1", "mine=1", true},
      {"two stored cookies in one field", "a=1; b=2", "mine=1", true},
      {"stored cookie, none from the caller", "a=1", nullptr, true},
   };
   PythonHttpServer& server = StartServer(Kind::TCP);
   Ref<ConnectionSpec> spec = SpecFor(server);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<CookieStore> store;
      Lattix::Http::CreateCookieStore(c.storeText, store);
      Ref<UserAgent> agent = AgentFor(spec.Get(), store.Get());
      // Set in lower case on purpose: the agent must recognise the field whatever its spelling.
      // The checks below expect the caller's spelling with the agent's value, and no second field
      // spelled "Host:".
      std::vector<std::pair<std::string, std::string>> headers{{"host", "elsewhere:1"}};
      if (c.callerCookie != nullptr) {
         headers.emplace_back("Cookie", c.callerCookie);
      }
      Reply reply = Get(agent.Get(), "/", headers);
      ASSERT_FALSE(reply.failed) << reply.error;
      EXPECT_EQ(std::vector<std::string>{"host: " + ExpectedHost(server)}, LinesStarting(reply.body, "host:"));
      EXPECT_TRUE(LinesStarting(reply.body, "Host:").empty()) << reply.body;
      // Stays empty when neither side has a cookie, which then requires that no Cookie line was
      // sent. Comparing whole vectors also catches a second Cookie line.
      std::vector<std::string> expectedCookie;
      if (c.storeWins) {
         // Takes the text from the store itself, so this test fixes which cookies win and that
         // they share one field, not how they are written.
         expectedCookie.push_back("Cookie: " + store->GetCookieHeader());
      } else if (c.callerCookie != nullptr) {
         expectedCookie.push_back(std::string("Cookie: ") + c.callerCookie);
      }
      EXPECT_EQ(expectedCookie, LinesStarting(reply.body, "Cookie:"));
   }
}

// Before a request the connection spec's text and no bindings; after one the
// pair of the stream it went over.
TEST_F(UserAgentEndToEnd, LastBindingIsTheConnectionsPair)
{
   for (Kind kind : kKinds) {
      SCOPED_TRACE(KindName(kind));
      PythonHttpServer& server = StartServer(kind);
      Ref<ConnectionSpec> spec = SpecFor(server);
      Ref<UserAgent> agent = AgentFor(spec.Get());
      // A reference, since type_info objects can't be copied. TLS asks for the TCP pair too: its
      // stream runs over a TCP connection, whose ends can be asked for.
      const std::type_info& pairType = kind == Kind::UNIX ? typeid(Lattix::System::NamedPipeBindingInfo)
                                                          : typeid(Lattix::System::TCPBindingInfo);
      Ref<BindingInfo> local;
      Ref<BindingInfo> remote;
      // No request has gone out yet, so there is no stream to take bindings from and both outputs
      // must be null.
      agent->GetLastBindingInfo(pairType, local, remote);
      EXPECT_TRUE(local.IsNull());
      EXPECT_TRUE(remote.IsNull());
      EXPECT_EQ(spec->ToString(), agent->ToString());

      Reply reply = Get(agent.Get(), "/?body=x");
      ASSERT_FALSE(reply.failed) << reply.error;
      agent->GetLastBindingInfo(pairType, local, remote);
      ASSERT_FALSE(local.IsNull());
      ASSERT_FALSE(remote.IsNull());
      if (kind == Kind::UNIX) {
         auto* pipe = dynamic_cast<Lattix::System::NamedPipeBindingInfo*>(remote.Get());
         ASSERT_NE(nullptr, pipe);
         EXPECT_EQ(server.UnixPath(), pipe->GetPath());
      } else {
         auto* tcpRemote = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
         auto* tcpLocal = dynamic_cast<Lattix::System::TCPBindingInfo*>(local.Get());
         ASSERT_NE(nullptr, tcpRemote);
         ASSERT_NE(nullptr, tcpLocal);
         EXPECT_EQ("127.0.0.1", tcpRemote->GetAddress());
         EXPECT_EQ(server.Port(), tcpRemote->GetPort());
         // The server saw the client's end.
         EXPECT_EQ(reply.peer, tcpLocal->GetAddress() + ":" + std::to_string(tcpLocal->GetPort()));
      }
      std::string first = local->ToString();
      std::string second = remote->ToString();
      // Builds the expected text: with ends "a" and "b" the pair is "<a, b>" and the agent's text
      // "<last binding: <a, b>>". An empty second end drops the comma.
      std::string pair = "<" + first + (second.empty() ? "" : ", " + second) + ">";
      // When the local end has no text, the agent is expected to fall back to the text of its
      // spec. The check below allows that for UNIX sockets only.
      EXPECT_EQ(first.empty() ? spec->ToString() : "<last binding: " + pair + ">", agent->ToString());
      if (kind != Kind::UNIX) {
         EXPECT_FALSE(first.empty());
         EXPECT_FALSE(second.empty());
      }

      // A kind the stream does not have: both outs emptied.
      if (kind != Kind::TLS) {
         // Both variables still hold the pair found above, so null afterwards shows that the call
         // cleared them and did not just leave them alone.
         agent->GetLastBindingInfo(typeid(Lattix::System::SSLBindingInfo), local, remote);
         EXPECT_TRUE(local.IsNull());
         EXPECT_TRUE(remote.IsNull());
      }
   }
}

// Pins the thumbprint of the "self" certificate while the server presents "server", so the
// connection must fail in verification before any response exists.
TEST_F(UserAgentEndToEnd, AWrongThumbprintFailsWithTheVerificationError)
{
   PythonHttpServer& server = StartServer(Kind::TLS);
   Ref<UserAgent> agent = AgentFor(SpecFor(server, files.Thumbprint("self")).Get());
   Ref<ClientRequest> request;
   Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, "/", request);
   Ref<ClientResponse> response;
   try {
      agent->SendRequest(request.Get(), response);
      ADD_FAILURE() << "the request went through";
   } catch (const Lattix::Ssl::SSLVerifyException& error) {
      // The exception must report the thumbprint the server presented, not the one that was
      // pinned.
      EXPECT_EQ(files.Thumbprint("server"), error.GetPeerThumbprint());
   } catch (const Lattix::Exception& error) {
      // Another library exception means the request failed for a different reason, so its type is
      // printed along with its text.
      ADD_FAILURE() << typeid(error).name() << ": " << error.what();
   }
   EXPECT_TRUE(response.IsNull());

   // The right thumbprint over the same pool goes through.
   Reply reply = Get(AgentFor(SpecFor(server).Get()).Get(), "/?body=ok");
   ASSERT_FALSE(reply.failed) << reply.error;
   EXPECT_EQ("ok", reply.body);
}

// The caller must get the same error as from a plain connect, and the pool must have logged a
// warning with the spec, the duration and that error.
TEST_F(UserAgentEndToEnd, ARefusedPortFailsWithTheConnectErrorAfterTheWarning)
{
   uint16_t port = OvoTest::RefusedPort();
   // A direct connect to the same port supplies the expected type and message, so the test needs
   // no text of its own for the system's error.
   OvoTest::SeenError direct = OvoTest::ConnectAsync(OvoTest::MakeClient().Get(), "127.0.0.1", port);
   ASSERT_TRUE(direct.failed);

   Ref<ConnectionSpec> spec;
   Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, {}, spec);
   Ref<UserAgent> agent = AgentFor(spec.Get());
   auto* front = dynamic_cast<Lattix::Http::LayeredHttpConnectionPoolBase*>(pool.Get());
   ASSERT_NE(nullptr, front);
   // Raised before the log watch starts and before the request goes out, so that the pool's
   // warning is written and seen.
   OvoTest::RaisedLogLevel raised(front->GetPrimaryPool()->GetLogger(), Lattix::Service::LOG_WARNING);
   HttpTest::LogWatch log;

   Ref<ClientRequest> request;
   Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, "/", request);
   Ref<ClientResponse> response;
   OvoTest::SeenError seen;
   try {
      agent->SendRequest(request.Get(), response);
   } catch (const Lattix::Exception& error) {
      seen = OvoTest::Describe(&error);
   }
   std::string warning = log.LineWith("Failed to get pooled connection; ");
   EXPECT_TRUE(seen.failed);
   EXPECT_EQ(direct.type, seen.type);
   EXPECT_EQ(direct.message, seen.message);
   EXPECT_NE(std::string::npos, warning.find(spec->ToString() + ", ")) << warning;
   EXPECT_NE(std::string::npos, warning.find(", duration: ")) << warning;
   // Then the exception, its text included.
   size_t duration = warning.find("msec, ");
   ASSERT_NE(std::string::npos, duration) << warning;
   // The search starts at the duration, so this also checks the order: the exception's text must
   // come after it.
   EXPECT_NE(std::string::npos, warning.find(direct.message, duration)) << warning;
}

// A pool that does not watch its idle connections finds one the server has
// reset only by the next write: the request goes again, from its first byte,
// over a new connection, and the caller sees that answer alone.
TEST_F(UserAgentEndToEnd, AStalePooledConnectionIsRetriedOnceFromTheFirstByte)
{
   // Large enough that a retry which left out bytes already written would show in the echoed
   // length and content.
   std::string payload = Alphabet(20000);
   for (Kind kind : kKinds) {
      SCOPED_TRACE(KindName(kind));
      PythonHttpServer& server = StartServer(kind);
      Ref<HttpConnectionPool> unwatched(new Lattix::Http::LayeredHttpConnectionPool<1>(20, 60000000, 20, false));
      Ref<CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      Ref<UserAgent> agent =
         Lattix::Http::CreateUserAgentWithPool(SpecFor(server).Get(), cookies.Get(), unwatched.Get());
      Reply first = Get(agent.Get(), "/?body=one");
      ASSERT_FALSE(first.failed) << first.error;
      // Must drop exactly the connection of the first request. With none dropped, the POST would
      // simply reuse it and no retry would be tested.
      ASSERT_EQ(1, server.DropIdleConnections());

      OvoTest::RaisedLogLevel raised(Lattix::Http::HttpLogger(), Lattix::Service::LOG_INFO);
      HttpTest::LogWatch log;
      Ref<ClientRequest> request;
      Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_POST, "/again", request);
      request->Write(payload.data(), static_cast<int32_t>(payload.size()));
      Reply again = Send(agent.Get(), request.Get());
      ASSERT_FALSE(again.failed) << again.error;
      // Position 0 means the answer starts with the request line as the server got it, with
      // nothing of a first attempt before it.
      EXPECT_EQ(0u, again.body.find("POST /again HTTP/1.1\r\n"));
      EXPECT_NE(std::string::npos, again.body.find("\r\nContent-Length: 20000\r\n"));
      // The echo is the request head followed by its body, so the last 20000 bytes are compared
      // with the payload. The size check comes first and keeps the subtraction from wrapping
      // around.
      EXPECT_TRUE(again.body.size() > payload.size() &&
                  again.body.compare(again.body.size() - payload.size(), std::string::npos, payload) == 0);
      EXPECT_NE(first.connection, again.connection);
      // One accept for the first request and one for the retry; more would mean the request was
      // tried again after that.
      EXPECT_EQ(2, server.Counts().accepted);
      EXPECT_EQ(1u, log.LinesWith("User agent failed to send request, will retry; ").size()) << log.Text();
      // This pool belongs to the test alone, so TearDown would not close its connections.
      unwatched->CloseIdleConnections(nullptr);
   }
}

// Once the request is written, a close is final: no second attempt.
TEST_F(UserAgentEndToEnd, AServerClosingAfterTheRequestFailsWithoutRetry)
{
   for (Kind kind : kKinds) {
      SCOPED_TRACE(KindName(kind));
      PythonHttpServer& server = StartServer(kind);
      Ref<UserAgent> agent = AgentFor(SpecFor(server).Get());
      Reply reply = Get(agent.Get(), "/?silent=1");
      EXPECT_TRUE(reply.failed);
      // The count in the message shows that the close came before any byte of an answer; the
      // single accept below shows that no second connection was tried.
      EXPECT_EQ("Server closed connection after 0 response bytes read", reply.error);
      EXPECT_EQ(1, server.Counts().accepted);
   }
}

// Waits twice on one pending request that gets no answer. The first time-out ends the request for
// good: the second wait reports the same error, and the completion has run once.
TEST_F(UserAgentEndToEnd, AWaitShorterThanTheAnswerTimesOutAndStaysFailed)
{
   PythonHttpServer& server = StartServer(Kind::TCP);
   Ref<UserAgent> agent = AgentFor(SpecFor(server).Get());
   OvoTest::Outcome<OvoTest::SeenError> completed;
   Ref<ClientRequest> request;
   Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, "/?hang=1", request);
   Ref<Lattix::Http::PendingRequestItem> pending;
   agent->AsyncSendRequest(
      request.Get(),
      [&completed](Lattix::Exception* error, ClientResponse* response, Lattix::Http::PendingRequestItem*) {
         OvoTest::SeenError seen = OvoTest::Describe(error);
         if (response != nullptr) {
            // Makes the message comparison below fail if the completion ever receives an error and
            // a response together.
            seen.message += " and a response";
         }
         completed.Set(seen);
      },
      pending);

   for (int wait = 0; wait < 2; ++wait) {
      Ref<ClientResponse> response;
      OvoTest::SeenError thrown;
      try {
         // 200000 microseconds, so 0.2 seconds, while the server holds the request open.
         agent->WaitForResponse(pending.Get(), 200000, response);
      } catch (const Lattix::Exception& error) {
         thrown = OvoTest::Describe(&error);
      }
      EXPECT_TRUE(OvoTest::IsType<Lattix::TimeoutException>(thrown)) << thrown.type;
      EXPECT_EQ("Operation timed out", thrown.message);
      EXPECT_TRUE(response.IsNull());
   }
   OvoTest::SeenError seen;
   ASSERT_TRUE(completed.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::TimeoutException>(seen));
   EXPECT_EQ("Operation timed out", seen.message);
   // Two waits have failed by now, yet the completion may have been called only once.
   EXPECT_EQ(1u, completed.Count());
}

// A wait longer than the clock can count waits for the answer without limit.
TEST_F(UserAgentEndToEnd, AWaitPastTheClocksEndWaitsForTheAnswer)
{
   OvoTest::TestEvent answerNow;
   Ref<HttpTest::FunctionHandler> held(new HttpTest::FunctionHandler);
   held->onGet = [&answerNow](Lattix::Http::Request*, Lattix::Http::Response* response) {
      // Holds the answer back until the test raises the event. The handler refers to a local of
      // the test, so the event has to outlive the request.
      answerNow.WaitFor();
      HttpTest::AnswerText(response, "late");
   };
   StartService(HttpTest::Transport::TCP, {{"/held", held}});
   Ref<ConnectionSpec> spec;
   Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", servicePort, false, {}, spec);
   Ref<UserAgent> agent = AgentFor(spec.Get());
   Ref<ClientRequest> request;
   Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, "/held", request);
   Ref<Lattix::Http::PendingRequestItem> pending;
   // No completion is passed; the result is taken through WaitForResponse alone.
   agent->AsyncSendRequest(request.Get(), nullptr, pending);
   // The longest blocking timeout the SOAP client takes from its settings, in microseconds.
   const int64_t longest = INT64_MAX / 1000000 * 1000000;
   // The limit is 9223372036854 whole seconds, which leaves only 775807 microseconds up to
   // INT64_MAX; adding it to nearly any clock reading would overflow. The wait runs on a thread of
   // its own, so the test can see that it lasts. Without std::launch::async the call could be
   // deferred, and wait_for would report that instead of a time-out.
   std::future<std::string> waited = std::async(std::launch::async, [&] {
      try {
         Ref<ClientResponse> response;
         agent->WaitForResponse(pending.Get(), longest, response);
         std::string body = ReadBody(response.Get());
         response->Close();
         return body;
      } catch (const Lattix::Exception& error) {
         return std::string(error.what());
      }
   });
   // Still waiting while the server holds its answer back.
   EXPECT_EQ(std::future_status::timeout, waited.wait_for(std::chrono::milliseconds(300)));
   // The check above is an EXPECT, so this line is reached even when it fails. Without it the
   // handler would not be released to answer the get() below.
   answerNow.Raise();
   EXPECT_EQ("late", waited.get());
   pool->CloseIdleConnections(nullptr);
}

// One connection per server, held by a request the server never answers: the
// next request waits for a connection until it is canceled.
TEST_F(UserAgentEndToEnd, CancelEndsARequestWaitingForAConnectionButNotAnAnsweredOne)
{
   PythonHttpServer& server = StartServer(Kind::TCP);
   Ref<HttpConnectionPool> single;
   Lattix::Http::CreateLayeredConnectionPool(20, 60000000, 1, single);
   Ref<CookieStore> cookies;
   Lattix::Http::CreateCookieStore("", cookies);
   Ref<UserAgent> agent =
      Lattix::Http::CreateUserAgentWithPool(SpecFor(server).Get(), cookies.Get(), single.Get());
   // Starts a request and returns its pending item. The completion writes to the caller's Outcome
   // by reference, so that object must live until the completion has run.
   auto start = [&agent](const std::string& path, OvoTest::Outcome<OvoTest::SeenError>& completed) {
      Ref<ClientRequest> request;
      Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_GET, path, request);
      Ref<Lattix::Http::PendingRequestItem> pending;
      agent->AsyncSendRequest(
         request.Get(),
         [&completed](Lattix::Exception* error, ClientResponse*, Lattix::Http::PendingRequestItem*) {
            completed.Set(OvoTest::Describe(error));
         },
         pending);
      return pending;
   };

   OvoTest::Outcome<OvoTest::SeenError> holderDone;
   Ref<Lattix::Http::PendingRequestItem> holder = start("/?hang=1", holderDone);
   // Waits until the server has accepted the holder's connection. Only then is the single slot
   // surely taken; otherwise the second request could get it first.
   ASSERT_EQ(1, server.AwaitAccepted(1).accepted);
   OvoTest::Outcome<OvoTest::SeenError> waiterDone;
   Ref<Lattix::Http::PendingRequestItem> waiter = start("/?body=never", waiterDone);

   // True means that this call ended the request. The later call on the same item returns false,
   // as there is nothing left to cancel.
   EXPECT_TRUE(waiter->Cancel());
   OvoTest::SeenError seen;
   ASSERT_TRUE(waiterDone.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen)) << seen.type;
   EXPECT_EQ("Operation was canceled", seen.message);
   EXPECT_FALSE(waiter->Cancel());
   Ref<ClientResponse> none;
   // A wait that begins after the cancellation must throw as well, and not block.
   EXPECT_THROW(agent->WaitForResponse(waiter.Get(), none), Lattix::CanceledException);

   // Ending the holder frees the connection slot for the next request.
   EXPECT_TRUE(holder->Cancel());
   ASSERT_TRUE(holderDone.Wait(seen));
   EXPECT_EQ("Operation was canceled", seen.message);

   OvoTest::Outcome<OvoTest::SeenError> answeredDone;
   Ref<Lattix::Http::PendingRequestItem> answered = start("/?body=kept", answeredDone);
   Ref<ClientResponse> response;
   agent->WaitForResponse(answered.Get(), 15000000, response);
   ASSERT_FALSE(response.IsNull());
   ASSERT_TRUE(answeredDone.Wait(seen));
   EXPECT_FALSE(seen.failed) << seen.message;
   // The answer has already arrived, so the cancel is refused and must leave the response intact:
   // the body is read only after it.
   EXPECT_FALSE(answered->Cancel());
   char body[16];
   int32_t count = response->Read(body, sizeof body);
   ASSERT_EQ(4, count);
   EXPECT_EQ("kept", std::string(body, 4));
   EXPECT_EQ(-1, response->Read(body, sizeof body));
   response->Close();
   // The holder's connection and the last one: the canceled waiter never had one.
   EXPECT_EQ(2, server.Counts().accepted);
   single->CloseIdleConnections(nullptr);
}

// A POST answered before its body was read: the answer says the connection
// closes, so the user agent sends the next request on a new one and every
// request is answered.
TEST_F(UserAgentEndToEnd, AnAnswerBeforeTheBodyEndsClosesAndTheNextRequestGoesOnANewConnection)
{
   // Answers without reading the request body, which is what makes the server announce the close.
   Ref<HttpTest::FunctionHandler> early(new HttpTest::FunctionHandler);
   early->onPost = [](Lattix::Http::Request*, Lattix::Http::Response* response) {
      HttpTest::AnswerText(response, "early");
   };
   StartService(HttpTest::Transport::TCP, {{"/early", early}, {"/echo", HttpTest::MakeEchoHandler()}});
   // Counts the TCP sockets the client sets up. Atomic, since the callback may run on a thread
   // other than the test's.
   std::atomic<int> sockets{0};
   Ref<ConnectionSpec> spec;
   Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", servicePort, false,
                                         [&sockets](Lattix::System::TCPClientSocket*) { ++sockets; }, spec);
   Ref<UserAgent> agent = AgentFor(spec.Get());
   // Sockets by round: the first POST opens number 1 and the GET after it number 2; the next POST
   // uses 2 and its GET opens 3. After five rounds that makes 6, which is rounds + 1.
   const int rounds = 5;
   for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      Ref<ClientRequest> post;
      Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_POST, "/early", post);
      post->Write(Alphabet(30).data(), 30);
      Ref<ClientResponse> response;
      agent->SendRequest(post.Get(), response);
      std::string connection;
      EXPECT_TRUE(response->GetHeader("Connection", connection));
      EXPECT_EQ("close", connection);
      EXPECT_EQ("early", ReadBody(response.Get()));
      response->Close();
      Reply next = Get(agent.Get(), "/echo/next");
      ASSERT_FALSE(next.failed) << next.error;
      EXPECT_EQ("/echo/next", next.body);
   }
   // Each GET opens the connection that the next POST uses and closes.
   EXPECT_EQ(rounds + 1, sockets.load());
   pool->CloseIdleConnections(nullptr);
}

// The HTTP server of this library as the peer: the same exchange over each transport.
TEST_F(UserAgentEndToEnd, TheLibrarysOwnServerAnswersOverEachTransport)
{
   const HttpTest::Transport transports[] = {HttpTest::Transport::TCP, HttpTest::Transport::UNIX,
                                             HttpTest::Transport::TLS};
   std::string payload = Alphabet(20000);
   for (HttpTest::Transport transport : transports) {
      SCOPED_TRACE(HttpTest::TransportName(transport));
      StartService(transport, {{"/echo", HttpTest::MakeEchoHandler()}});
      // One counter per transport. The spec's callback refers to it, and both end with the loop's
      // iteration.
      std::atomic<int> sockets{0};
      Ref<ConnectionSpec> spec;
      if (transport == HttpTest::Transport::UNIX) {
         Lattix::Http::CreateNamedPipeConnectionSpec(unixPath, false, spec);
      } else {
         Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", servicePort, false,
                                               [&sockets](Lattix::System::TCPClientSocket*) { ++sockets; },
                                               spec);
         if (transport == HttpTest::Transport::TLS) {
            // Keeps the TCP spec referenced while spec is overwritten with the TLS one built on
            // it, as in SpecFor.
            Ref<ConnectionSpec> tcp = spec;
            clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
            Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), clientContext.Get(), "", files.Thumbprint("server"),
                                                  spec);
         }
      }
      Ref<UserAgent> agent = AgentFor(spec.Get());
      for (int round = 0; round < 3; ++round) {
         Reply get = Get(agent.Get(), "/echo/path?round=" + std::to_string(round));
         ASSERT_FALSE(get.failed) << get.error;
         EXPECT_EQ(200, get.status);
         EXPECT_EQ("/echo/path?round=" + std::to_string(round), get.body);
         // COMPLETE, and not END_OF_STREAM, shows that the body ended by its own framing, so the
         // connection can be used again.
         EXPECT_EQ(ClientResponseCommon::COMPLETE, get.state);

         Ref<ClientRequest> post;
         Lattix::Http::CreateClientRequest(Lattix::Http::METHOD_POST, "/echo", post);
         post->Write(payload.data(), static_cast<int32_t>(payload.size()));
         // Reads of 1000 bytes spread the echo of 20000 over at least 20 calls.
         Reply echoed = Send(agent.Get(), post.Get(), 1000);
         ASSERT_FALSE(echoed.failed) << echoed.error;
         EXPECT_TRUE(echoed.body == payload) << echoed.body.size();
      }
      // The UNIX spec takes no socket callback, so its counter stays at 0. For TCP and TLS, all
      // six requests of the three rounds must share one socket.
      if (transport != HttpTest::Transport::UNIX) {
         EXPECT_EQ(1, sockets.load());
      }
      // Done for each transport, so no idle connection to this service is left in the pool when
      // the next one starts.
      pool->CloseIdleConnections(nullptr);
   }
}

} // namespace
