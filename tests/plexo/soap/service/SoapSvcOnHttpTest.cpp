#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "lattix/http/ConnectionTable.h"
#include "lattix/http/HttpSession.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/SessionServices.h"
#include "lattix/main/StringUtils.h"
#include "plexo/soap/Reply.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/SoapRequest.h"
#include "plexo/soap/SoapRequestHandler.h"
#include "plexo/soap/service/SoapSvcOnHttpImpl.h"
#include "plexo/typeSystem/AppAccess.h"
#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/HttpSessionTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThrottledLines.h"

namespace {

using HttpTest::Answer;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;
using Lattix::Http::HttpSessionSettings;
using Lattix::Http::GetHttpSessionMap;
using Plexo::Soap::Service::SoapSvcOnHttpImpl;

const char STATE_PATTERN[] =
   "<\\?xml version=\"1\\.0\" encoding=\"UTF-8\"\\?><service><instanceId>"
   "(52[0-9a-f]{6}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})</instanceId></service>";

// What one SOAP call was handed.
struct Call {
   std::string clientDescription;
   bool withSession = false;
   bool actionSet = false;
   std::string action;
   bool userAgentSet = false;
   std::string userAgent;
   std::string clientName;
   std::string body;
};

// Hands every request on to the handler it wraps and counts the POSTs handed on.
class PostCounter : public Lattix::Http::RequestHandler, public Lattix::ObjectImpl {
public:
   explicit PostCounter(Lattix::Http::RequestHandler* inner) : inner_(inner) {}

   void HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Ref<Lattix::WeakLink> link;
      response->GetWeakLink(link);
      inner_->HandlePost(request, response);
      std::lock_guard<std::mutex> guard(lock_);
      ++posts_;
      answers_.push_back(link);
      changed_.notify_all();
   }
   void HandleDelete(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      inner_->HandleDelete(request, response);
   }
   void HandleHead(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      inner_->HandleHead(request, response);
   }
   void HandleGet(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      inner_->HandleGet(request, response);
   }
   void HandlePut(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      inner_->HandlePut(request, response);
   }
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }

   // False when the count was not reached in a minute.
   bool WaitForPosts(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return posts_ >= count; });
   }

   // False when a response of the posts is still held after a minute: its
   // read ahead, which holds it, has not ended.
   bool WaitForPostsEnded()
   {
      return HttpSessionTest::WaitUntil(
         [this] {
            std::lock_guard<std::mutex> guard(lock_);
            for (const Ref<Lattix::WeakLink>& link : answers_) {
               if (!link->IsExpired()) {
                  return false;
               }
            }
            return true;
         },
         std::chrono::minutes(1));
   }

protected:
   ~PostCounter() override = default;

private:
   Ref<Lattix::Http::RequestHandler> inner_;
   std::mutex lock_;
   std::condition_variable changed_;
   size_t posts_ = 0;
   std::vector<Ref<Lattix::WeakLink>> answers_;
};

// Records each call, reads the body in parts and answers it through the reply.
class RecordingSoapHandler : public Plexo::Soap::SoapRequestHandler {
public:
   void HandleRequest(Plexo::Soap::SoapRequest* request, Plexo::Soap::Reply* reply,
                      Lattix::Session* session, const std::string& clientDescription) override
   {
      auto call = std::make_shared<Call>();
      call->clientDescription = clientDescription;
      call->withSession = session != nullptr;
      call->actionSet = request->GetSoapAction(call->action);
      call->userAgentSet = request->GetUserAgent(call->userAgent);
      request->GetClientName(call->clientName);
      ReadBody(Ref<Plexo::Soap::SoapRequest>(request), Ref<Plexo::Soap::Reply>(reply), call);
   }

   std::vector<Call> Calls()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return calls_;
   }

   // False when the count was not reached in a minute.
   bool WaitForCalls(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return calls_.size() >= count; });
   }

protected:
   ~RecordingSoapHandler() override = default;

private:
   struct Reading {
      char piece[100];
   };

   void ReadBody(const Ref<Plexo::Soap::SoapRequest>& request, const Ref<Plexo::Soap::Reply>& reply,
                 const std::shared_ptr<Call>& call)
   {
      auto reading = std::make_shared<Reading>();
      Ref<RecordingSoapHandler> self(this);
      request->ReadAsync(reading->piece, sizeof reading->piece,
                         [self, request, reply, call, reading](Plexo::Soap::SoapRequest*,
                                                               Lattix::Exception* error, int32_t count) {
                            if (error == nullptr && count > 0) {
                               call->body.append(reading->piece, static_cast<size_t>(count));
                               self->ReadBody(request, reply, call);
                               return;
                            }
                            self->Answer(reply.Get(), *call);
                         });
   }

   void Answer(Plexo::Soap::Reply* reply, const Call& call)
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         calls_.push_back(call);
         changed_.notify_all();
      }
      const std::string text = "<answered>" + std::to_string(call.body.size()) + "</answered>";
      // A caller gone already cannot hear it; nothing is thrown out of the completion.
      try {
         reply->Write(text.data(), static_cast<int32_t>(text.size()));
         reply->End();
      } catch (const Lattix::Exception&) {
      }
   }

   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<Call> calls_;
};

// The application access with a configuration of the test's own, installed
// while it lives; the one installed before comes back after.
class ScopedSoapConfig : public Plexo::AppAccess {
public:
   ScopedSoapConfig() : previous_(Plexo::GetAppAccess())
   {
      Lattix::Service::CreateScratchConfig(config_);
      Plexo::SetAppAccess(this);
   }
   ~ScopedSoapConfig() { Plexo::SetAppAccess(previous_); }
   ScopedSoapConfig(const ScopedSoapConfig&) = delete;
   ScopedSoapConfig& operator=(const ScopedSoapConfig&) = delete;

