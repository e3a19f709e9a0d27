#include "lattix/http/HttpSvc.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::Http::HttpSvc;
using Lattix::Http::Request;
using Lattix::Http::Response;
using HttpTest::Answer;
using HttpTest::FunctionHandler;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;

Ref<FunctionHandler> TextHandler(const std::string& text)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [text](Request*, Response* response) { HttpTest::AnswerText(response, text); };
   return handler;
}

std::string GetBody(uint16_t port, const std::string& target)
{
   RawClient client;
   if (!client.ConnectTcp(port)) {
      return "(no connection)";
   }
   client.Send(RequestHead("GET", target));
   return client.ReadAnswer().body;
}

class HttpSvcTest : public HttpTest::HttpServiceSuite {};

TEST_F(HttpSvcTest, StartsOnlyWithASocketAndAHandlerAndRefusesRegistrationWhileStarted)
{
   HttpTest::LogWatch log;
   Ref<HttpSvc> service = CreateService(Transport::TCP);
   EXPECT_NE(std::string::npos, service->ToString().find(", _opState=not-ready }")) << service->ToString();
   EXPECT_EQ(0u, service->ToString().find("HttpSvcImpl @0x"));
   try {
      service->Start();
      ADD_FAILURE() << "started without a handler";
   } catch (const Lattix::Exception& error) {
      EXPECT_STREQ("No RequestHandler has been set", error.what());
   }
   service->AddRequestHandler("/x", TextHandler("x"));
   EXPECT_NE(std::string::npos, service->ToString().find("_opState=ready"));
   service->Start();
   service->Start();
   EXPECT_TRUE(log.WaitForText("Request to start ignored, already started"));
   EXPECT_NE(std::string::npos, service->ToString().find("_opState=started"));
   EXPECT_EQ("x", GetBody(servicePort, "/x"));

   struct Registration {
      const char* name;
      std::function<void()> call;
   };
   const std::vector<Registration> registrations = {
      {"path", [&] { service->AddRequestHandler("/y", TextHandler("y")); }},
      {"default", [&] { service->SetDefaultRequestHandler(TextHandler("default")); }},
   };
   for (const Registration& registration : registrations) {
      SCOPED_TRACE(registration.name);
      EXPECT_THROW(registration.call(), Lattix::AlreadyInitializedException);
   }
   EXPECT_EQ(nullptr, service->GetDefaultRequestHandler());
   EXPECT_EQ(404, [&] {
      RawClient client;
      client.ConnectTcp(servicePort);
      client.Send(RequestHead("GET", "/y"));
      return client.ReadAnswer().status;
   }());

   service->Stop();
   service->Stop();
   EXPECT_NE(std::string::npos, service->ToString().find("_opState=stopped"));
   service->SetDefaultRequestHandler(TextHandler("default"));
   EXPECT_NE(nullptr, service->GetDefaultRequestHandler());
   EXPECT_NE(std::string::npos, service->ToString().find("_opState=stopped"));
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   OVO_EXPECT_PANIC(service->Start(), "ASSERT lattix/http/HttpSvc\\.cpp:");
}

TEST_F(HttpSvcTest, ServiceWithoutASocketNeverStarts)
{
   OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO);
   Ref<HttpSvc> service = Lattix::Http::CreateHttpSvc(nullptr, nullptr, Lattix::Http::GetDefaultSecurityHeaders());
   service->AddRequestHandler("/x", TextHandler("x"));
   EXPECT_NE(std::string::npos, service->ToString().find("_socket=0x0000000000000000"));
   EXPECT_NE(std::string::npos, service->ToString().find("_opState=not-ready"));
   try {
      service->Start();
      ADD_FAILURE() << "started without a socket";
   } catch (const Lattix::Exception& error) {
      EXPECT_STREQ("ServerSocket not set", error.what());
   }
   EXPECT_EQ(45000000, service->GetReadTimeout());
   EXPECT_EQ(45000000, service->GetWriteTimeout());
   EXPECT_EQ(1200000000, service->GetAuthenticatedReadTimeout());
   EXPECT_EQ(1800000000, service->GetAuthenticatedWriteTimeout());
}

