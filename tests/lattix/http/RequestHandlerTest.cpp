/*
 * Runs the refusal of HTTP methods that a handler does not serve against a live service over
 * loopback TCP, with raw clients that decide when each part of a request is sent. A test starts
 * the service with a FunctionHandler that either lacks the method asked for or calls RejectMethod
 * itself, then checks the answer, the close of the connection and the log. RecordingRequest can
 * stand between RejectMethod and the real request, which makes the reads that drain a body
 * visible. What a handler callback shares with the test body is guarded by a mutex, since the
 * service runs the callback.
 */
#include "lattix/http/RequestHandler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "tests/lattix/http/HttpTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::RequestHandlerMixin;
using Lattix::Http::Response;
using HttpTest::Answer;
using HttpTest::FunctionHandler;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;

// Passes everything to the real request and records the body reads made through it.
class RecordingRequest : public Request, public Lattix::ObjectImpl {
public:
   // One finished AsyncRead: the length asked for, the count its completion got, and whether that
   // completion carried an error.
   struct Piece {
      int32_t asked;
      int32_t got;
      bool failed;
   };

   explicit RecordingRequest(Request* real) : real_(real) {}

   // Returns a copy taken under the lock, so the caller can walk it while later completions still
   // append.
   std::vector<Piece> Pieces()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return pieces_;
   }

   // Forwarded without leaving a Piece; the record is made in AsyncRead alone.
   int32_t Read(void* destination, int32_t length) override { return real_->Read(destination, length); }
   void Close() override { real_->Close(); }
   bool GetContentType(std::string& type) const override { return real_->GetContentType(type); }
   int64_t GetContentLength() const override { return real_->GetContentLength(); }
   bool TryGetContentLength(int64_t& length) const override { return real_->TryGetContentLength(length); }
   std::string GetUri() const override { return real_->GetUri(); }
   const std::string& GetRawUri() const override { return real_->GetRawUri(); }
   bool GetCookie(const std::string& name, Ref<Lattix::Http::Cookie>& cookie) const override
   {
      return real_->GetCookie(name, cookie);
   }
   void GetCookies(Lattix::Http::CookieList& cookies) const override { real_->GetCookies(cookies); }
   Lattix::Http::Method GetMethod() const override { return real_->GetMethod(); }
   int32_t GetVersion() const override { return real_->GetVersion(); }
   bool GetHeader(const std::string& name, std::string& value) const override
   {
      return real_->GetHeader(name, value);
   }
   void GetHeaders(Lattix::Http::HeaderMap& headers) const override { real_->GetHeaders(headers); }
   const Lattix::Http::QueryParameterMap& GetQueryParameters() const override
   {
      return real_->GetQueryParameters();
   }
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() const override
   {
      return real_->ExtractSpanContext();
   }
   bool IsKeepAlive() const override { return real_->IsKeepAlive(); }
   void GetBindingInfo(const std::type_info& type, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      real_->GetBindingInfo(type, local, remote);
   }
   // Hands the completion this wrapper in place of the real request, so that a caller which starts
   // its next read from the completion comes through here again and is recorded too.
   void AsyncRead(void* destination, int32_t length, const ReadCompletion& completion) override
   {
      // The reference held by the lambda keeps the wrapper alive until the read completes, even if
      // the handler that created it has returned.
      Ref<RecordingRequest> self(this);
      real_->AsyncRead(destination, length,
                       [self, length, completion](Request*, Lattix::Exception* error, int32_t count) {
                          {
                             // The lock ends with this inner block, before the completion runs.
                             // The completion may start another read that records under the same
                             // non-recursive mutex.
                             std::lock_guard<std::mutex> guard(self->lock_);
                             self->pieces_.push_back(Piece{length, count, error != nullptr});
                          }
                          completion(self.Get(), error, count);
                       });
   }

private:
   Ref<Request> real_;
   std::mutex lock_;
   std::vector<Piece> pieces_;
};

class RequestHandlerTest : public HttpTest::HttpServiceSuite {};

// A handler that serves GET and POST only, as the SOAP handler and the object browser do.
Ref<FunctionHandler> GetAndPostHandler()
{
   // Methods without a callback here fall to FunctionHandler's own treatment, which the tests
   // below see as a 400.
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [](Request*, Response* response) { HttpTest::AnswerText(response, "get"); };
   handler->onPost = [](Request*, Response* response) { HttpTest::AnswerText(response, "post"); };
   return handler;
}

// Wraps the body as one chunk followed by the last chunk. The size is written in hex: 10000 octets
// give "2710", so the result is 6 + 10000 + 7 = 10013 octets. The body must not be empty, as a
// first chunk of size 0 would already end the message.
std::string Chunked(const std::string& body)
{
   char sizeLine[16];
   snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", body.size());
   return sizeLine + body + "\r\n0\r\n\r\n";
}