   void Set(const std::string& path, const std::string& value)
   {
      Ref<Lattix::Service::Config::View> root;
      config_->GetRootView(root);
      root->Set(path, value);
   }

   bool IsAppInitialized() override { return true; }
   void GetConfig(Ref<Lattix::Service::Config>& out) override { out = config_; }
   void SetStaticInitHook(std::function<void()> hook) override
   {
      if (previous_ != nullptr) {
         previous_->SetStaticInitHook(std::move(hook));
      }
   }
   void ScheduleOnce(int64_t delayMicros, std::function<void()> function) override
   {
      if (previous_ != nullptr) {
         previous_->ScheduleOnce(delayMicros, std::move(function));
      }
   }

private:
   Plexo::AppAccess* previous_;
   Ref<Lattix::Service::Config> config_;
};

// The process session map's settings as the test found them, put back after.
class SavedSessionSettings {
public:
   SavedSessionSettings() { GetHttpSessionMap().GetHttpSessionSettings(saved); }
   ~SavedSessionSettings() { GetHttpSessionMap().SetHttpSessionSettings(saved); }

   HttpSessionSettings saved;
};

HttpSessionSettings CurrentSettings()
{
   HttpSessionSettings settings;
   GetHttpSessionMap().GetHttpSessionSettings(settings);
   return settings;
}

// A SOAP service over a real HTTP service on loopback, with real files
// under a temporary directory and a fresh session pool for each test.
class SoapSvcOnHttpTest : public HttpTest::HttpServiceSuite {
protected:
   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      logger = Lattix::Service::GetDefaultLogger()->CreateChild("soapSvcOnHttpTest");
      logger->level = Lattix::Service::LOG_TRIVIA;
      handler = new RecordingSoapHandler;
   }

   void TearDown() override
   {
      for (const Ref<SoapSvcOnHttpImpl>& soap : soapServices_) {
         soap->Stop();
      }
      soapServices_.clear();
      HttpServiceSuite::TearDown();
      // A connection ends on a pool thread after its client went, and its last
      // response ends its session's use through the session services: those
      // must outlive every connection of the case.
      if (connections_) {
         EXPECT_TRUE(HttpSessionTest::WaitUntil([this] { return connections_->Count() == 0; },
                                                std::chrono::milliseconds(60000)));
      }
      services.CloseAllSessions();
   }

   // A started SOAP service on a new HTTP service; servicePort is its port.
   Ref<SoapSvcOnHttpImpl> StartSoap(const std::string& documentRoot)
   {
      Ref<SoapSvcOnHttpImpl> soap = CreateSoap(documentRoot);
      soap->Start();
      return soap;
   }

   Ref<SoapSvcOnHttpImpl> CreateSoap(const std::string& documentRoot)
   {
      http = CreateService(Transport::TCP);
      // Counted only, never bounded or short of bytes.
      if (!connections_) {
         connections_ = std::make_shared<Lattix::Http::ConnectionTable>(1000000, logger, INT64_MAX / 4);
      }
      http->ShareConnectionTable(connections_);
      Ref<SoapSvcOnHttpImpl> soap(new SoapSvcOnHttpImpl(logger, http, documentRoot));
      soap->SetRequestHandler(Ref<Plexo::Soap::SoapRequestHandler>(handler.Get()));
      soapServices_.push_back(soap);
      return soap;
   }

   Answer Send(const std::string& bytes, uint16_t port = 0, bool headRequest = false)
   {
      RawClient client;
      EXPECT_TRUE(client.ConnectTcp(port != 0 ? port : servicePort));
      EXPECT_TRUE(client.Send(bytes));
      return client.ReadAnswer(headRequest);
   }

   Answer Get(const std::string& target, uint16_t port = 0)
   {
      return Send(RequestHead("GET", target, {"Host: 127.0.0.1"}), port);
   }

   Answer Post(const std::vector<std::string>& fields, const std::string& body = "<soapenv:Envelope/>")
   {
      std::vector<std::string> all = {"Host: 127.0.0.1", "Content-Type: text/xml",
                                      "Content-Length: " + std::to_string(body.size())};
      all.insert(all.end(), fields.begin(), fields.end());
      return Send(RequestHead("POST", "/sdk", all) + body);
   }

   static std::string InstanceId(const Answer& answer)
   {
      std::smatch match;
      return std::regex_match(answer.body, match, std::regex(STATE_PATTERN)) ? match[1].str() : "";
   }

   Ref<Lattix::Service::Logger> logger;
   Ref<RecordingSoapHandler> handler;
   // The HTTP service under the SOAP service CreateSoap made last.
   Ref<Lattix::Http::HttpSvc> http;
   HttpSessionTest::SessionServicesScope services;
   SavedSessionSettings savedSettings;

private:
   std::vector<Ref<SoapSvcOnHttpImpl>> soapServices_;
   // Every connection of the services CreateSoap made.
   std::shared_ptr<Lattix::Http::ConnectionTable> connections_;
};