TEST_F(HttpSvcTest, ConfigurationErrorsFailTheConstruction)
{
   struct Case {
      const char* key;
      const char* value;
      const char* message;  // a part of the exception's text
   };
   const std::vector<Case> cases = {
      {"lattix/http/buffersize", "2088", "buffersize"},
      {"lattix/http/buffersize", "-1", "buffersize"},
      {"lattix/http/readTimeoutMs", "soon", "Config Value not an integer"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.key) + "=" + c.value);
      HttpTest::ScopedConfig config;
      config.Set(c.key, c.value);
      try {
         Lattix::Http::CreateHttpSvc(MakeListener(Transport::TCP), nullptr,
                                     Lattix::Http::GetDefaultSecurityHeaders());
         ADD_FAILURE() << "constructed";
      } catch (const Lattix::Exception& error) {
         EXPECT_NE(std::string::npos, std::string(error.what()).find(c.message)) << error.what();
      }
   }
}

TEST_F(HttpSvcTest, SecondHandlerOfAPathWins)
{
   Ref<HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/x", TextHandler("first"));
   service->AddRequestHandler("/x", TextHandler("second"));
   service->Start();
   EXPECT_EQ("second", GetBody(servicePort, "/x"));
}

TEST_F(HttpSvcTest, StopEndsTheAcceptLoopWhileAnOpenConnectionStillServes)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/delayAcceptHttpConnSec", "1000");
   HttpTest::LogWatch log;
   Ref<HttpSvc> service = StartService(Transport::TCP, {{"/x", TextHandler("before")}});
   RawClient open;
   ASSERT_TRUE(open.ConnectTcp(servicePort));
   open.Send(RequestHead("GET", "/x"));
   EXPECT_EQ("before", open.ReadAnswer().body);

   service->Stop();
   EXPECT_NE("", log.LineWith("HTTPService] Http Service started; ")) << log.Text();
   EXPECT_NE("", log.LineWith("HTTPService] Stopping Http Service; started, ")) << log.Text();
   EXPECT_TRUE(log.WaitForText("Socket closed, not issuing another Accept"));
   std::string text = log.Text();
   size_t failed = text.find("HTTPService] Failed to accept connection; ");
   ASSERT_NE(std::string::npos, failed) << text;
   EXPECT_LT(failed, text.find("Socket closed, not issuing another Accept"));
   std::string failedLine = log.LineWith("HTTPService] Failed to accept connection; ");
   EXPECT_NE(std::string::npos, failedLine.find("Operation was canceled")) << text;

   // A stopped service's connections keep the map they started with.
   service->AddRequestHandler("/x", TextHandler("after"));
   open.Send(RequestHead("GET", "/x"));
   EXPECT_EQ("before", open.ReadAnswer().body);
   RawClient late;
   EXPECT_FALSE(late.ConnectTcp(servicePort));
}

// What a connection filter was handed.
struct FilterCall {
   bool http2Config = false;
   std::string loggerName;
   std::vector<std::string> paths;
   Lattix::Http::RequestHandler* defaultHandler = nullptr;
};

