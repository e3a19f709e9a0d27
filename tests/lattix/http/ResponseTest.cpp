/*
 * Checks what a handler can do with a response besides writing a body: setting the head, sending
 * ready-made answers, resetting, closing and binding a session. Most tests drive a ResponseImpl
 * through an Exchange and compare its recorded writes and completions; the last one runs a handler
 * behind a real service. Until the first block is sent the head can be changed and the response
 * reset; afterwards such calls fail and leave the answer as it is. Response names the fixture in
 * this namespace, so the interface a handler gets is spelled Lattix::Http::Response.
 */
#include "lattix/http/Response.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/http/Http.h"
#include "lattix/http/Request.h"
#include "lattix/main/Session.h"
#include "tests/lattix/http/ResponseTestSupport.h"
#include "tests/lattix/main/SessionTestObjects.h"

namespace {

using Lattix::Ref;
using Lattix::Http::GetHttpStatus;
using Lattix::Http::ResponseImpl;
using ResponseTest::Head;
using ResponseTest::Pattern;

using Response = ResponseTest::ResponseSuite;
using R = ResponseImpl*;

// Turns CreateCookie, which hands the cookie back through its last argument, into an expression
// that can initialize a variable.
Ref<Lattix::Http::Cookie> MakeCookie(const std::string& name, const std::string& value)
{
   Ref<Lattix::Http::Cookie> cookie;
   Lattix::Http::CreateCookie(name, value, cookie);
   return cookie;
}

// The answers that end a response at once; all of them close the connection.
TEST_F(Response, CannedAnswersCompleteAndClose)
{
   struct Case {
      const char* name;
      std::function<void(R)> handler;
      std::string written;
   };
   // Each text is the whole answer, sent in a single write. A body or length from before must not
   // leak into it: after the nine bytes of "discarded" the length is 3 for "bad", and after a
   // preset 50 the redirect says 0.
   const Case cases[] = {
      {"SendStatus with a message", [](R r) { r->SendStatus(GetHttpStatus(404), "not found"); },
       Head("404 Not Found", {"Connection: close", "Content-Type: text/plain; charset=utf-8", "Content-Length: 9"}) +
          "not found"},
      {"SendStatus without a message", [](R r) { r->SendStatus(GetHttpStatus(501)); },
       Head("501 Not Implemented",
            {"Connection: close", "Content-Type: text/plain; charset=utf-8", "Content-Length: 0"})},
      {"SendStatus keeps the handler's fields, drops its body",
       [](R r) {
          r->SetHeader("X-Trace", "7");
          r->Write("discarded", 9);
          r->SendStatus(GetHttpStatus(400), "bad");
       },
       Head("400 Bad Request", {"Connection: close", "Content-Type: text/plain; charset=utf-8", "X-Trace: 7",
                                "Content-Length: 3"}) +
          "bad"},
      {"Redirect", [](R r) { r->Redirect("/next?a=1"); },
       Head("303 See Other", {"Connection: close", "Location: /next?a=1", "Content-Length: 0"})},
      {"Redirect after a preset length", [](R r) {
          r->SetContentLength(50);
          r->Redirect("/x");
       },
       Head("303 See Other", {"Connection: close", "Location: /x", "Content-Length: 0"})},
      {"RequestBasicAuth", [](R r) { r->RequestBasicAuth("r"); },
       Head("401 Unauthorized", {"Connection: close", "WWW-Authenticate: Basic realm=\"r\"", "Content-Length: 0"})},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange exchange;
      Open(exchange, ResponseTest::kHttp11);
      c.handler(exchange.response.Get());
      // Checked before Complete is called, so the canned answer itself must have finished the
      // response.
      EXPECT_TRUE(exchange.response->IsComplete());
      EXPECT_EQ(std::vector<std::string>{c.written}, exchange.Writes());
      EXPECT_EQ(std::vector<bool>{true}, exchange.Completions());
      // Complete after a canned answer only logs.
      exchange.response->Complete();
      EXPECT_EQ(1u, exchange.stream->Writes().size());
      EXPECT_EQ(1u, exchange.Completions().size());
      EXPECT_EQ(exchange.stream->Written(), exchange.Received());
      EXPECT_TRUE(ResponseTest::PeerClosed(exchange.client.Descriptor()));
   }
}

// Fields, cookies and status as the handler sets them before anything is sent.
TEST_F(Response, HeadCarriesWhatTheHandlerSet)
{
   struct Case {
      const char* name;
      std::function<void(R)> handler;
      std::string status;
      std::vector<std::string> fields;
   };
   Ref<Lattix::Http::Cookie> first = MakeCookie("a", "1");
   Ref<Lattix::Http::Cookie> second = MakeCookie("b", "2");
   // Shares its name with the first cookie, which is what AddOrReplaceCookie goes by.
   Ref<Lattix::Http::Cookie> replacement = MakeCookie("a", "3");
   // The cookies share one Set-Cookie line, each followed by a semicolon and a space, the last one
   // too. Replacing drops the old cookie and appends the new one, so b comes before the new a in
   // the second string.
   const std::string both = "Set-Cookie: " + first->ToString() + "; " + second->ToString() + "; ";
   const std::string replaced = "Set-Cookie: " + second->ToString() + "; " + replacement->ToString() + "; ";
   const Case cases[] = {
      {"type without a charset", [](R r) { r->SetContentType("text/html", ""); }, "200 OK",
       {"Connection: Keep-Alive", "Content-Type: text/html", "Content-Length: 0"}},
      {"type with a charset", [](R r) { r->SetContentType("application/json", "utf-8"); }, "200 OK",
       {"Connection: Keep-Alive", "Content-Type: application/json; charset=utf-8", "Content-Length: 0"}},
      {"not cacheable", [](R r) { r->SetCacheable(false); }, "200 OK",
       {"Cache-Control: no-cache", "Connection: Keep-Alive", "Content-Length: 0"}},
      {"cacheable again", [](R r) {
          // Turning caching back on takes the Cache-Control field out again instead of giving it
          // another value.
          r->SetCacheable(false);
          r->SetCacheable(true);
       },
       "200 OK", {"Connection: Keep-Alive", "Content-Length: 0"}},
      {"field set, replaced and another removed", [](R r) {
          // Field names are matched without regard to case: x-one replaces the value of X-One,
          // whose first spelling stays in the head, and X-TWO removes X-Two.
          r->SetHeader("X-One", "1");
          r->SetHeader("x-one", "2");
          r->SetHeader("X-Two", "2");
          r->RemoveHeader("X-TWO");
       },
       "200 OK", {"Connection: Keep-Alive", "X-One: 2", "Content-Length: 0"}},
      {"cookies in one line", [&](R r) {
          r->AddCookie(first);
          r->AddCookie(second);
       },
       "200 OK", {both, "Connection: Keep-Alive", "Content-Length: 0"}},
      {"cookie replaced by name", [&](R r) {
          r->AddCookie(first);
          r->AddCookie(second);
          r->AddOrReplaceCookie(replacement);
       },
       "200 OK", {replaced, "Connection: Keep-Alive", "Content-Length: 0"}},
      {"status set twice", [](R r) {
          r->SetStatus(GetHttpStatus(404));
          r->SetStatus(GetHttpStatus(202));
       },
       "202 Accepted", {"Connection: Keep-Alive", "Content-Length: 0"}},
      {"Reset: fields stay, status and body go", [](R r) {
          r->SetHeader("X-Keep", "1");
          r->SetStatus(GetHttpStatus(404));
          // Three of the five preset bytes are written, so the response has not completed itself
          // and can still be reset. The length 0 in the expected head shows that both the preset 5
          // and the buffered bytes are gone.
          r->SetContentLength(5);
          r->Write("abc", 3);
          r->Reset();
       },
       "200 OK", {"Connection: Keep-Alive", "X-Keep: 1", "Content-Length: 0"}},
      {"ResetWithServerError", [](R r) {
          // The buffered body is dropped and the status becomes 500, but the connection stays
          // open; the variant in the next case differs by answering with close.
          r->Write("abc", 3);
          r->ResetWithServerError();
       },
       "500 Internal Server Error", {"Connection: Keep-Alive", "Content-Length: 0"}},
      {"ResetWithServerErrorAndClose", [](R r) { r->ResetWithServerErrorAndClose(); }, "500 Internal Server Error",
       {"Connection: close", "Content-Length: 0"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange exchange;
      Open(exchange, ResponseTest::kHttp11);
      c.handler(exchange.response.Get());
      exchange.response->Complete();
      EXPECT_EQ(std::vector<std::string>{Head(c.status, c.fields)}, exchange.Writes());
      // The expected completion hangs on the case's name, so renaming that case without changing
      // this line breaks the test.
      bool close = std::string(c.name) == "ResetWithServerErrorAndClose";
      EXPECT_EQ(std::vector<bool>{close}, exchange.Completions());
   }
}

// Binding a new stream clears the fields, the status and the body.
TEST_F(Response, SetStreamStartsAfresh)
{
   Exchange exchange;
   Open(exchange, ResponseTest::kHttp11);
   ResponseImpl* response = exchange.response.Get();
   response->SetHeader("X-Old", "1");
   response->SetStatus(GetHttpStatus(404));
   // Nine bytes are never reached, so the response stays open with three bytes buffered when its
   // stream is taken away.
   response->SetContentLength(9);
   response->Write("abc", 3);
   // Without a stream Complete fails. The failed call must not leave the response complete, since
   // the same object has to send a fresh answer after the next SetStream.
   response->SetStream(nullptr);
   EXPECT_EQ("Cannot flush -- Already flushed or output not set?",
             ResponseTest::IoFailure([&]() { response->Complete(); }));
   response->SetStream(exchange.stream);
   response->Complete();
   EXPECT_EQ(std::vector<std::string>{Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 0"})},
             exchange.Writes());
}

// Once the first block is on the wire the head is fixed and nothing can be reset.
TEST_F(Response, AfterTheFirstBlockTheHeadIsFixed)
{
   struct Case {
      const char* name;
      std::function<void(R)> call;
      std::string error;
   };
   // Two texts for two kinds of refusal: calls that alter the head are told that it has gone,
   // calls that start over are told that data has. RequestBasicAuth reports the second text,
   // SendStatus and Redirect the first.
   const std::string sent = "Header already sent to client.";
   const std::string transmitted = "Data already transmitted; cannot reset.";
   Ref<Lattix::Http::Cookie> cookie = MakeCookie("a", "1");
   const Case cases[] = {
      {"SetHeader", [](R r) { r->SetHeader("X", "y"); }, sent},
      {"RemoveHeader", [](R r) { r->RemoveHeader("Connection"); }, sent},
      {"AddCookie", [&](R r) { r->AddCookie(cookie); }, sent},
      {"AddOrReplaceCookie", [&](R r) { r->AddOrReplaceCookie(cookie); }, sent},
      {"SetCacheable", [](R r) { r->SetCacheable(false); }, sent},
      {"SetContentType", [](R r) { r->SetContentType("text/plain", ""); }, sent},
      {"SetContentLength", [](R r) { r->SetContentLength(3); }, sent},
      {"SendStatus", [](R r) { r->SendStatus(GetHttpStatus(500), "x"); }, sent},
      {"Redirect", [](R r) { r->Redirect("/"); }, sent},
      {"Reset", [](R r) { r->Reset(); }, transmitted},
      {"ResetWithServerError", [](R r) { r->ResetWithServerError(); }, transmitted},
      {"ResetWithServerErrorAndClose", [](R r) { r->ResetWithServerErrorAndClose(); }, transmitted},
      {"RequestBasicAuth", [](R r) { r->RequestBasicAuth("r"); }, transmitted},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange exchange;
      Open(exchange, ResponseTest::kHttp11);
      ResponseImpl* response = exchange.response.Get();
      EXPECT_FALSE(response->IsHeaderSent());
      response->Write(Pattern(10).data(), 10);
      // Ten bytes alone would stay in the buffer; the flush is what sends the head, in chunked
      // form because the end of the body is still open.
      response->FlushToStream();
      EXPECT_TRUE(response->IsHeaderSent());
      EXPECT_FALSE(response->IsComplete());
      EXPECT_EQ(c.error, ResponseTest::IoFailure([&]() { c.call(response); }));
      // The refused call changed nothing: the chunked body ends as it began.
      response->Complete();
      std::vector<std::string> writes = exchange.Writes();
      ASSERT_EQ(2u, writes.size());
      EXPECT_EQ(Head("200 OK", {"Connection: Keep-Alive", "Transfer-Encoding: chunked"}) + "A\r\n" + Pattern(10) +
                   "\r\n",
                writes[0]);
      EXPECT_EQ("0\r\n\r\n", writes[1]);
      // False shows that a refused call which would have closed the connection, such as Redirect,
      // left keep-alive as it was.
      EXPECT_EQ(std::vector<bool>{false}, exchange.Completions());
      EXPECT_EQ(exchange.stream->Written(), exchange.Received());
   }
}

// The interim answer goes out at once, past the buffer; the response stays open.
TEST_F(Response, SendContinueWritesTheInterimAnswer)
{
   Exchange exchange;
   Open(exchange, ResponseTest::kHttp11);
   ResponseImpl* response = exchange.response.Get();
   response->SendContinue();
   EXPECT_EQ(std::vector<std::string>{"HTTP/1.1 100 Continue\r\n\r\n"}, exchange.stream->Writes());
   // The text is 25 bytes long, 21 for the status line and 4 for two line ends. Reading just these
   // shows that the client has them while the response is still open.
   EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", ResponseTest::ReadBytes(exchange.client.Descriptor(), 25));
   // The interim head does not count as the response's own, so fields can still be set afterwards.
   EXPECT_FALSE(response->IsHeaderSent());
   response->SetHeader("X-After", "1");
   response->Write("ok", 2);
   response->Complete();
   std::vector<std::string> writes = exchange.Writes();
   ASSERT_EQ(2u, writes.size());
   EXPECT_EQ(Head("200 OK", {"Connection: Keep-Alive", "X-After: 1", "Content-Length: 2"}) + "ok", writes[1]);

   const std::string refused = "Cannot send continue -- not in state where output is valid.";
   // Refused once the response is complete and, below, while no stream is bound.
   EXPECT_EQ(refused, ResponseTest::IoFailure([&]() { response->SendContinue(); }));
   Exchange unbound;
   Open(unbound, ResponseTest::kHttp11);
   unbound.response->SetStream(nullptr);
   EXPECT_EQ(refused, ResponseTest::IoFailure([&]() { unbound.response->SendContinue(); }));
   EXPECT_TRUE(unbound.stream->Writes().empty());
}

// Close ends a response that was never completed: the connection closes, nothing is sent.
TEST_F(Response, CloseWithoutCompleteSendsNothing)
{
   Exchange exchange;
   Open(exchange, ResponseTest::kHttp11);
   exchange.response->SetHeader("X", "y");
   exchange.response->Write("abc", 3);
   exchange.response->Close();
   // The connection is told to close although the response never became complete; the field and
   // the three buffered bytes are discarded.
   EXPECT_EQ(std::vector<bool>{true}, exchange.Completions());
   EXPECT_FALSE(exchange.response->IsComplete());
   EXPECT_TRUE(exchange.stream->Writes().empty());
   EXPECT_TRUE(ResponseTest::PeerClosed(exchange.client.Descriptor()));
}

// The write time-out of the first bytes: the authenticated one once the request
// or the bound session is authenticated.
TEST_F(Response, WriteTimeoutFollowsAuthentication)
{
   struct Case {
      const char* name;
      bool mark;
      bool sessionUser;
      int64_t expected;
   };
   // The times are in microseconds: 45 seconds for an anonymous client and 1800 seconds, or 30
   // minutes, for an authenticated one.
   const Case cases[] = {
      {"anonymous", false, false, 45000000},
      {"marked authenticated", true, false, 1800000000},
      {"session with a user", false, true, 1800000000},
   };
   int serial = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Lattix::Session> session;
      Lattix::CreateSession("response-timeout-" + std::to_string(++serial), 60000000, session);
      // The test's own use keeps the session registered until the end.
      session->BeginUse();
      if (c.sessionUser) {
         session->SetAuthData(new OvoTest::TestAuthData(nullptr, "alice"));
      }
      {
         // The inner scope ends the response, and with it its hold on the session, before the test
         // gives up its own use. Otherwise the session would still be in use when IsClosed is
         // checked.
         Exchange exchange;
         Open(exchange, ResponseTest::kHttp11);
         if (c.mark) {
            exchange.response->MarkAuthenticated();
         }
         exchange.response->SetSession(session);
         // Authentication is settled before this write, because the time-out is chosen when the
         // first bytes come.
         exchange.response->Write("x", 1);
         exchange.response->SendContinue();
         std::vector<ResponseTest::RecordingStream::Timeout> timeouts = exchange.stream->WriteTimeouts();
         ASSERT_EQ(2u, timeouts.size());
         for (const auto& timeout : timeouts) {
            EXPECT_EQ(c.expected, timeout.micros);
            EXPECT_EQ(Lattix::Service::LOG_WARNING, timeout.level);
            EXPECT_EQ("Timed out writing HTTP response.", timeout.text);
         }
         exchange.response->Complete();
      }
      session->SetAuthData(nullptr);
      session->EndUse();
      EXPECT_TRUE(session->IsClosed());
   }
}

// The response holds its session in use for as long as it is bound.
TEST_F(Response, SessionInUseWhileBound)
{
   Ref<Lattix::Session> first;
   Ref<Lattix::Session> second;
   Lattix::CreateSession("response-session-1", 60000000, first);
   Lattix::CreateSession("response-session-2", 60000000, second);
   {
      Exchange exchange;
      Open(exchange, ResponseTest::kHttp11);
      ResponseImpl* response = exchange.response.Get();
      EXPECT_EQ(nullptr, response->GetSession());
      response->SetSession(first);
      // Binding the same session again must not leave a use behind: the single change to the
      // second session below has to free the first one completely.
      response->SetSession(first);
      EXPECT_EQ(first.Get(), response->GetSession());
      EXPECT_TRUE(first->IsInUse());
      response->SetSession(second);
      EXPECT_FALSE(first->IsInUse());
      EXPECT_TRUE(second->IsInUse());
      EXPECT_EQ(second.Get(), response->GetSession());

      // The text names the stream and a digest of the session key, never the key itself.
      std::string text = response->ToString();
      EXPECT_EQ("<" + exchange.stream->ToString() + ", " + Lattix::GetSessionLogId("response-session-2") + ">", text);
      EXPECT_EQ(std::string::npos, text.find("response-session-2"));
      response->SetSession(nullptr);
      EXPECT_FALSE(second->IsInUse());
      EXPECT_EQ(exchange.stream->ToString(), response->ToString());
      // Bound once more so that the end of the scope, not an explicit unbinding, has to release
      // the session.
      response->SetSession(second);
      response->Complete();
   }
   // Released with the response.
   EXPECT_FALSE(second->IsInUse());
}

// A client that waits for "100 Continue" gets it from the handler, sends its
// body and gets the answer.
TEST_F(Response, ContinueThroughTheService)
{
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onPost = [](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      if (Lattix::Http::ExpectsContinue(request)) {
         // This has to come before the body is read, since the client holds the body back until
         // the interim answer arrives.
         response->SendContinue();
      }
      // The callback may run after the handler has returned, so it captures a reference that keeps
      // the response alive until the answer is sent.
      Ref<Lattix::Http::Response> held(response);
      HttpTest::ReadWholeBody(request, [held](const std::string& body, bool failed) {
         if (failed) {
            held->SendStatus(GetHttpStatus(500), body);
         } else {
            HttpTest::AnswerText(held.Get(), "got " + body);
         }
      });
   };
   StartService(HttpTest::Transport::TCP, {{"/upload", handler}});

   HttpTest::RawClient client;
   ASSERT_TRUE(Connect(client));
   // Just the head goes out, announcing five bytes. The body follows after the interim answer has
   // been read, which proves that the handler did not wait for it first.
   ASSERT_TRUE(client.Send(
      HttpTest::RequestHead("POST", "/upload", {"Content-Length: 5", "Expect: 100-continue"})));
   EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", ResponseTest::ReadBytes(client.Descriptor(), 25));
   ASSERT_TRUE(client.Send("hello"));
   HttpTest::Answer answer = client.ReadAnswer();
   EXPECT_EQ(200, answer.status);
   EXPECT_EQ("got hello", answer.body);

   // The same exchange with curl as the client. Its -v output marks received head lines with "<",
   // and -w prints the status code on a new line after the body, hence "got hello" followed by
   // 200.
   std::string output = Curl(HttpTest::Transport::TCP,
                             "-v -H 'Expect: 100-continue' --data-binary hello -w '\\n%{http_code}' " +
                                Url(HttpTest::Transport::TCP, "/upload"));
   EXPECT_NE(std::string::npos, output.find("< HTTP/1.1 100 Continue")) << output;
   EXPECT_NE(std::string::npos, output.find("got hello\n200")) << output;
}

} // namespace