TEST_F(SoapSvcOnHttpTest, ServiceStateAnswersPathsEndingInService)
{
   OvoTest::TempDir root;
   StartSoap(root.Path());
   struct Case {
      const char* target;
      bool state;
   };
   const Case cases[] = {
      {"/service", true},
      {"/x/service?y", true},
      {"/sdk/service?", true},
      {"/a/b/service", true},
      {"/servicex", false},
      {"/service/", false},
      {"/x/service.wsdl", false},
      {"/servic", false},
   };
   std::string firstId;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      HttpTest::LogWatch log;
      Answer answer = Get(c.target);
      if (!c.state) {
         EXPECT_EQ(404, answer.status) << answer.raw;
         EXPECT_EQ("", InstanceId(answer));
         continue;
      }
      EXPECT_EQ(200, answer.status) << answer.raw;
      EXPECT_EQ("text/xml; charset=utf-8", answer.Field("Content-Type"));
      EXPECT_EQ("no-cache", answer.Field("Cache-Control"));
      EXPECT_EQ(std::to_string(answer.body.size()), answer.Field("Content-Length"));
      std::string id = InstanceId(answer);
      ASSERT_NE("", id) << answer.body;
      if (firstId.empty()) {
         firstId = id;
      }
      EXPECT_EQ(firstId, id);
      ASSERT_TRUE(log.WaitForText("Responded to service state request; <"));
      EXPECT_NE(std::string::npos, log.LineWith("Responded to service state request; <").find(" verbose "));
   }
   EXPECT_TRUE(handler->Calls().empty());
}

// The service-state document needs no session: any caller may ask for it as
// often as it likes, and none is made for it, so that at the open-session
// limit it evicts no caller's session that is waiting for its login.
TEST_F(SoapSvcOnHttpTest, TheServiceStateMakesNoSession)
{
   StartSoap("");
   Ref<Lattix::Session> waiting;
   ASSERT_TRUE(GetHttpSessionMap().CreateSession(Lattix::GenerateUuid(), Plexo::Soap::SOAP_SESSION_COOKIE, "",
                                                 nullptr, waiting));
   HttpSessionSettings limited = CurrentSettings();
   limited.maxSessionCount = static_cast<int64_t>(GetHttpSessionMap().GetOpenSessionCount());
   GetHttpSessionMap().SetHttpSessionSettings(limited);
   const std::string cookie = std::string("Cookie: ") + Plexo::Soap::SOAP_SESSION_COOKIE + "=";
   struct Case {
      const char* name;
      std::vector<std::string> fields;
   };
   const Case cases[] = {
      {"no cookie", {}},
      {"a cookie naming no session", {cookie + "\"0123456789abcdef\""}},
      {"an empty cookie", {cookie}},
   };
   const size_t before = GetHttpSessionMap().GetOpenSessionCount();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> fields = {"Host: 127.0.0.1"};
      fields.insert(fields.end(), c.fields.begin(), c.fields.end());
      for (int ask = 0; ask < 3; ++ask) {
         Answer answer = Send(RequestHead("GET", "/service", fields));
         EXPECT_EQ(200, answer.status) << answer.raw;
         EXPECT_NE("", InstanceId(answer));
         EXPECT_EQ("", answer.Field("Set-Cookie")) << answer.raw;
      }
      EXPECT_EQ(before, GetHttpSessionMap().GetOpenSessionCount());
      EXPECT_FALSE(waiting->IsClosed());
   }
}

TEST_F(SoapSvcOnHttpTest, EachServiceHasItsOwnInstanceId)
{
   StartSoap("");
   uint16_t firstPort = servicePort;
   StartSoap("");
   uint16_t secondPort = servicePort;
   std::string first = InstanceId(Get("/service", firstPort));
   std::string second = InstanceId(Get("/service", secondPort));
   ASSERT_NE("", first);
   ASSERT_NE("", second);
   EXPECT_NE(first, second);
   EXPECT_EQ(first, InstanceId(Get("/service", firstPort)));
}