// A filter that throws ends that one connection; the accept loop goes on and
// hands the next connection to the filter with the service's shared state.
TEST_F(HttpSvcTest, FilterGetsTheSharedStateAndItsFailureEndsOneConnectionOnly)
{
   HttpTest::LogWatch log;
   auto calls = std::make_shared<OvoTest::Outcome<FilterCall>>();
   auto filter = [calls](const Ref<Lattix::System::Stream>& stream, const Ref<Lattix::Http::HttpSvcConfig>& config,
                         const Ref<Lattix::Http::Http2SvcConfig>& http2Config,
                         const Ref<Lattix::Service::Logger>& logger,
                         const std::shared_ptr<Lattix::Http::RequestHandlerMap>& handlers,
                         const Ref<Lattix::Http::RequestHandler>& defaultHandler) {
      FilterCall call;
      call.http2Config = !http2Config.IsNull();
      call.loggerName = logger->GetComponentName();
      for (const auto& entry : *handlers) {
         call.paths.push_back(entry.first);
      }
      call.defaultHandler = defaultHandler.Get();
      bool first = calls->Count() == 0;
      calls->Set(call);
      if (first) {
         throw Lattix::IOException("filter refused the connection");
      }
      Lattix::Http::Http1OnlyFilter(stream, config, http2Config, logger, handlers, defaultHandler);
   };
   Ref<HttpSvc> service = Lattix::Http::CreateHttpSvcWithFilter(
      MakeListener(Transport::TCP), nullptr, Lattix::Http::GetDefaultSecurityHeaders(), filter);
   struct StopAtEnd {
      Ref<HttpSvc> service;
      ~StopAtEnd() { service->Stop(); }
   } stopAtEnd{service};
   Ref<FunctionHandler> fallback = TextHandler("fallback");
   service->AddRequestHandler("/x", TextHandler("x"));
   service->SetDefaultRequestHandler(fallback);
   service->Start();

   RawClient refused;
   ASSERT_TRUE(refused.ConnectTcp(servicePort));
   refused.Send(RequestHead("GET", "/x"));
   std::string received;
   EXPECT_TRUE(refused.WaitForClose(&received));
   EXPECT_EQ("", received);
   ASSERT_TRUE(log.WaitForText("HTTPService] HTTP Transaction failed; ")) << log.Text();
   EXPECT_NE(std::string::npos,
             log.LineWith("HTTPService] HTTP Transaction failed; ").find("filter refused the connection"));

   EXPECT_EQ("x", GetBody(servicePort, "/x"));
   EXPECT_EQ("fallback", GetBody(servicePort, "/other"));
   ASSERT_EQ(3u, calls->Count());
   for (size_t i = 0; i < 3; ++i) {
      FilterCall call;
      ASSERT_TRUE(calls->Wait(call, i));
      EXPECT_TRUE(call.http2Config);
      std::string suffix = ".HTTPService.HttpConnection";
      ASSERT_GT(call.loggerName.size(), suffix.size()) << call.loggerName;
      EXPECT_EQ(suffix, call.loggerName.substr(call.loggerName.size() - suffix.size()));
      EXPECT_EQ(std::vector<std::string>{"/x"}, call.paths);
      EXPECT_EQ(fallback.Get(), call.defaultHandler);
   }
}

// A client that fails the TLS handshake is dropped without a word; the next one is served.
TEST_F(HttpSvcTest, FailedHandshakeEndsThatConnectionOnly)
{
   HttpTest::LogWatch log;
   StartService(Transport::TLS, {{"/x", HttpTest::MakeEchoHandler()}});
   RawClient plain;
   ASSERT_TRUE(plain.ConnectTcp(servicePort));
   plain.Send(RequestHead("GET", "/x/plain"));
   std::string received;
   EXPECT_TRUE(plain.WaitForClose(&received));
   EXPECT_EQ(std::string::npos, received.find("HTTP/1.1")) << received;
   EXPECT_EQ("/x/tls|200", Curl(Transport::TLS, "-w '|%{http_code}' " + Url(Transport::TLS, "/x/tls")));
   EXPECT_EQ("", log.LineWith("Failed to accept stream; ")) << log.Text();
   EXPECT_EQ("", log.LineWith("Accepted connection with null stream")) << log.Text();
}

// The read time-out counts 5 s ticks: both connections close at the next one.
TEST_F(HttpSvcTest, SilentClientsAreClosedAtTheReadTimeout)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/readTimeoutMs", "1");
   // The stream layer writes its time-out records to the default logger.
   OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_TRIVIA);
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/x", TextHandler("x")}});
   RawClient kept;
   ASSERT_TRUE(kept.ConnectTcp(servicePort));
   kept.Send(RequestHead("GET", "/x"));
   Answer answer = kept.ReadAnswer();
   EXPECT_EQ("Keep-Alive", answer.Field("Connection"));
   RawClient silent;
   ASSERT_TRUE(silent.ConnectTcp(servicePort));
   // The next request's first bytes end the keep-alive wait: the rest of its head is read as a request.
   RawClient stalled;
   ASSERT_TRUE(stalled.ConnectTcp(servicePort));
   stalled.Send(RequestHead("GET", "/x"));
   EXPECT_EQ("Keep-Alive", stalled.ReadAnswer().Field("Connection"));
   stalled.Send("GET /x H");

   struct Case {
      RawClient* client;
      const char* record;
      const char* level;
      const char* failure;  // the failed read as the service or the connection reports it
      const char* failureLevel;
   };
   const std::vector<Case> cases = {
      {&silent, "HTTP client never sent a request. : Read timeout after approximately", " warning ",
       "HTTPService] Failed to read request; ", " error "},
      {&kept, "Timed out reading between HTTP requests. : Read timeout after approximately", " trivia ",
       "HTTPService.HttpConnection] HTTP Connection read failed while waiting for further requests; ",
       " info "},
      {&stalled, "Timed out reading HTTP request. : Read timeout after approximately", " error ",
       "HTTPService.HttpConnection] Failed to read header; ", " info "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.record);
      std::string received;
      EXPECT_TRUE(c.client->WaitForClose(&received));
      EXPECT_EQ("", received);
      EXPECT_TRUE(log.WaitForText(c.record)) << log.Text();
      EXPECT_NE(std::string::npos, log.LineWith(c.record).find(c.level)) << log.LineWith(c.record);
      EXPECT_TRUE(log.WaitForText(c.failure)) << log.Text();
      EXPECT_NE(std::string::npos, log.LineWith(c.failure).find(c.failureLevel)) << log.LineWith(c.failure);
   }
}

