#include "plexo/soap/service/RequestOverHttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Tracing.h"
#include "plexo/soap/SoapNames.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/main/TestTracer.h"
#include "tests/support/PanicToStandardError.h"

namespace {

using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;
using Plexo::Soap::SoapRequest;
using Plexo::Soap::Service::RequestOverHttp;

constexpr std::chrono::seconds kWait{15};

// What one request looked like through RequestOverHttp.
struct Seen {
   bool hasAction = false;
   std::string action;
   bool hasUserAgent = false;
   std::string userAgent;
   bool hasClientName = false;
   std::string clientName;
   // The id of the request's tracing context, 0 without one.
   uint64_t traceId = 0;
   std::string text;
   std::vector<int32_t> parts;
   std::string body;
   bool sameRequest = true;
   std::string error;
};

// Extracts a context from a "trace-id" field; none without one.
class TraceIdTracer : public OvoTest::TestTracer {
public:
   using OvoTest::TestTracer::Extract;

   opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& reader) const override
   {
      std::unique_ptr<opentracing::SpanContext> context;
      auto walked = reader.ForeachKey(
         [&context](opentracing::string_view key, opentracing::string_view value) -> opentracing::expected<void> {
            if (key == "trace-id") {
               context.reset(new OvoTest::TestSpanContext(std::stoull(std::string(value)), {}));
            }
            return {};
         });
      if (!walked) {
         return opentracing::make_unexpected(walked.error());
      }
      return context;
   }
};

// Wraps the HTTP request as the SOAP service does: optional SOAPAction and
// User-Agent, the client cookie's value or the empty text.
Ref<RequestOverHttp> WrapAsSoapRequest(Lattix::Http::Request* request)
{
   Lattix::Optional<std::string> action;
   Lattix::Optional<std::string> userAgent;
   std::string value;
   if (request->GetHeader(Plexo::Soap::SOAP_ACTION_HEADER, value)) {
      action = value;
   }
   if (request->GetHeader(Plexo::Soap::USER_AGENT_HEADER, value)) {
      userAgent = value;
   }
   std::string clientName;
   Ref<Lattix::Http::Cookie> cookie;
   if (request->GetCookie(Plexo::Soap::CLIENT_NAME_COOKIE, cookie)) {
      clientName = cookie->GetValue();
   }
   return new RequestOverHttp(Lattix::Service::GetDefaultLogger(), request, action, userAgent, clientName);
}

// Reads the body in parts of at most 5 bytes, recording each part, until the
// end or a failure; then done.
struct PartReader {
   Ref<RequestOverHttp> request;
   Ref<Lattix::Http::Response> response;
   std::shared_ptr<std::promise<Seen>> result;
   Seen seen;
   char buffer[5];

   static void Next(const std::shared_ptr<PartReader>& self)
   {
      self->request->ReadAsync(self->buffer, sizeof self->buffer,
                               [self](SoapRequest* request, Lattix::Exception* error, int32_t count) {
                                  self->seen.sameRequest &= request == self->request.Get();
                                  if (error != nullptr || count <= 0) {
                                     self->seen.error = error == nullptr ? "" : error->what();
                                     self->Finish();
                                     return;
                                  }
                                  self->seen.parts.push_back(count);
                                  self->seen.body.append(self->buffer, static_cast<size_t>(count));
                                  Next(self);
                               });
   }

   void Finish()
   {
      if (seen.error.empty()) {
         HttpTest::AnswerText(response.Get(), "ok");
      } else {
         // The connection is usually gone by now.
         try {
            response->SendStatus(Lattix::Http::GetHttpStatus(500));
         } catch (const Lattix::Exception&) {
         }
      }
      result->set_value(seen);
   }
};

class RequestOverHttpTest : public HttpTest::HttpServiceSuite {
protected:
   // Every POST to "/sdk" is read through RequestOverHttp; each outcome is
   // handed to the next waiter.
   void StartReadingService()
   {
      Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
      handler->onPost = [this](Lattix::Http::Request* request, Lattix::Http::Response* response) {
         auto reader = std::make_shared<PartReader>();
         reader->request = WrapAsSoapRequest(request);
         reader->response = response;
         reader->result = NextResult();
         Seen& seen = reader->seen;
         seen.hasAction = reader->request->GetSoapAction(seen.action);
         seen.hasUserAgent = reader->request->GetUserAgent(seen.userAgent);
         seen.hasClientName = reader->request->GetClientName(seen.clientName);
         Plexo::TraceContext trace = reader->request->GetTraceContext();
         if (trace) {
            seen.traceId = dynamic_cast<const OvoTest::TestSpanContext&>(*trace).id;
         }
         seen.text = reader->request->ToString();
         PartReader::Next(reader);
      };
      StartService(Transport::TCP, {{"/sdk", handler}});
   }