// Files under the root, "?wsdl" read as ".wsdl"; parent steps, directories,
// special files and links out of the root (also into a sibling whose name
// starts with the root's) are not found.
TEST_F(SoapSvcOnHttpTest, DescriptionFilesComeOnlyFromUnderTheRoot)
{
   OvoTest::TempDir top;
   const std::string root = top.File("doc");
   std::filesystem::create_directories(root + "/api/sub");
   std::filesystem::create_directories(top.File("docs"));
   const std::string wsdl = "<definitions name=\"zeb\"/>";
   const std::string plain = "<types/>";
   const std::string big(50000, 'b');
   OvoTest::TempDir::WriteFile(root + "/api/zeb.wsdl", wsdl);
   OvoTest::TempDir::WriteFile(root + "/api/plain.xml", plain);
   OvoTest::TempDir::WriteFile(root + "/big.xml", big);
   OvoTest::TempDir::WriteFile(root + "/empty.xml", "");
   OvoTest::TempDir::WriteFile(top.File("docs/secret.xml"), "secret");
   OvoTest::TempDir::WriteFile(top.File("outside.xml"), "outside");
   std::filesystem::create_symlink("../docs/secret.xml", root + "/sibling.xml");
   std::filesystem::create_symlink(top.File("outside.xml"), root + "/outside.xml");
   std::filesystem::create_symlink(top.Path(), root + "/up");
   std::filesystem::create_symlink("api/plain.xml", root + "/inner.xml");
   ASSERT_EQ(0, ::mkfifo((root + "/pipe").c_str(), 0600));
   StartSoap(root);

   struct Case {
      const char* target;
      int status;
      std::string body;
   };
   const Case cases[] = {
      {"/api/zeb?wsdl", 200, wsdl},
      {"/api/zeb.wsdl", 200, wsdl},
      {"/api/plain.xml", 200, plain},
      {"/inner.xml", 200, plain},
      {"/big.xml", 200, big},
      {"/empty.xml", 200, ""},
      {"/api/plain?wsdl", 404, ""},
      {"/api/zeb.wsdl?wsdl", 404, ""},
      {"/api/plain.xml?x=1", 404, ""},
      {"/missing.xml", 404, ""},
      {"/api/../api/plain.xml", 404, ""},
      {"/api/%2e%2e/api/plain.xml", 404, ""},
      {"/../doc/api/plain.xml", 404, ""},
      {"/", 404, ""},
      {"/api", 404, ""},
      {"/api/sub", 404, ""},
      {"/api/sub/..", 404, ""},
      {"/..", 404, ""},
      {"/sibling.xml", 404, ""},
      {"/outside.xml", 404, ""},
      {"/up/outside.xml", 404, ""},
      {"/up/docs/secret.xml", 404, ""},
      {"/pipe", 404, ""},
      {"/api/plain.xml%00.wsdl", 404, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      Answer answer = Get(c.target);
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(c.status, answer.status) << answer.head;
      if (c.status != 200) {
         EXPECT_EQ("", answer.body);
         continue;
      }
      EXPECT_EQ(c.body, answer.body);
      EXPECT_EQ("text/xml; charset=utf-8", answer.Field("Content-Type"));
      EXPECT_EQ("no-cache", answer.Field("Cache-Control"));
      EXPECT_EQ(std::to_string(c.body.size()), answer.Field("Content-Length"));
   }
   EXPECT_TRUE(handler->Calls().empty());
}

TEST_F(SoapSvcOnHttpTest, FilesAreServedWhenTheRootIsReachedThroughALink)
{
   OvoTest::TempDir top;
   std::filesystem::create_directories(top.File("real"));
   OvoTest::TempDir::WriteFile(top.File("real/a.wsdl"), "<a/>");
   std::filesystem::create_symlink(top.File("real"), top.File("link"));
   StartSoap(top.File("link"));
   Answer answer = Get("/a?wsdl");
   EXPECT_EQ(200, answer.status) << answer.raw;
   EXPECT_EQ("<a/>", answer.body);
}

TEST_F(SoapSvcOnHttpTest, DocumentRootIsResolvedOnce)
{
   OvoTest::TempDir top;
   std::filesystem::create_directories(top.File("doc"));
   OvoTest::TempDir::WriteFile(top.File("file.xml"), "x");
   const std::string canonical = std::filesystem::canonical(top.File("doc")).string();
   const std::string relative =
      std::filesystem::relative(top.File("doc"), std::filesystem::current_path()).string();
   struct Case {
      std::string configured;
      std::string expected;
      bool warned;
   };
   const Case cases[] = {
      {"", "", false},
      {top.File("doc"), canonical, false},
      {top.File("doc/"), canonical, false},
      {relative, canonical, false},
      {top.File("missing"), "", true},
      {top.File("file.xml"), "", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.configured);
      HttpTest::LogWatch log;
      Ref<SoapSvcOnHttpImpl> soap = CreateSoap(c.configured);
      EXPECT_EQ(c.expected, soap->GetRequestHandler()->GetDocumentRoot());
      const std::string warning = "Document root not found at " + c.configured;
      EXPECT_EQ(c.warned, log.LineWith(warning).find(" warning ") != std::string::npos) << log.Text();
   }
}

TEST_F(SoapSvcOnHttpTest, GetWithoutRootIsNotImplemented)
{
   StartSoap("");
   HttpTest::LogWatch log;
   Answer answer = Send(RequestHead("GET", "/api/zeb?wsdl",
                                    {"Host: 127.0.0.1", "Authorization: Basic dXNlcjpzM2NyZXQ="}));
   EXPECT_EQ(501, answer.status) << answer.raw;
   EXPECT_EQ("", answer.body);
   EXPECT_TRUE(log.WaitForText("trace: _wsdlRoot.empty()"));
   EXPECT_NE(std::string::npos, log.LineWith("Empty WSDL root, failing").find(" warning "));
   // Continuation lines of a record begin with "--> ".
   const std::string text = log.Text();
   size_t request = text.find("Request:\n--> <");
   ASSERT_NE(std::string::npos, request) << text;
   EXPECT_NE(std::string::npos, log.LineWith("sub=soapSvcOnHttpTest] Request:").find(" warning "));
   size_t head = text.find("GET /api/zeb?wsdl HTTP/1.1", request);
   EXPECT_LT(head, text.find(">,\n--> trace: _wsdlRoot.empty()", request));
   // The request's text form hides its credentials.
   EXPECT_NE(std::string::npos, text.find("Authorization: (hidden)", request)) << text;
   EXPECT_EQ(std::string::npos, text.find("dXNlcjpzM2NyZXQ=")) << text;
   // The service state does not need a root.
   EXPECT_EQ(200, Get("/service").status);
}

TEST_F(SoapSvcOnHttpTest, PostHandsTheCallerToTheSoapHandler)
{
   StartSoap("");
   struct Case {
      std::vector<std::string> fields;
      std::string description;
      bool userAgentSet;
      std::string userAgent;
      std::string clientName;
      bool actionSet;
      std::string action;
   };
   const std::string cookie = std::string("Cookie: ") + Plexo::Soap::CLIENT_NAME_COOKIE + "=console-7";
   const Case cases[] = {
      {{}, "X-Forwarded-For: ; UserAgent: <unset>", false, "", "", false, ""},
      {{"User-Agent: probe/1.0"}, "X-Forwarded-For: ; UserAgent: probe/1.0", true, "probe/1.0", "", false,
       ""},
      {{"X-Forwarded-For: 10.1.2.3"}, "X-Forwarded-For: 10.1.2.3; UserAgent: <unset>", false, "", "", false,
       ""},
      {{"User-Agent: probe/1.0", "X-Forwarded-For: 10.1.2.3", cookie, "SOAPAction: \"urn:zeb25/8.0\""},
       "X-Forwarded-For: 10.1.2.3; UserAgent: probe/1.0", true, "probe/1.0", "console-7", true,
       "\"urn:zeb25/8.0\""},
      {{"User-Agent: ", "SOAPAction: "}, "X-Forwarded-For: ; UserAgent: ", true, "", "", true, ""},
   };
   const std::string body = "<soapenv:Envelope>" + std::string(300, ' ') + "</soapenv:Envelope>";
   size_t seen = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.description);
      HttpTest::LogWatch log;
      Answer answer = Post(c.fields, body);
      EXPECT_EQ(200, answer.status) << answer.raw;
      EXPECT_EQ("text/xml; charset=utf-8", answer.Field("Content-Type"));
      EXPECT_EQ("no-cache", answer.Field("Cache-Control"));
      EXPECT_NE(std::string::npos, answer.body.find("<answered>" + std::to_string(body.size()) + "</answered>"))
         << answer.body;
      std::vector<Call> calls = handler->Calls();
      ASSERT_EQ(seen + 1, calls.size());
      const Call& call = calls[seen++];
      EXPECT_EQ(c.description, call.clientDescription);
      EXPECT_TRUE(call.withSession);
      EXPECT_EQ(c.userAgentSet, call.userAgentSet);
      EXPECT_EQ(c.userAgent, call.userAgent);
      EXPECT_EQ(c.clientName, call.clientName);
      EXPECT_EQ(c.actionSet, call.actionSet);
      EXPECT_EQ(c.action, call.action);
      EXPECT_EQ(body, call.body);
      EXPECT_NE(std::string::npos, log.LineWith("sub=soapSvcOnHttpTest] " + c.description).find(" trivia "))
         << log.Text();
   }
}