// A reset between requests fails the read of the next head, not the wait for it.
TEST_F(HttpSvcTest, AClientResetBetweenRequestsIsAFailedHeadRead)
{
   HttpTest::LogWatch log;
   OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO);
   StartService(Transport::TCP, {{"/x", TextHandler("x")}});
   RawClient client;
   ASSERT_TRUE(client.ConnectTcp(servicePort));
   client.Send(RequestHead("GET", "/x"));
   EXPECT_EQ("Keep-Alive", client.ReadAnswer().Field("Connection"));
   client.Reset();
   const char* failure = "HTTPService.HttpConnection] Failed to read header; ";
   ASSERT_TRUE(log.WaitForText(failure)) << log.Text();
   EXPECT_NE(std::string::npos, log.LineWith(failure).find(" info ")) << log.LineWith(failure);
   EXPECT_EQ("", log.LineWith("read failed while waiting for further requests")) << log.Text();
}

// The selector on a real accepted stream, its continuations recording what reached them.
class HttpSvcProtocolSelectorTest : public HttpTest::HttpServiceSuite {
protected:
   struct Selected {
      std::string protocol;
      std::string octets;
   };

   // The server side of a raw client's new connection, with a selector reading it.
   void StartSelector(RawClient& client)
   {
      OvoTest::Outcome<OvoTest::Accepted> accepted;
      OvoTest::AcceptInto(server.Get(), accepted);
      ASSERT_TRUE(client.ConnectTcp(port));
      OvoTest::Accepted result;
      ASSERT_TRUE(accepted.Wait(result));
      ASSERT_FALSE(result.error.failed) << result.error.message;
      stream = result.stream;
      selected = std::make_shared<OvoTest::Outcome<Selected>>();
      std::shared_ptr<OvoTest::Outcome<Selected>> outcome = selected;
      auto record = [outcome](const char* protocol) {
         return [outcome, protocol](const char* octets, size_t length) {
            outcome->Set(Selected{protocol, std::string(octets, length)});
         };
      };
      auto selector = std::make_shared<Lattix::Http::ProtocolSelector<Lattix::System::Stream>>(
         stream, Lattix::Ref<Lattix::Service::Logger>(Lattix::Service::GetDefaultLogger()),
         record("HTTP/1.1"), record("HTTP/2"));
      selector->AsyncSelectProtocol();
   }

   void TearDown() override
   {
      if (!stream.IsNull()) {
         stream->Close();
      }
      stream = nullptr;
      HttpServiceSuite::TearDown();
   }

   Ref<Lattix::System::Stream> stream;
   std::shared_ptr<OvoTest::Outcome<Selected>> selected;
};