TEST_F(RequestHandlerTest, MethodsAHandlerDoesNotServeGet400AfterTheBodyIsDrained)
{
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/x", GetAndPostHandler()}});
   const std::string body(10000, 'b');
   struct Case {
      const char* method;
      std::vector<std::string> fields;
      std::string body;
   };
   // The rows cover a body with a length, a chunked body, no body at all, and a chunk size that
   // starts with a non-hex digit. The last one shows that a body which cannot be decoded still
   // ends in the same 400.
   const std::vector<Case> cases = {
      {"HEAD", {"Content-Length: 10000"}, body},
      {"PUT", {"Transfer-Encoding: chunked"}, Chunked(body)},
      {"DELETE", {}, ""},
      {"PUT", {"Transfer-Encoding: chunked"}, "x1\r\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.body.size()));
      RawClient client;
      ASSERT_TRUE(client.ConnectTcp(servicePort));
      std::string head = RequestHead(c.method, "/x/page", c.fields);
      // Half the body first: the answer waits for the rest.
      client.Send(head + c.body.substr(0, c.body.size() / 2));
      // Silence is checked just for the long bodies. With half of the 10000 octets outstanding, an
      // answer within 150 ms would mean the refusal did not wait for the drain.
      if (c.body.size() > 100) {
         EXPECT_TRUE(client.StaysSilent(HttpTest::Milliseconds(150)));
      }
      client.Send(c.body.substr(c.body.size() / 2));
      // A HEAD answer has no body whatever its fields announce, so the reader has to be told not
      // to wait for one.
      Answer answer = client.ReadAnswer(std::string(c.method) == "HEAD");
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(400, answer.status);
      EXPECT_EQ("close", answer.Field("Connection"));
      EXPECT_TRUE(client.WaitForClose());
      std::string warning = std::string("UnimplementedRequestHandler: HTTP method ") + c.method +
                            " not supported for URI /x/page. Request from 127.0.0.1.";
      EXPECT_TRUE(log.WaitForText(warning)) << log.Text();
   }
}

TEST_F(RequestHandlerTest, RejectionDrainsInPiecesOfAtMost1024Octets)
{
   Ref<RecordingRequest> recorded;
   std::mutex lock;
   Ref<FunctionHandler> handler(new FunctionHandler);
   // Calls RejectMethod directly with the wrapper, as the fixed path through an unserved method
   // offers no place to insert it.
   handler->onGet = [&recorded, &lock](Request* request, Response* response) {
      Ref<RecordingRequest> recording(new RecordingRequest(request));
      {
         std::lock_guard<std::mutex> guard(lock);
         recorded = recording;
      }
      RequestHandlerMixin::RejectMethod(recording.Get(), response, "GET", FunctionHandler::Logger(), false);
   };
   StartService(Transport::TCP, {{"/x", handler}});
   RawClient client;
   ASSERT_TRUE(client.ConnectTcp(servicePort));
   client.Send(RequestHead("GET", "/x", {"Content-Length: 10000"}) + std::string(10000, 'g'));
   Answer answer = client.ReadAnswer();
   ASSERT_TRUE(answer.complete) << answer.raw;
   EXPECT_EQ(400, answer.status);

   // The callback assigned the reference under this lock, and the test body takes it before
   // looking.
   std::lock_guard<std::mutex> guard(lock);
   ASSERT_FALSE(recorded.IsNull());
   std::vector<RecordingRequest::Piece> pieces = recorded->Pieces();
   // 10000 octets in pieces of at most 1024 need ten reads (nine full ones make 9216, leaving
   // 784), and an eleventh returns 0 for the end of the body. Short reads can raise the number,
   // hence a lower bound.
   ASSERT_GE(pieces.size(), 11u);
   int32_t total = 0;
   for (const RecordingRequest::Piece& piece : pieces) {
      EXPECT_EQ(1024, piece.asked);
      EXPECT_FALSE(piece.failed);
      total += piece.got;
   }
   EXPECT_EQ(10000, total);
   EXPECT_EQ(0, pieces.back().got);
}

TEST_F(RequestHandlerTest, ClientExpectingContinueIsRefusedAtOnceWithItsBodyUnread)
{
   StartService(Transport::TCP, {{"/x", GetAndPostHandler()}});
   RawClient client;
   ASSERT_TRUE(client.ConnectTcp(servicePort));
   // The head goes out alone and the announced 10000 octets are not sent. A refusal that tried to
   // drain them first would leave this client without an answer.
   client.Send(RequestHead("PUT", "/x", {"Content-Length: 10000", "Expect: 100-continue"}));
   Answer answer = client.ReadAnswer();
   ASSERT_TRUE(answer.complete) << answer.raw;
   EXPECT_EQ(400, answer.status) << "no 100 Continue comes first";
   std::string rest;
   EXPECT_TRUE(client.WaitForClose(&rest));
   EXPECT_EQ("", rest);
}

// A refusal that can no longer be sent is logged and goes no further: the
// connection does not see an exception from the handler.
TEST_F(RequestHandlerTest, RefusalThatCannotBeSentIsLoggedAndSwallowed)
{
   HttpTest::LogWatch log;
   Ref<FunctionHandler> handler(new FunctionHandler);
   // The flush puts the 200 head on the wire before the refusal, so the status can no longer
   // become 400 and sending the refusal has to fail.
   handler->onGet = [](Request* request, Response* response) {
      response->SetContentType("text/plain", "");
      response->Write("started", 7);
      response->FlushToStream();
      RequestHandlerMixin::RejectMethod(request, response, "GET", FunctionHandler::Logger(), true);
   };
   StartService(Transport::TCP, {{"/x", handler}});
   RawClient client;
   ASSERT_TRUE(client.ConnectTcp(servicePort));
   client.Send(RequestHead("GET", "/x"));
   std::string received;
   EXPECT_TRUE(client.WaitForClose(&received));
   // The client sees the answer that was begun, starting at the first octet, and then the close.
   EXPECT_EQ(0u, received.find("HTTP/1.1 200 OK\r\n")) << received;
   EXPECT_EQ(std::string::npos, received.find(" 400 ")) << received;
   ASSERT_TRUE(log.WaitForText("UnimplementedRequestHandler: error sending response '")) << log.Text();
   EXPECT_NE(std::string::npos,
             log.LineWith("UnimplementedRequestHandler: error sending response '").find("Header already sent to client."))
      << log.Text();
   // The refusal itself is logged as usual, next to the error about sending it.
   EXPECT_NE("", log.LineWith("UnimplementedRequestHandler: HTTP method GET not supported for URI /x."));
   EXPECT_EQ("", log.LineWith("Ill-formed header on stream ")) << log.Text();
}

} // namespace