TEST_F(SoapSvcOnHttpTest, PostWithoutASessionIsUnavailable)
{
   StartSoap("");
   // One session in use and none that may be evicted: the map is at its limit.
   Ref<Lattix::Session> held;
   ASSERT_TRUE(GetHttpSessionMap().CreateSession(Lattix::GenerateUuid(), Plexo::Soap::SOAP_SESSION_COOKIE, "",
                                                 nullptr, held));
   held->BeginUse();
   HttpSessionSettings limited = CurrentSettings();
   limited.maxSessionCount = static_cast<int64_t>(GetHttpSessionMap().GetOpenSessionCount());
   GetHttpSessionMap().SetHttpSessionSettings(limited);

   HttpTest::LogWatch log;
   Answer answer = Post({"User-Agent: probe/1.0"});
   EXPECT_EQ(503, answer.status) << answer.raw;
   EXPECT_EQ("", answer.body);
   EXPECT_NE("", log.LineWith("Out of HTTP sessions: Limited to "));
   EXPECT_TRUE(handler->Calls().empty());
   // The service state answers without a session.
   EXPECT_NE("", InstanceId(Get("/service")));
   held->EndUse();
}

// True when no request holds a session: the sessions at the limit can be evicted.
bool NoSessionInUse()
{
   Ref<Lattix::SessionPool> pool;
   Lattix::GetSessionServices()->GetSessionPool(pool);
   std::vector<Ref<Lattix::Session>> sessions;
   pool->GetAllSessions(sessions);
   for (const Ref<Lattix::Session>& session : sessions) {
      if (session->IsInUse()) {
         return false;
      }
   }
   return true;
}