TEST_F(HttpSvcProtocolSelectorTest, ReadsUntilThePrefaceIsWholeOrDiffers)
{
   const std::string preface = Lattix::Http::HTTP2_PREFACE;
   struct Case {
      const char* name;
      std::vector<std::string> pieces;  // sent one by one, each after the selector took the last
      const char* protocol;
      std::string octets;
   };
   const std::vector<Case> cases = {
      {"preface in three pieces", {preface.substr(0, 5), preface.substr(5, 12), preface.substr(17)}, "HTTP/2",
       preface},
      {"differs late", {"PRI * HTTP/2.0\r\n\r", "X"}, "HTTP/1.1", "PRI * HTTP/2.0\r\n\rX"},
      {"differs at once", {"PRI * HTTP/1"}, "HTTP/1.1", "PRI * HTTP/1"},
      {"P, then the rest", {"P", "OST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}, "HTTP/1.1",
       "POST /x HTTP/1.1\r\nConten"},
      {"any other first octet", {"GET /x HTTP/1.1\r\n\r\n"}, "HTTP/1.1", "GET /x HTTP/1.1\r\n\r\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client;
      StartSelector(client);
      for (size_t i = 0; i < c.pieces.size(); ++i) {
         client.Send(c.pieces[i]);
         if (i + 1 < c.pieces.size()) {
            // Nothing is decided while the octets so far agree with the preface.
            EXPECT_TRUE(client.StaysSilent(HttpTest::Milliseconds(50)));
            EXPECT_EQ(0u, selected->Count());
         }
      }
      Selected result;
      ASSERT_TRUE(selected->Wait(result));
      EXPECT_EQ(c.protocol, result.protocol);
      EXPECT_EQ(c.octets, result.octets);
      EXPECT_EQ(1u, selected->Count());
      stream->Close();
   }
}

TEST_F(HttpSvcProtocolSelectorTest, ConnectionThatEndsBeforeTheDecisionReachesNeitherProtocol)
{
   struct Case {
      const char* name;
      bool serverCloses;  // else the client ends its side
      const char* logged;
      // The client's own end is its doing, not an error of the server's.
      const char* level;
   };
   const std::vector<Case> cases = {
      {"client ends", false, "Connection closed remotely while prefetching 24 initial octets; ", " info "},
      {"read fails", true, "Exception while prefetching 24 initial octets; ", " error "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HttpTest::LogWatch log;
      RawClient client;
      StartSelector(client);
      client.Send("PRI * ");
      EXPECT_TRUE(client.StaysSilent(HttpTest::Milliseconds(50)));
      if (c.serverCloses) {
         stream->Close();
      } else {
         client.ShutdownWrite();
      }
      EXPECT_TRUE(log.WaitForText(c.logged)) << log.Text();
      EXPECT_NE(std::string::npos, log.LineWith(c.logged).find(c.level)) << log.LineWith(c.logged);
      EXPECT_EQ(0u, selected->Count());
   }
}

TEST_F(HttpSvcTest, PrefaceReachesTheHttp2BranchAndEveryOtherOctetHttp11)
{
   struct Case {
      const char* name;
      bool http2Enabled;
   };
   for (const Case& c : std::vector<Case>{{"enabled", true}, {"disabled", false}}) {
      SCOPED_TRACE(c.name);
      HttpTest::ScopedConfig config;
      if (!c.http2Enabled) {
         config.Set("lattix/http/http2/enabled", "false");
      }
      HttpTest::LogWatch log;
      StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
      const std::string preface = Lattix::Http::HTTP2_PREFACE;
      RawClient http2;
      ASSERT_TRUE(http2.ConnectTcp(servicePort));
      http2.Send(preface.substr(0, 3));
      EXPECT_TRUE(http2.StaysSilent(HttpTest::Milliseconds(30)));
      http2.Send(preface.substr(3, 10));
      EXPECT_TRUE(http2.StaysSilent(HttpTest::Milliseconds(30)));
      http2.Send(preface.substr(13));
      std::string received;
      if (c.http2Enabled) {
         // The HTTP/2 session answers with its SETTINGS (taken in here) and reads
         // until the client ends.
         EXPECT_FALSE(http2.StaysSilent(HttpTest::Milliseconds(200)));
         http2.ShutdownWrite();
         EXPECT_TRUE(http2.WaitForClose(&received));
         EXPECT_EQ(std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x03\x00\x00\x03\xe8", 15),
                   received.substr(0, 15));
         EXPECT_EQ("", log.LineWith("HTTP/2 is disabled"));
      } else {
         EXPECT_TRUE(http2.WaitForClose(&received));
         EXPECT_EQ("", received) << "no HTTP/1.1 answer";
         EXPECT_TRUE(
            log.WaitForText("Received an HTTP/2 preface, but HTTP/2 is disabled through configuration; "));
      }

      RawClient http1;
      ASSERT_TRUE(http1.ConnectTcp(servicePort));
      http1.Send("P");
      EXPECT_TRUE(http1.StaysSilent(HttpTest::Milliseconds(30)));
      http1.Send("OST /x HTTP/1.1\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz");
      Answer answer = http1.ReadAnswer();
      EXPECT_EQ(200, answer.status) << answer.raw;
      EXPECT_EQ("abcdefghijklmnopqrstuvwxyz", answer.body);
   }
}

class HttpSvcCurlTest : public HttpTest::HttpServiceSuite, public ::testing::WithParamInterface<Transport> {};

TEST_P(HttpSvcCurlTest, TwoUrlsShareOneConnection)
{
   StartService(GetParam(), {{"/x", HttpTest::MakeEchoHandler()}});
   std::string output = Curl(GetParam(), "-w '|%{http_code}:%{num_connects}\\n' " + Url(GetParam(), "/x/one") +
                                            " " + Url(GetParam(), "/x/two"));
   EXPECT_EQ("/x/one|200:1\n/x/two|200:0\n", output);
}

TEST_P(HttpSvcCurlTest, PostExpectingContinueGetsItsAnswer)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onPost = [](Request* request, Response* response) {
      if (Lattix::Http::ExpectsContinue(request)) {
         response->SendContinue();
      }
      Ref<Response> held(response);
      HttpTest::ReadWholeBody(request, [held](const std::string& body, bool failed) {
         HttpTest::AnswerText(held.Get(), failed ? "failed" : std::to_string(body.size()));
      });
   };
   StartService(GetParam(), {{"/x", handler}});
   OvoTest::TempDir directory;
   std::string file = directory.Write("body", std::string(5000, 'p'));
   std::string output = Curl(GetParam(), "-H 'Expect: 100-continue' --data-binary @" + file +
                                            " -w '|%{http_code}' " + Url(GetParam(), "/x"));
   EXPECT_EQ("5000|200", output);
}

INSTANTIATE_TEST_SUITE_P(HttpSvc, HttpSvcCurlTest,
                         ::testing::Values(Transport::TCP, Transport::TLS, Transport::UNIX),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                            return std::string(HttpTest::TransportName(info.param));
                         });

// The names of the process's threads, from /proc.
std::multiset<std::string> ThreadNames()
{
   std::multiset<std::string> names;
   DIR* tasks = opendir("/proc/self/task");
   if (tasks == nullptr) {
      return names;
   }
   while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') {
         continue;
      }
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
   }
   closedir(tasks);
   return names;
}