   std::shared_ptr<std::promise<Seen>> NextResult()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return results_.at(taken_++);
   }

   std::future<Seen> Expect()
   {
      std::lock_guard<std::mutex> guard(lock_);
      results_.push_back(std::make_shared<std::promise<Seen>>());
      return results_.back()->get_future();
   }

private:
   std::mutex lock_;
   std::vector<std::shared_ptr<std::promise<Seen>>> results_;
   size_t taken_ = 0;
};

TEST_F(RequestOverHttpTest, CarriesTheCallersTextsAndReadsTheBodyInParts)
{
   struct Case {
      const char* name;
      std::vector<std::string> fields;
      std::string body;
      bool chunked;
      bool hasAction;
      const char* action;
      bool hasUserAgent;
      const char* userAgent;
      const char* clientName;
      uint64_t traceId;
      bool credentials;
   };
   const std::string envelope = "<soapenv:Envelope><soapenv:Body><x/></soapenv:Body></soapenv:Envelope>";
   const Case cases[] = {
      {"all three, a trace and credentials",
       {"SOAPAction: \"urn:test/2.0\"", "User-Agent: tester/1", "Cookie: quandrel_client=ops-7", "trace-id: 42",
        "Authorization: Basic c2VjcmV0"},
       envelope, false, true, "\"urn:test/2.0\"", true, "tester/1", "ops-7", 42, true},
      {"none", {}, envelope, false, false, "", false, "", "", 0, false},
      {"empty action, chunked body", {"SOAPAction: ", "Transfer-Encoding: chunked"}, envelope, true, true, "",
       false, "", "", 0, false},
      {"no body", {"SOAPAction: x"}, "", false, true, "x", false, "", "", 0, false},
   };
   // Never destroyed: the global tracer outlives any request still in the server.
   static TraceIdTracer* tracer = new TraceIdTracer;
   Kwl::SetGlobalTracer(tracer);
   struct TracerReset {
      ~TracerReset() { Kwl::SetGlobalTracer(nullptr); }
   } tracerReset;
   StartReadingService();
   RawClient client;
   ASSERT_TRUE(Connect(client));
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      std::future<Seen> outcome = Expect();
      std::vector<std::string> fields = item.fields;
      std::string payload = item.body;
      if (item.chunked) {
         char size[16];
         snprintf(size, sizeof size, "%zx", item.body.size());
         payload = std::string(size) + "\r\n" + item.body + "\r\n0\r\n\r\n";
      } else {
         fields.push_back("Content-Length: " + std::to_string(item.body.size()));
      }
      ASSERT_TRUE(client.Send(RequestHead("POST", "/sdk", fields) + payload));
      ASSERT_EQ(std::future_status::ready, outcome.wait_for(kWait));
      Seen seen = outcome.get();
      EXPECT_EQ(200, client.ReadAnswer().status);

      EXPECT_EQ(item.hasAction, seen.hasAction);
      EXPECT_EQ(item.action, seen.action);
      EXPECT_EQ(item.hasUserAgent, seen.hasUserAgent);
      EXPECT_EQ(item.userAgent, seen.userAgent);
      // Always set: the empty text without the cookie.
      EXPECT_TRUE(seen.hasClientName);
      EXPECT_EQ(item.clientName, seen.clientName);
      EXPECT_EQ(item.traceId, seen.traceId);
      std::string actionText = item.hasAction ? std::string(item.action) : "<unset>";
      EXPECT_EQ(0u, seen.text.find("<<")) << seen.text;
      EXPECT_TRUE(Lattix::EndsWith(seen.text, ", " + actionText + ">")) << seen.text;
      // The text form is logged: credential values stay hidden.
      EXPECT_EQ(std::string::npos, seen.text.find("ops-7")) << seen.text;
      EXPECT_EQ(std::string::npos, seen.text.find("c2VjcmV0")) << seen.text;
      EXPECT_EQ(item.credentials, seen.text.find("(hidden)") != std::string::npos) << seen.text;

      EXPECT_EQ(item.body, seen.body);
      EXPECT_EQ("", seen.error);
      EXPECT_TRUE(seen.sameRequest);
      EXPECT_EQ((item.body.size() + 4) / 5, seen.parts.size());
      for (int32_t part : seen.parts) {
         EXPECT_LE(part, 5);
      }
   }
}