// Requests handed to the service whose bodies have not come whole take no
// session: with as many of them as the map has sessions, a whole request is
// still answered, and each waiting one is once its body is in.
TEST_F(SoapSvcOnHttpTest, RequestsWaitingForTheirBodyHoldNoSession)
{
   ScopedSoapConfig config;
   config.Set("plexo/soapRequest/maxUnauthenticatedDocSize", "65536");
   Ref<SoapSvcOnHttpImpl> soap = CreateSoap("");
   Ref<PostCounter> counter(new PostCounter(http->GetDefaultRequestHandler()));
   http->SetDefaultRequestHandler(Ref<Lattix::Http::RequestHandler>(counter.Get()));
   soap->Start();
   constexpr size_t kWaiting = 3;
   HttpSessionSettings limited = CurrentSettings();
   limited.maxSessionCount = static_cast<int64_t>(GetHttpSessionMap().GetOpenSessionCount() + kWaiting);
   GetHttpSessionMap().SetHttpSessionSettings(limited);

   const std::string body = "<soapenv:Envelope>" + std::string(200, ' ') + "</soapenv:Envelope>";
   const std::string chunk = "<soapenv:Envelope>";
   struct Case {
      const char* name;
      std::string framing;  // the field that frames the body
      std::string sent;     // what comes before the wait
      std::string rest;
      size_t length;        // of the body the handler reads
   };
   const Case cases[] = {
      {"head only", "Content-Length: " + std::to_string(body.size()), "", body, body.size()},
      {"half the body", "Content-Length: " + std::to_string(body.size()), body.substr(0, body.size() / 2),
       body.substr(body.size() / 2), body.size()},
      {"chunks without the last", "Transfer-Encoding: chunked",
       "12\r\n" + chunk + "\r\n", "0\r\n\r\n", chunk.size()},
   };
   size_t posts = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::unique_ptr<RawClient>> waiting;
      for (size_t i = 0; i < kWaiting; ++i) {
         waiting.emplace_back(new RawClient);
         ASSERT_TRUE(waiting.back()->ConnectTcp(servicePort));
         ASSERT_TRUE(waiting.back()->Send(
            RequestHead("POST", "/sdk", {"Host: 127.0.0.1", "Content-Type: text/xml", c.framing}) + c.sent));
      }
      posts += kWaiting;
      ASSERT_TRUE(counter->WaitForPosts(posts));

      Answer whole = Post({}, body);
      ++posts;
      EXPECT_EQ(200, whole.status) << whole.raw;
      EXPECT_NE(std::string::npos, whole.body.find("<answered>" + std::to_string(body.size()) + "</answered>"))
         << whole.body;

      for (const std::unique_ptr<RawClient>& client : waiting) {
         // The map is full: the session this body makes evicts an earlier one,
         // which the server lets go a little after its client has the answer.
         ASSERT_TRUE(HttpSessionTest::WaitUntil(NoSessionInUse));
         ASSERT_TRUE(client->Send(c.rest));
         Answer answer = client->ReadAnswer();
         EXPECT_EQ(200, answer.status) << answer.raw;
         EXPECT_NE(std::string::npos, answer.body.find("<answered>" + std::to_string(c.length) + "</answered>"))
            << answer.body;
      }
   }
   // A body longer than the bound is read ahead only that far; the rest still reaches the handler.
   const std::string large(70000, ' ');
   RawClient client;
   ASSERT_TRUE(client.ConnectTcp(servicePort));
   ASSERT_TRUE(client.Send(RequestHead("POST", "/sdk",
                                       {"Host: 127.0.0.1", "Content-Type: text/xml",
                                        "Content-Length: " + std::to_string(large.size())}) +
                           large.substr(0, 69990)));
   ASSERT_TRUE(counter->WaitForPosts(posts + 1));
   ASSERT_TRUE(client.Send(large.substr(69990)));
   Answer answer = client.ReadAnswer();
   EXPECT_EQ(200, answer.status) << answer.raw;
   EXPECT_NE(std::string::npos, answer.body.find("<answered>70000</answered>")) << answer.body;
   for (const Call& call : handler->Calls()) {
      EXPECT_TRUE(call.withSession);
   }

   // A caller that goes away before its body is in gets no session made, and
   // its call never reaches the SOAP handler.
   const size_t calls = handler->Calls().size();
   const size_t open = GetHttpSessionMap().GetOpenSessionCount();
   HttpTest::LogWatch log;
   RawClient leaving;
   ASSERT_TRUE(leaving.ConnectTcp(servicePort));
   ASSERT_TRUE(leaving.Send(RequestHead("POST", "/sdk",
                                        {"Host: 127.0.0.1", "Content-Type: text/xml",
                                         "Content-Length: " + std::to_string(body.size())}) +
                            body.substr(0, 10)));
   ASSERT_TRUE(counter->WaitForPosts(posts + 2));
   leaving.Reset();
   ASSERT_TRUE(log.WaitForText("did not come whole"));
   EXPECT_EQ(calls, handler->Calls().size());
   // Earlier sessions may leave meanwhile; none may come.
   EXPECT_LE(GetHttpSessionMap().GetOpenSessionCount(), open);
}

// An HTTP/2 caller that resets its streams before their bodies are in, or
// whose connection ends, has gone: each read ahead fails, and neither a
// session is made nor the SOAP handler called for it, however many such
// streams there are, so the map never runs out for the whole request that
// comes next.
TEST_F(SoapSvcOnHttpTest, StreamsResetOrCutOffBeforeTheirBodyMakeNoSession)
{
   ScopedSoapConfig config;
   config.Set("plexo/soapRequest/maxUnauthenticatedDocSize", "65536");
   Ref<SoapSvcOnHttpImpl> soap = CreateSoap("");
   Ref<PostCounter> counter(new PostCounter(http->GetDefaultRequestHandler()));
   http->SetDefaultRequestHandler(Ref<Lattix::Http::RequestHandler>(counter.Get()));
   soap->Start();
   HttpTest::LogWatch log;
   const size_t open = GetHttpSessionMap().GetOpenSessionCount();
   HttpSessionSettings limited = CurrentSettings();
   limited.maxSessionCount = static_cast<int64_t>(open + 3);
   GetHttpSessionMap().SetHttpSessionSettings(limited);

   constexpr int kStreams = 20;
   const Http2Test::Fields post = Http2Test::Request("POST", "/sdk", {{"content-type", "text/xml"}});
   struct Case {
      const char* name;
      bool reset;  // else the connection ends
   };
   size_t posts = 0;
   const auto start = std::chrono::steady_clock::now();
   for (const Case& c : {Case{"streams reset", true}, Case{"the connection closed", false}}) {
      SCOPED_TRACE(c.name);
      Http2Test::Peer peer(servicePort);
      ASSERT_TRUE(peer.Connected());
      ASSERT_TRUE(peer.Preface());
      ASSERT_TRUE(peer.Headers(1, post, false, 0, kStreams));
      posts += kStreams;
      ASSERT_TRUE(counter->WaitForPosts(posts));
      if (c.reset) {
         for (int index = 0; index < kStreams; ++index) {
            ASSERT_TRUE(peer.Rst(1 + 2 * static_cast<uint32_t>(index), 8));
         }
      } else {
         ASSERT_TRUE(peer.Close());
      }
      ASSERT_TRUE(counter->WaitForPostsEnded());
   }
   // Each caller's reset is a line of one reason, however many there are.
   EXPECT_TRUE(log.WaitForText("did not come whole"));
   EXPECT_LE(log.LinesWith("did not come whole").size(), OvoTest::ThrottledLinesSince(start));
   EXPECT_TRUE(handler->Calls().empty());
   EXPECT_LE(GetHttpSessionMap().GetOpenSessionCount(), open);
   EXPECT_EQ("", log.LineWith("Out of HTTP sessions"));

   Answer whole = Post({});
   EXPECT_EQ(200, whole.status) << whole.raw;
   ASSERT_TRUE(handler->WaitForCalls(1));
   EXPECT_TRUE(handler->Calls().back().withSession);
}