bool IsPoolThreadName(const std::string& name)
{
   for (const char* kind : {"IO", "worker", "fair", "poll"}) {
      std::string suffix = kind;
      if (name == suffix || (name.size() > suffix.size() &&
                             name.compare(name.size() - suffix.size() - 1, std::string::npos, "-" + suffix) == 0)) {
         return true;
      }
   }
   return false;
}

TEST_F(HttpSvcTest, ManyKeepAliveConnectionsAreAllAnsweredOnThePoolsThreads)
{
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}}, &Lattix::Http::CreateHttpSvc,
                Lattix::Http::GetDefaultSecurityHeaders(), nullptr, Lattix::Service::LOG_INFO);
   std::multiset<std::string> before = ThreadNames();
   constexpr int kConnections = 64;
   constexpr int kRequests = 100;
   std::atomic<int> answered{0};
   std::atomic<int> wrong{0};
   std::vector<std::thread> clients;
   for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
         RawClient client;
         if (!client.ConnectTcp(servicePort)) {
            ++wrong;
            return;
         }
         for (int r = 0; r < kRequests; ++r) {
            std::string body = std::string(static_cast<size_t>((c * 131 + r * 977) % 6000), 'a' + r % 26);
            std::string request;
            switch (r % 3) {
            case 0:
               request = RequestHead("GET", "/x/" + std::to_string(r));
               body = "/x/" + std::to_string(r);
               break;
            case 1:
               request = RequestHead("POST", "/x", {"Content-Length: " + std::to_string(body.size())}) + body;
               break;
            default: {
               char sizeLine[16];
               snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", body.size());
               request = RequestHead("PUT", "/x", {"Transfer-Encoding: chunked"}) +
                         (body.empty() ? "" : sizeLine + body + "\r\n") + "0\r\n\r\n";
            }
            }
            client.Send(request);
            Answer answer = client.ReadAnswer(false, HttpTest::Milliseconds(30000));
            if (!answer.complete || answer.status != 200 || answer.body != body) {
               ++wrong;
               return;
            }
            ++answered;
         }
      });
   }
   for (std::thread& client : clients) {
      client.join();
   }
   EXPECT_EQ(0, wrong.load());
   EXPECT_EQ(kConnections * kRequests, answered.load());
   std::multiset<std::string> after = ThreadNames();
   for (const std::string& name : after) {
      if (after.count(name) > before.count(name)) {
         EXPECT_TRUE(IsPoolThreadName(name)) << "a thread of its own: " << name;
      }
   }
}

} // namespace