TEST_F(RequestOverHttpTest, ABodyCutShortEndsTheReadWithTheFailure)
{
   StartReadingService();
   std::future<Seen> outcome = Expect();
   RawClient client;
   ASSERT_TRUE(Connect(client));
   ASSERT_TRUE(client.Send(RequestHead("POST", "/sdk", {"Content-Length: 100"}) + "0123456789"));
   client.ShutdownWrite();
   ASSERT_EQ(std::future_status::ready, outcome.wait_for(kWait));
   Seen seen = outcome.get();
   EXPECT_EQ("0123456789", seen.body);
   EXPECT_NE("", seen.error);
}

// The read ahead makes room for a declared length once, up to the limit and
// the byte past it, and for a body of no declared length in exact parts: a
// body that stops holds no more room than it was sent and one part, never
// the double of it.
TEST_F(RequestOverHttpTest, ReadAheadMakesRoomForTheDeclaredLengthOnceAndElseInExactParts)
{
   constexpr int64_t kLimit = 65536;
   constexpr size_t kLastPart = 8192;
   auto outcomes = std::make_shared<std::vector<std::promise<size_t>>>(4);
   auto next = std::make_shared<std::atomic<size_t>>(0);
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onPost = [outcomes, next](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      Ref<RequestOverHttp> soap = WrapAsSoapRequest(request);
      Ref<Lattix::Http::Response> held(response);
      std::promise<size_t>* room = &outcomes->at(next->fetch_add(1));
      soap->ReadAhead(kLimit, [soap, held, room]() {
         room->set_value(soap->GetAheadCapacity());
         try {
            held->SendStatus(Lattix::Http::GetHttpStatus(500));
         } catch (const Lattix::Exception&) {
         }
      });
   };
   StartService(Transport::TCP, {{"/sdk", handler}});
   auto chunked = [](size_t size) {
      std::string body;
      for (size_t sent = 0; sent < size; sent += 1000) {
         body += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
      }
      return body;
   };
   struct Case {
      const char* name;
      std::string framing;
      std::string sent;
      size_t capacity;
   };
   const Case cases[] = {
      {"a declared length that stops short", "Content-Length: 65000", std::string(64999, 'd'), 65001},
      {"a declared length past the limit", "Content-Length: 200000", std::string(70000, 'd'), kLimit + 1},
      {"a whole small body", "Content-Length: 10", std::string(10, 'd'), 11},
      // Parts of 512, 512, 1024, 2048, 4096, then 8192 each: 65536 holds 65000.
      {"chunks that stop", "Transfer-Encoding: chunked", chunked(65000), 65536},
   };
   for (size_t index = 0; index < std::size(cases); ++index) {
      const Case& item = cases[index];
      SCOPED_TRACE(item.name);
      RawClient client;
      ASSERT_TRUE(Connect(client));
      ASSERT_TRUE(client.Send(RequestHead("POST", "/sdk", {item.framing}) + item.sent));
      // A body that stops ends the read ahead once its caller is gone.
      client.ShutdownWrite();
      std::future<size_t> room = outcomes->at(index).get_future();
      ASSERT_EQ(std::future_status::ready, room.wait_for(kWait));
      size_t capacity = room.get();
      EXPECT_EQ(item.capacity, capacity);
      EXPECT_LE(capacity, std::min(item.sent.size(), static_cast<size_t>(kLimit) + 1) + kLastPart);
   }
}

// The test thread gets the HTTP request and its response while the client still owes the body.
class RequestOverHttpDeathTest : public HttpTest::HttpServiceSuite {};

TEST_F(RequestOverHttpDeathTest, ASecondReadWhileOneIsPendingIsFatal)
{
   struct Held {
      Ref<Lattix::Http::Request> request;
      Ref<Lattix::Http::Response> response;
   };
   auto handed = std::make_shared<std::promise<Held>>();
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onPost = [handed](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      handed->set_value(Held{request, response});
   };
   StartService(Transport::TCP, {{"/sdk", handler}});
   RawClient client;
   ASSERT_TRUE(Connect(client));
   ASSERT_TRUE(client.Send(RequestHead("POST", "/sdk", {"Content-Length: 10"})));
   std::future<Held> future = handed->get_future();
   ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
   Held held = future.get();
   Ref<RequestOverHttp> request = WrapAsSoapRequest(held.request.Get());
   char first[4];
   char second[4];
   auto ignore = [](SoapRequest*, Lattix::Exception*, int32_t) {};
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         request->ReadAsync(first, sizeof first, ignore);
         request->ReadAsync(second, sizeof second, ignore);
      },
      "ASSERT plexo/soap/service/RequestOverHttp.cpp");
   held.response->SendStatus(Lattix::Http::GetHttpStatus(500));
}

} // namespace