// What unauthenticated bodies are read ahead into counts against the
// connections' byte budget: once declared lengths that never come have
// spent it, the next such request is answered 503, while a small request
// still fits in what its own connection may hold and is answered.
TEST_F(SoapSvcOnHttpTest, BodiesReadAheadPastTheByteBudgetAreRefused)
{
   ScopedSoapConfig config;
   config.Set("plexo/soapRequest/maxUnauthenticatedDocSize", "65536");
   services.SetConfig("lattix/http/maxHeldBytes", "100000");
   Ref<SoapSvcOnHttpImpl> soap = CreateSoap("");
   Ref<PostCounter> counter(new PostCounter(http->GetDefaultRequestHandler()));
   http->SetDefaultRequestHandler(Ref<Lattix::Http::RequestHandler>(counter.Get()));
   http->SetMaxConnections(16);
   soap->Start();
   // Each declares 65,000 bytes and sends 100: its room, past its own 32 KB,
   // takes 32,233 bytes of the 100,000; the fourth finds too few.
   std::vector<std::unique_ptr<RawClient>> waiting;
   Answer refused;
   for (size_t index = 0; index < 4; ++index) {
      waiting.emplace_back(new RawClient);
      ASSERT_TRUE(waiting.back()->ConnectTcp(servicePort));
      ASSERT_TRUE(waiting.back()->Send(
         RequestHead("POST", "/sdk", {"Host: 127.0.0.1", "Content-Type: text/xml", "Content-Length: 65000"}) +
         std::string(100, ' ')));
      ASSERT_TRUE(counter->WaitForPosts(index + 1));
   }
   refused = waiting.back()->ReadAnswer();
   EXPECT_EQ(503, refused.status) << refused.raw;
   EXPECT_LE(http->GetHeldBytesForTests(), 100000);
   Answer whole = Post({});
   EXPECT_EQ(200, whole.status) << whole.raw;
}

// The room a body is read ahead into goes back to its connection's hold once
// the handler has read it: a keep-alive connection of a bounded service that
// carries one unauthenticated request after another, each declaring more than
// the connection's own bytes, holds no more than a grant's spare beyond them
// between requests, and every one is answered.
TEST_F(SoapSvcOnHttpTest, EachBodyReadAheadGivesItsRoomBackOnAKeepAliveConnection)
{
   ScopedSoapConfig config;
   config.Set("plexo/soapRequest/maxUnauthenticatedDocSize", "65536");
   services.SetConfig("lattix/http/maxHeldBytes", "1600000");
   Ref<SoapSvcOnHttpImpl> soap = CreateSoap("");
   http->SetMaxConnections(16);
   soap->Start();
   const std::string body(65000, ' ');
   const std::string post =
      RequestHead("POST", "/sdk", {"Host: 127.0.0.1", "Content-Type: text/xml", "Content-Length: 65000"}) + body;
   RawClient client;
   ASSERT_TRUE(client.ConnectTcp(servicePort));
   for (int request = 0; request < 4; ++request) {
      SCOPED_TRACE(request);
      ASSERT_TRUE(client.Send(post));
      Answer answer = client.ReadAnswer();
      EXPECT_EQ(200, answer.status) << answer.raw;
      EXPECT_NE(std::string::npos, answer.body.find("<answered>65000</answered>")) << answer.body;
      // What the connection keeps spare of its last grant may stay.
      EXPECT_TRUE(HttpSessionTest::WaitUntil(
         [&] { return http->GetHeldBytesForTests() <= Lattix::Http::ConnectionHold::GRANT_BYTES; }))
         << http->GetHeldBytesForTests() << " bytes held beyond the connection's own";
   }
   EXPECT_EQ(4u, handler->Calls().size());
}

TEST_F(SoapSvcOnHttpTest, OtherMethodsAreRefused)
{
   OvoTest::TempDir root;
   OvoTest::TempDir::WriteFile(root.File("a.xml"), "<a/>");
   StartSoap(root.Path());
   const char* const methods[] = {"DELETE", "PUT", "HEAD"};
   for (const char* method : methods) {
      SCOPED_TRACE(method);
      HttpTest::LogWatch log;
      Answer answer = Send(RequestHead(method, "/a.xml", {"Host: 127.0.0.1", "Content-Length: 0"}), 0,
                           std::string(method) == "HEAD");
      EXPECT_EQ(400, answer.status) << answer.raw;
      EXPECT_TRUE(log.WaitForText(std::string("UnimplementedRequestHandler: HTTP method ") + method +
                                  " not supported for URI /a.xml. Request from 127.0.0.1."))
         << log.Text();
   }
   EXPECT_TRUE(handler->Calls().empty());
}

TEST_F(SoapSvcOnHttpTest, SetRequestHandlerReplacesThePreviousHandler)
{
   Ref<SoapSvcOnHttpImpl> soap = StartSoap("");
   Ref<RecordingSoapHandler> second(new RecordingSoapHandler);
   soap->SetRequestHandler(Ref<Plexo::Soap::SoapRequestHandler>(second.Get()));
   EXPECT_EQ(200, Post({}).status);
   EXPECT_TRUE(handler->Calls().empty());
   EXPECT_EQ(1u, second->Calls().size());
}

TEST_F(SoapSvcOnHttpTest, StopEndsTheServiceForGood)
{
   Ref<SoapSvcOnHttpImpl> soap = StartSoap("");
   ASSERT_EQ(200, Get("/service").status);
   soap->Stop();
   EXPECT_EQ(nullptr, soap->GetRequestHandler());
   RawClient client;
   EXPECT_FALSE(client.ConnectTcp(servicePort));
   EXPECT_THROW(soap->Start(), Lattix::InvalidStateException);
   EXPECT_THROW(soap->SetRequestHandler(Ref<Plexo::Soap::SoapRequestHandler>(handler.Get())),
                Lattix::InvalidStateException);
   soap->Stop();
}

// Start takes the three keys where they are present; the map keeps its
// timeout for a value that is not positive or whose microseconds would not
// fit (logged with the key), and its header for an empty one.
TEST_F(SoapSvcOnHttpTest, StartAppliesTheSessionSettingsFromTheConfiguration)
{
   HttpSessionSettings base = savedSettings.saved;
   base.sessionTimeout = 30;
   base.maxSessionCount = 500;
   base.csrfTokenHeaderName = "Quandrel-CSRF-Token";
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> keys;
      int64_t timeout;
      int64_t count;
      std::string header;
      bool warned;
      const char* refused = nullptr;  // the out-of-range line, when one is due
   };
   const Case cases[] = {
      {"absent", {}, 30, 500, "Quandrel-CSRF-Token", false},
      {"all",
       {{Plexo::Soap::SESSION_TIMEOUT_KEY, "45"},
        {Plexo::Soap::MAX_SESSION_COUNT_KEY, "7"},
        {Plexo::Soap::CSRF_TOKEN_HEADER_NAME_KEY, "X-Test-Token"}},
       45, 7, "X-Test-Token", false},
      {"count only", {{Plexo::Soap::MAX_SESSION_COUNT_KEY, "0"}}, 30, 0, "Quandrel-CSRF-Token", false},
      {"not positive", {{Plexo::Soap::SESSION_TIMEOUT_KEY, "-5"}}, 30, 500, "Quandrel-CSRF-Token", false,
       "lattix/soap/sessionTimeout out of range: -5, ignoring and using default:30"},
      {"zero", {{Plexo::Soap::SESSION_TIMEOUT_KEY, "0"}}, 30, 500, "Quandrel-CSRF-Token", false,
       "lattix/soap/sessionTimeout out of range: 0, ignoring and using default:30"},
      {"largest minutes", {{Plexo::Soap::SESSION_TIMEOUT_KEY, "153722867280"}}, 153722867280, 500,
       "Quandrel-CSRF-Token", false},
      {"minutes past 64 bits", {{Plexo::Soap::SESSION_TIMEOUT_KEY, "153722867281"}}, 30, 500,
       "Quandrel-CSRF-Token", false,
       "lattix/soap/sessionTimeout out of range: 153722867281, ignoring and using default:30"},
      {"largest number", {{Plexo::Soap::SESSION_TIMEOUT_KEY, "9223372036854775807"}}, 30, 500,
       "Quandrel-CSRF-Token", false,
       "lattix/soap/sessionTimeout out of range: 9223372036854775807, ignoring and using default:30"},
      {"malformed",
       {{Plexo::Soap::SESSION_TIMEOUT_KEY, "soon"}, {Plexo::Soap::MAX_SESSION_COUNT_KEY, "9"}},
       30, 9, "Quandrel-CSRF-Token", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      GetHttpSessionMap().SetHttpSessionSettings(base);
      ScopedSoapConfig config;
      for (const auto& key : c.keys) {
         config.Set(key.first, key.second);
      }
      HttpTest::LogWatch log;
      Ref<SoapSvcOnHttpImpl> soap = CreateSoap("");
      // Read at Start, not before.
      EXPECT_EQ(base.sessionTimeout, CurrentSettings().sessionTimeout);
      soap->Start();
      HttpSessionSettings applied = CurrentSettings();
      EXPECT_EQ(c.timeout, applied.sessionTimeout);
      EXPECT_EQ(c.count, applied.maxSessionCount);
      EXPECT_EQ(c.header, applied.csrfTokenHeaderName);
      EXPECT_EQ(c.warned, log.Text().find(std::string("Invalid ") + Plexo::Soap::SESSION_TIMEOUT_KEY) !=
                             std::string::npos);
      std::vector<std::string> refusals = log.LinesWith("out of range");
      if (c.refused == nullptr) {
         EXPECT_TRUE(refusals.empty()) << log.Text();
      } else {
         ASSERT_EQ(1u, refusals.size()) << log.Text();
         EXPECT_NE(std::string::npos, refusals[0].find(c.refused)) << refusals[0];
         EXPECT_NE(std::string::npos, refusals[0].find(" error ")) << refusals[0];
      }
      EXPECT_EQ(200, Get("/service").status);
   }
}

} // namespace

