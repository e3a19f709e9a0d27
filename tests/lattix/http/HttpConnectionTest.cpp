/*
 * Runs an HTTP service on real TCP ports, sends it hand-written request bytes and checks the
 * answers, the server's log and whether the connection stays open. Most tests are tables: a loop
 * opens a new RawClient for a case, sends the bytes through Exchange, compares the Answer, and
 * then either sees the connection close with nothing more on it or gets one more request answered.
 * StartService sets servicePort, so a test that runs two services must save the first port before
 * it starts the second. The handlers play a part in the checks: the echo handler returns a GET's
 * URI or a POST's body, which shows which bytes the server took for a request, while NamedHandler
 * leaves a body unread. The prefix lookup is tested by a direct call, without a service.
 */
#include "lattix/http/HttpConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/http/HttpSvc.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/App.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/main/SessionTestObjects.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::RequestHandler;
using Lattix::Http::Response;
using HttpTest::Answer;
using HttpTest::FunctionHandler;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;

// A handler that answers GET and POST with its name, without reading a body.
Ref<FunctionHandler> NamedHandler(const std::string& name)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   // The name is captured by copy because the handler keeps the function after this call has
   // returned. That the request is not touched matters to the reuse test below, which needs a
   // handler that leaves the body on the connection.
   auto answer = [name](Request*, Response* response) { HttpTest::AnswerText(response, name); };
   handler->onGet = answer;
   handler->onPost = answer;
   return handler;
}

// A head of exactly size bytes: a request line, a filler field and, when
// complete, the empty line that ends it.
std::string HeadOfSize(size_t size, bool complete)
{
   std::string start = "GET /x/sized HTTP/1.1\r\nX-Fill: ";
   // The start is 31 bytes and the end 4 or 0, so a complete head of 20480 bytes gets 20445 filler
   // bytes and an incomplete one 20449. A size smaller than start and end together would wrap
   // around in the unsigned subtraction.
   std::string end = complete ? "\r\n\r\n" : "";
   return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// Adds one step to the service suite: connect, send, read one answer. The caller owns the client,
// so the connection outlives the call and can then be checked for a close or used for the next
// request.
class HttpConnectionTest : public HttpTest::HttpServiceSuite {
protected:
   // Sends the bytes on a new connection and reads one answer.
   Answer Exchange(uint16_t port, const std::string& bytes, RawClient& client, bool headRequest = false)
   {
      // EXPECT is used rather than ASSERT because gtest's ASSERT macros return without a value and
      // so do not compile in a function that returns an Answer.
      EXPECT_TRUE(client.ConnectTcp(port));
      client.Send(bytes);
      return client.ReadAnswer(headRequest);
   }
};

TEST_F(HttpConnectionTest, RawRequestsAreServedOrRefusedAndRefusalsClose)
{
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}}, &Lattix::Http::CreateHttpSvc,
                Lattix::Http::GetEnabledSecurityHeaders());
   // The next StartService call overwrites servicePort, so the port is copied first. Both services
   // are then used side by side, each case naming the one it talks to.
   uint16_t selecting = servicePort;
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}}, &Lattix::Http::CreateHttp1OnlySvc);
   uint16_t http1Only = servicePort;

   // One head and what must come of it. body is compared for 200 and 400 only, and logged, when
   // not null, is text that must turn up in the log. dispatched tells whether the request got far
   // enough to receive the security headers: CONNECT, OPTIONS and PATCH do, although they too end
   // in 501, whereas TRACE and the lower-case method do not.
   struct Case {
      const char* name;
      uint16_t port;
      std::string bytes;
      int32_t status;  // 0: no answer at all
      std::string body;
      const char* logged;
      bool dispatched = false;
   };
   const std::string preface = Lattix::Http::HTTP2_PREFACE;
   // The first two rows mark the limit: a head whose closing empty line ends at byte 20480 is
   // served, but 20480 bytes without that end are refused, so a longer head cannot pass either.
   // The NUL row gives the string's length explicitly, since a constructor that takes only a
   // pointer would stop at the zero byte. To the service that speaks HTTP/1.1 only, the HTTP/2
   // preface is one more head it does not implement, hence 501.
   const std::vector<Case> cases = {
      {"20480-byte head", selecting, HeadOfSize(20480, true), 200, "/x/sized", nullptr},
      {"20480 bytes, no end", selecting, HeadOfSize(20480, false), 400,
       "Request header unexpectedly large", nullptr},
      {"NUL", selecting, std::string("GET /x HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400, "invalid value 0 ",
       nullptr},
      {"lower-case method", selecting, "get /x HTTP/1.1\r\n\r\n", 501, "",
       "HTTPService.HttpConnection] Failed to read header; "},
      {"TRACE", selecting, "TRACE /x HTTP/1.1\r\n\r\n", 501, "", nullptr},
      {"HTTP/1.2", selecting, "GET /x HTTP/1.2\r\n\r\n", 501, "", nullptr},
      {"preface, HTTP/1.1 only", http1Only, preface, 501, "", nullptr},
      {"CONNECT", selecting, "CONNECT /x HTTP/1.1\r\n\r\n", 501, "", "Unknown method in HTTP parser", true},
      {"OPTIONS, plain handler", selecting, "OPTIONS /x HTTP/1.1\r\n\r\n", 501, "",
       "OPTIONS method not supported with this Request Handler; ", true},
      {"PATCH, plain handler", selecting, "PATCH /x HTTP/1.1\r\n\r\n", 501, "",
       "PATCH method not supported with this Request Handler; ", true},
      {"POST without version", selecting, "POST /x\r\n\r\n", 400, "Second SP not found", nullptr},
      {"GET without version", selecting, "GET /x\r\n\r\n", 400, "Simple requests don't have headers",
       nullptr},
      {"blank after version", selecting, "GET /x HTTP/1.1 \r\n\r\n", 400, "HTTP-Version not found",
       nullptr},
      {"tab in URI", selecting, "GET /a\tb HTTP/1.1\r\n\r\n", 400, "URI cannot contain whitespace",
       nullptr},
      {"LF-only lines", selecting, "GET /x HTTP/1.1\nHost: a\n\n", 400, "First CRLF not found", nullptr},
      {"CR LF first", selecting, "\r\nGET /x HTTP/1.1\r\n\r\n", 400, "First SP not found", nullptr},
      {"invalid UTF-8", selecting, "GET /a%ff HTTP/1.1\r\n\r\n", 400, "Invalid UTF-8", nullptr},
      {"negative length", selecting, "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
       "Content-Length is a negative value", nullptr},
      {"unparsable length", selecting, "POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400,
       "Content-Length is not a decimal number", nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client;
      Answer answer = Exchange(c.port, c.bytes, client);
      std::string rest;
      if (c.status == 0) {
         EXPECT_EQ("", answer.raw);
         EXPECT_TRUE(client.WaitForClose(&rest));
         EXPECT_EQ("", rest);
         continue;
      }
      // ASSERT ends the whole test here, not just this case, because the checks below would read
      // fields of an answer that never fully arrived.
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(c.status, answer.status) << answer.raw;
      EXPECT_EQ(0u, answer.statusLine.find("HTTP/1.1 ")) << answer.statusLine;
      EXPECT_TRUE(answer.Has("Date"));
      if (c.status == 200) {
         EXPECT_EQ(c.body, answer.body);
         // Only the first service was started with the enabled security headers, so the expected
         // value depends on the port. Field is compared with an empty string where the header is
         // not expected.
         EXPECT_EQ(c.port == selecting ? "DENY" : "", answer.Field("X-Frame-Options"));
         continue;
      }
      if (c.status == 400) {
         EXPECT_EQ(c.body, answer.body);
         EXPECT_EQ("text/plain; charset=utf-8", answer.Field("Content-Type"));
      } else {
         // The reason phrase starts at offset 13: "HTTP/1.1 " takes 9 characters, and "501 " takes
         // 4.
         EXPECT_EQ("Not Implemented", answer.statusLine.substr(13));
      }
      // Security headers are set once the head is read and its URI valid.
      EXPECT_EQ(c.dispatched, answer.Has("X-Frame-Options"));
      EXPECT_EQ("close", answer.Field("Connection"));
      // The close has to be observed, not just announced in the Connection field. rest collects
      // whatever arrives before it, so a second answer on a refused connection would fail the next
      // check.
      EXPECT_TRUE(client.WaitForClose(&rest));
      EXPECT_EQ("", rest);
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.WaitForText(c.logged));
      }
   }
}

TEST_F(HttpConnectionTest, ClientThatClosesInsideTheHeadGetsNoAnswer)
{
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   // bytes is what the client manages to send before it stops. "GET /x H" is 8 bytes long, which
   // is the count the log must name. A client that sends nothing has no log text to wait for.
   struct Case {
      std::string bytes;
      const char* logged;
   };
   for (const Case& c : std::vector<Case>{{"GET /x H", "prematurely after 8 bytes."}, {"", nullptr}}) {
      SCOPED_TRACE(c.bytes);
      RawClient client;
      ASSERT_TRUE(client.ConnectTcp(servicePort));
      client.Send(c.bytes);
      // Only the sending side is shut down. The server sees the end of its input, while the client
      // can still receive, so an answer sent by mistake would show up in received.
      client.ShutdownWrite();
      std::string received;
      EXPECT_TRUE(client.WaitForClose(&received));
      EXPECT_EQ("", received);
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.WaitForText(c.logged));
      }
   }
}

TEST_F(HttpConnectionTest, KeepAliveFollowsTheVersionAndTheExactConnectionValue)
{
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   // answered is the Connection value the server must send back, and kept tells whether a second
   // request must work on the same connection.
   struct Case {
      const char* version;
      const char* connection;  // null: no field
      const char* answered;
      bool kept;
      // A chunked body ("abc"): a 1.0 peer or proxy may not know where it ends.
      bool chunked = false;
   };
   // The comparison is case-sensitive in both directions. With HTTP/1.1 "Close" is not "close", so
   // the connection stays open; with HTTP/1.0 "keep-alive" is not "Keep-Alive", so it closes. The
   // last two rows send the same chunked body: under 1.1 the connection is kept, under 1.0 it
   // closes even though the client asked for Keep-Alive in the exact form.
   const std::vector<Case> cases = {
      {"HTTP/1.1", nullptr, "Keep-Alive", true},   {"HTTP/1.1", "close", "close", false},
      {"HTTP/1.1", "Close", "Keep-Alive", true},   {"HTTP/1.0", nullptr, "close", false},
      {"HTTP/1.0", "keep-alive", "close", false},  {"HTTP/1.0", "Keep-Alive", "Keep-Alive", true},
      {"HTTP/1.1", nullptr, "Keep-Alive", true, true}, {"HTTP/1.0", "Keep-Alive", "close", false, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.version) + " " + (c.connection ? c.connection : "-") + (c.chunked ? " chunked" : ""));
      std::vector<std::string> fields;
      if (c.connection != nullptr) {
         fields.push_back(std::string("Connection: ") + c.connection);
      }
      // The chunked field goes into a copy, since fields is used again for the second request, a
      // GET without a body. With Transfer-Encoding left in, the server would wait for chunks that
      // never come.
      std::vector<std::string> chunkedFields = fields;
      chunkedFields.push_back("Transfer-Encoding: chunked");
      std::string request = c.chunked ? RequestHead("POST", "/x/first", chunkedFields, c.version) + "3\r\nabc\r\n0\r\n\r\n"
                                      : RequestHead("GET", "/x/first", fields, c.version);
      RawClient client;
      Answer first = Exchange(servicePort, request, client);
      ASSERT_TRUE(first.complete) << first.raw;
      EXPECT_EQ(c.chunked ? "abc" : "/x/first", first.body);
      // The status line says HTTP/1.1 for the HTTP/1.0 requests as well; what differs by version
      // is the Connection field.
      EXPECT_EQ(0u, first.statusLine.find("HTTP/1.1 200 OK"));
      EXPECT_EQ(c.answered, first.Field("Connection"));
      if (!c.kept) {
         EXPECT_TRUE(client.WaitForClose());
         continue;
      }
      // Sending on the same client is the real proof of keep-alive. The different path makes sure
      // that this answer belongs to the second request and is not left over from the first.
      client.Send(RequestHead("GET", "/x/second", fields, c.version));
      Answer second = client.ReadAnswer();
      EXPECT_TRUE(second.complete) << second.raw;
      EXPECT_EQ("/x/second", second.body);
   }
}

TEST_F(HttpConnectionTest, HandlerIsFoundByTheLongestPrefixCutAtSlashQueryOrFragment)
{
   Ref<RequestHandler> root = NamedHandler("root");
   Ref<RequestHandler> sdk = NamedHandler("sdk");
   Ref<RequestHandler> word = NamedHandler("word");
   // The key "/" does not catch everything: "/other" and "/sdkx" find nothing, while "/", "//",
   // "/?a" and "/#f" find root. A key need not start with a slash, as "abc" shows, but it has to
   // match up to a cut, so "abcd" misses it.
   Lattix::Http::RequestHandlerMap map = {{"/", root}, {"/sdk", sdk}, {"abc", word}};
   // expected is a plain pointer that owns nothing. The references root, sdk and word above keep
   // the handlers alive for as long as the table is used.
   struct Case {
      const char* path;
      RequestHandler* expected;  // null: not found
   };
   const std::vector<Case> cases = {
      {"/sdk/x", sdk.Get()},  {"/sdk/", sdk.Get()},         {"/sdk?x=1", sdk.Get()},
      {"/sdk#f", sdk.Get()},  {"/sdk/inner/page", sdk.Get()}, {"/sdk", sdk.Get()},
      {"/", root.Get()},      {"//", root.Get()},           {"/?a", root.Get()},
      {"/#f", root.Get()},    {"/other", nullptr},          {"/sdkx", nullptr},
      {"abc", word.Get()},    {"abcd", nullptr},            {"", nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      // A new, empty reference for each path, so that a handler found for an earlier path cannot
      // pass for a result. On a miss it must still be null, which the comparison with a null
      // expected checks.
      Ref<RequestHandler> found;
      bool matched = Lattix::Http::LookupHandlerByPrefix(c.path, map, found, nullptr);
      EXPECT_EQ(c.expected != nullptr, matched);
      EXPECT_EQ(c.expected, found.Get());
   }
}

TEST_F(HttpConnectionTest, UnmatchedPathsGoToTheDefaultHandlerOrGet404)
{
   HttpTest::LogWatch log;
   // Both services get the same table and differ in the default handler, so "/other" is answered
   // by "default" on one port and with 404 on the other. The root entry does not take it, for the
   // reason the lookup test shows.
   HttpServiceSuite::HandlerTable handlers = {{"/", NamedHandler("root")}, {"/sdk", NamedHandler("sdk")}};
   StartService(Transport::TCP, handlers, &Lattix::Http::CreateHttpSvc,
                Lattix::Http::GetDefaultSecurityHeaders(), NamedHandler("default"));
   uint16_t withDefault = servicePort;
   StartService(Transport::TCP, handlers);
   uint16_t withoutDefault = servicePort;
   struct Case {
      uint16_t port;
      const char* target;
      int32_t status;
      const char* body;
   };
   const std::vector<Case> cases = {
      {withDefault, "/sdk/x", 200, "sdk"},      {withDefault, "/?a", 200, "root"},
      {withDefault, "/other", 200, "default"}, {withoutDefault, "/sdk?x=1", 200, "sdk"},
      {withoutDefault, "/other", 404, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      RawClient client;
      Answer answer = Exchange(c.port, RequestHead("GET", c.target), client);
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(c.status, answer.status);
      EXPECT_EQ(c.body, answer.body);
   }
   // Waited for after the loop because one watch covers all the cases, and each message comes from
   // only one of the two services.
   EXPECT_TRUE(log.WaitForText("ProcessRequest: using default handler"));
   EXPECT_TRUE(log.WaitForText("ProcessRequest: Handler not found"));
}

// The body the client sent is a whole second request; only a handler that
// reads it to its end may leave the connection open for the next one. An
// answer written before the body's end says so in its head.
TEST_F(HttpConnectionTest, ConnectionIsReusedOnlyAfterTheBodyWasReadToItsEnd)
{
   StartService(Transport::TCP, {{"/echo", HttpTest::MakeEchoHandler()}, {"/ignore", NamedHandler("ignored")}});
   // This request goes out as the body of another one. If the server left it unread and then
   // looked for the next head, it would find a well-formed GET, and the echo handler would answer
   // with "/echo/smuggled".
   const std::string inner = RequestHead("GET", "/echo/smuggled");
   char sizeLine[16];
   // A chunk's size is written in hexadecimal, so a body of 40 bytes would get the line "28" and
   // CR LF. The data is followed by its own CR LF, then by the zero chunk and the empty line that
   // ends the trailer.
   snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", inner.size());
   const std::string chunkedInner = sizeLine + inner + "\r\n0\r\n\r\n";
   // answered is the expected body, where null means the echoed inner request. A tail puts a real
   // request behind the unread body, which must go unanswered too, because the connection closes
   // before it.
   struct Case {
      const char* name;
      const char* target;
      std::vector<std::string> fields;
      std::string body;
      const char* answered;
      bool kept;
      std::string tail = "";  // sent with the body, in the same write
   };
   const std::string length = "Content-Length: " + std::to_string(inner.size());
   const std::string tail = RequestHead("GET", "/echo/tail");
   // Reading decides, not the handler's name: "/ignore" keeps its connection when the request has
   // no body, since nothing is left over. The CHUNKED row shows that the coding's name is matched
   // without regard to case, unlike the Connection value.
   const std::vector<Case> cases = {
      {"length, read", "/echo", {length}, inner, nullptr, true},
      {"length, unread", "/ignore", {length}, inner, "ignored", false},
      {"chunked, read", "/echo", {"Transfer-Encoding: chunked"}, chunkedInner, nullptr, true},
      {"CHUNKED, read", "/echo", {"Transfer-Encoding: CHUNKED"}, chunkedInner, nullptr, true},
      {"chunked, unread", "/ignore", {"Transfer-Encoding: chunked"}, chunkedInner, "ignored", false},
      {"no body, unread", "/ignore", {}, "", "ignored", true},
      {"length, unread, a request behind", "/ignore", {length}, inner, "ignored", false, tail},
      {"chunked, unread, a request behind", "/ignore", {"Transfer-Encoding: chunked"}, chunkedInner,
       "ignored", false, tail},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client;
      Answer answer =
         Exchange(servicePort, RequestHead("POST", c.target, c.fields) + c.body + c.tail, client);
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(200, answer.status);
      EXPECT_EQ(c.answered != nullptr ? c.answered : inner, answer.body);
      EXPECT_EQ(c.kept ? "Keep-Alive" : "close", answer.Field("Connection"));
      if (!c.kept) {
         std::string rest;
         EXPECT_TRUE(client.WaitForClose(&rest));
         EXPECT_EQ("", rest) << "the body was taken for a request";
         continue;
      }
      client.Send(RequestHead("GET", "/echo/next"));
      Answer next = client.ReadAnswer();
      EXPECT_EQ("/echo/next", next.body) << next.raw;
   }
}

// Requests that follow one another in a single write are all answered, in
// order, on the one connection.
TEST_F(HttpConnectionTest, RequestsSentTogetherAreAnsweredInOrder)
{
   Ref<FunctionHandler> handler = HttpTest::MakeEchoHandler();
   // Gives HEAD an answer with an empty body. Its head must still leave the connection usable for
   // the GET sent right behind it.
   handler->onHead = [](Request*, Response* response) { HttpTest::AnswerText(response, ""); };
   StartService(Transport::TCP, {{"/echo", handler}});
   // head tells ReadAnswer that the answer belongs to a HEAD request, which has no body whatever
   // its fields say. Without it the client could wait for bytes that never come, or take the next
   // answer for a body.
   struct Expected {
      const char* body;
      bool head = false;
   };
   struct Case {
      const char* name;
      std::string bytes;
      std::vector<Expected> answers;
      std::string later = "";  // sent after the first answer: the rest of a cut request
   };
   const std::string next = RequestHead("GET", "/echo/next");
   // Each row is a test of where one request ends and the next begins. In the trailer row the
   // chunks "abc" and "de" join to "abcde", and both the extension ";x=y" and the trailer line
   // must be consumed, or the GET behind them would be misread. The last row cuts a request after
   // its ninth byte and sends the remainder later.
   const std::vector<Case> cases = {
      {"HEAD, GET", RequestHead("HEAD", "/echo/head") + next, {{"", true}, {"/echo/next"}}},
      {"GET with fields, GET",
       RequestHead("GET", "/echo/first", {"Host: x", "X-Pad: " + std::string(100, 'p')}) + next,
       {{"/echo/first"}, {"/echo/next"}}},
      {"POST length 5, GET", RequestHead("POST", "/echo", {"Content-Length: 5"}) + "hello" + next,
       {{"hello"}, {"/echo/next"}}},
      {"POST chunked, GET",
       RequestHead("POST", "/echo", {"Transfer-Encoding: chunked"}) + "5\r\nhello\r\n0\r\n\r\n" + next,
       {{"hello"}, {"/echo/next"}}},
      {"POST chunked with a trailer, GET",
       RequestHead("POST", "/echo", {"Transfer-Encoding: chunked"}) +
          "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Sum: 1\r\n\r\n" + next,
       {{"abcde"}, {"/echo/next"}}},
      {"three GETs", RequestHead("GET", "/echo/1") + RequestHead("GET", "/echo/2") + next,
       {{"/echo/1"}, {"/echo/2"}, {"/echo/next"}}},
      {"GET, half a GET", RequestHead("GET", "/echo/first") + next.substr(0, 9),
       {{"/echo/first"}, {"/echo/next"}}, next.substr(9)},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client;
      ASSERT_TRUE(client.ConnectTcp(servicePort));
      client.Send(c.bytes);
      for (size_t at = 0; at < c.answers.size(); ++at) {
         SCOPED_TRACE(at);
         // The remainder is sent only once the first answer has been read. This shows that the
         // server answers a complete request without waiting for the unfinished one behind it, and
         // that it keeps the nine bytes it already has.
         if (at == 1 && !c.later.empty()) {
            client.Send(c.later);
         }
         Answer answer = client.ReadAnswer(c.answers[at].head);
         ASSERT_TRUE(answer.complete) << answer.raw;
         EXPECT_EQ(200, answer.status);
         EXPECT_EQ("Keep-Alive", answer.Field("Connection"));
         EXPECT_EQ(c.answers[at].body, answer.body);
      }
      // Still open for one more.
      client.Send(RequestHead("GET", "/echo/last"));
      EXPECT_EQ("/echo/last", client.ReadAnswer().body);
   }
}

// A coding the server does not know is not implemented, even beside a
// Content-Length; the connection closes, its body unread.
TEST_F(HttpConnectionTest, UnsupportedTransferCodingIsRefused)
{
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   RawClient client;
   // The unknown coding decides the status here: 501, not the 400 that the table in the next test
   // expects for chunked beside a Content-Length.
   Answer answer = Exchange(servicePort,
                            RequestHead("POST", "/x", {"Transfer-Encoding: gzip, chunked", "Content-Length: 5"}) +
                               "5\r\nhello\r\n0\r\n\r\n",
                            client);
   ASSERT_TRUE(answer.complete) << answer.raw;
   EXPECT_EQ(501, answer.status);
   EXPECT_EQ("", answer.body);
   std::string rest;
   EXPECT_TRUE(client.WaitForClose(&rest));
   EXPECT_EQ("", rest);
}

// A proxy in front of the server reads each of these heads otherwise than a
// lenient server would, and could pass the bytes behind the body on as a
// request of their own: each is refused with 400, and the connection closes
// before anything behind it is read.
TEST_F(HttpConnectionTest, FramingAProxyMayReadOtherwiseIsRefusedAndTheConnectionCloses)
{
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   // Sent behind the body in each case. After a refusal it must get no answer; after a 200 it must
   // be the next request the server reads, which proves that the body ended where it should.
   const std::string hidden = RequestHead("GET", "/x/hidden");
   struct Case {
      const char* name;
      std::vector<std::string> fields;
      std::string body;
      int32_t status;
      const char* answer;  // the refusal's text, or the echoed body
      // The service routes nothing by Host: a missing or repeated one is served.
      bool host = true;
   };
   // The order of the codings matters: "gzip, chunked" ends in chunked and is merely not
   // implemented (501), while "chunked, gzip" leaves the end of the body unknown (400). The
   // 20-digit length is larger than 2^64 - 1, about 1.8 * 10^19. Some literals are split, as in
   // "\x0c" "chunked", because a hex escape takes in every hex digit that follows and would
   // swallow the "c".
   const Case cases[] = {
      {"whitespace before the colon", {"Transfer-Encoding : chunked"}, "0\r\n\r\n", 400,
       "Whitespace before the colon of a header field"},
      {"a tab before the colon", {"Content-Length\t: 0"}, "", 400, "Whitespace before the colon of a header field"},
      {"Transfer-Encoding beside Content-Length", {"Transfer-Encoding: chunked", "Content-Length: 30"},
       "0\r\n\r\n", 400, "Both Transfer-Encoding and Content-Length"},
      {"chunked not the last coding", {"Transfer-Encoding: chunked, gzip"}, "0\r\n\r\n", 400,
       "Unsupported Transfer-Encoding"},
      {"a signed Content-Length", {"Content-Length: +0"}, "", 400, "Content-Length is not a decimal number"},
      {"a hexadecimal Content-Length", {"Content-Length: 0x0"}, "", 400, "Content-Length is not a decimal number"},
      {"an empty Content-Length", {"Content-Length:"}, "", 400, "Content-Length is not a decimal number"},
      {"Content-Length twice", {"Content-Length: 0", "Content-Length: 0"}, "", 400, "Repeated Content-Length"},
      {"a Content-Length list", {"Content-Length: 0, 0"}, "", 400, "Content-Length is not a decimal number"},
      {"a Content-Length beyond 64 bits", {"Content-Length: 99999999999999999999"}, "", 400,
       "Content-Length out of range"},
      {"a folded line", {"X-Folded: a", " b"}, "", 400, "Obsolete line folding in a header field"},
      {"whitespace before the first field", {" Content-Length: 0"}, "", 400,
       "Obsolete line folding in a header field"},
      {"a bare CR in a field", {"X-Field: a\rb"}, "", 400, "CR or LF inside a header field"},
      {"a bare LF in a field", {"X-Field: a\nb"}, "", 400, "CR or LF inside a header field"},
      {"a field name that is not a token", {"X@Field: a"}, "", 400, "Invalid header field name"},
      {"a field name that starts with no token byte", {"@Field: a"}, "", 400, "Invalid header field name"},
      {"a field line without a colon", {"Transfer-Encoding"}, "0\r\n\r\n", 400, "Header field without a colon"},
      {"a field line of words without a colon", {"Transfer-Encoding chunked"}, "0\r\n\r\n", 400,
       "Header field without a colon"},
      {"a VT after chunked", {"Transfer-Encoding: chunked\x0b"}, "0\r\n\r\n", 400,
       "Control character in a header field value"},
      {"an FF before chunked", {"Transfer-Encoding:\x0c" "chunked"}, "0\r\n\r\n", 400,
       "Control character in a header field value"},
      {"a control byte inside a value", {"X-Field: a\x01b", "Content-Length: 0"}, "", 400,
       "Control character in a header field value"},
      {"a DEL inside a value", {"X-Field: a\x7f" "b", "Content-Length: 0"}, "", 400,
       "Control character in a header field value"},
      {"chunked twice", {"Transfer-Encoding: chunked, chunked"}, "0\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
      {"chunked alone in two fields", {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, "0\r\n\r\n",
       400, "Unsupported Transfer-Encoding"},
      {"an empty coding list", {"Transfer-Encoding: ,"}, "0\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
      // Not a framing the server can read, but one it does not implement.
      {"a coding the server does not know", {"Transfer-Encoding: gzip, chunked"}, "0\r\n\r\n", 501, ""},
      {"a coding the server does not know, in its own field", {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"},
       "0\r\n\r\n", 501, ""},
      // The standard forms go on to their answer and the request behind them.
      {"chunked", {"Transfer-Encoding: chunked"}, "3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"chunked in another case", {"Transfer-Encoding: Chunked"}, "3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"empty elements in the coding list", {"Transfer-Encoding: , chunked,"}, "3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"an empty element after chunked", {"Transfer-Encoding: chunked,"}, "3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"Content-Length with blanks around it", {"Content-Length:  3 "}, "abc", 200, "abc"},
      {"a tab inside a value", {"X-Field: a\tb", "Content-Length: 3"}, "abc", 200, "abc"},
      {"no Host", {"Content-Length: 3"}, "abc", 200, "abc", false},
      {"Host twice", {"Host: 127.0.0.2", "Content-Length: 3"}, "abc", 200, "abc"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> fields = c.fields;
      if (c.host) {
         // Host is appended last, so the field under test stays directly behind the request line.
         // The row about whitespace before the first field depends on that. It also supplies the
         // second Host for the row that sends two.
         fields.push_back("Host: 127.0.0.1");
      }
      RawClient client;
      Answer answer = Exchange(servicePort, RequestHead("POST", "/x/framed", fields) + c.body + hidden, client);
      EXPECT_EQ(c.status, answer.status) << answer.raw;
      EXPECT_EQ(c.answer, answer.body);
      if (c.status == 200) {
         // Read on the same connection without sending anything: the hidden request went out
         // together with the first one.
         EXPECT_EQ("/x/hidden", client.ReadAnswer().body);
         continue;
      }
      EXPECT_EQ("close", answer.Field("Connection"));
      std::string rest;
      EXPECT_TRUE(client.WaitForClose(&rest));
      EXPECT_EQ("", rest);
   }
}

// The lines of a chunked body end with CR LF alone, and a chunk's data with
// CR LF: a body framed otherwise fails, and its connection closes before the
// request behind it is read. The standard forms are read to their end.
TEST_F(HttpConnectionTest, ChunkedBodyFramedOtherwiseThanByCrLfFailsAndTheConnectionCloses)
{
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   const std::string hidden = RequestHead("GET", "/x/hidden");
   // A chunk whose data holds a request: whoever takes its size line for the
   // last chunk's reads the request as one of its own.
   const std::string smuggled = "\r\n" + RequestHead("GET", "/x/smuggled");
   char smuggledSize[16];
   // Digits only, without a line end, because one row puts 31 zeros in front of them. Read in
   // full, that line gives the true size; cut off after 31 characters it reads as zero, which
   // means the last chunk.
   snprintf(smuggledSize, sizeof smuggledSize, "%zx", smuggled.size());
   struct Case {
      const char* name;
      std::string chunks;
      const char* body;  // nullptr: the body fails
   };
   // The accepted rows show how narrow the refusals are. A size of 31 digits, such as 30 zeros and
   // a 1, is still read, while digits beyond that fail the body. Blanks after a size may run past
   // that length if only an extension or the line's end follows; any other text there fails.
   const Case cases[] = {
      {"a bare LF after the size", "3\nabc\r\n0\r\n\r\n", nullptr},
      {"a bare LF after the data", "3\r\nabc\n0\r\n\r\n", nullptr},
      {"a bare CR in an extension", "3;e=\r1\r\nabc\r\n0\r\n\r\n", nullptr},
      {"bytes past the data", "3\r\nabcX\r\n0\r\n\r\n", nullptr},
      {"an empty line between chunks", "3\r\nabc\r\n\r\n0\r\n\r\n", nullptr},
      {"an extension without a size", ";e=1\r\nabc\r\n0\r\n\r\n", nullptr},
      {"a bare LF in the trailer", "3\r\nabc\r\n0\r\nX-Sum: 1\n\r\n", nullptr},
      {"a bare LF ending the trailer", "3\r\nabc\r\n0\r\n\n", nullptr},
      {"a folded trailer line", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n", nullptr},
      {"a size that goes on past the bytes kept of its line",
       std::string(31, '0') + smuggledSize + "\r\n" + smuggled + "\r\n0\r\n\r\n", nullptr},
      {"text after the size's blank", "3 zz\r\nabc\r\n0\r\n\r\n", nullptr},
      {"text after the size's tab", "3\tzz\r\nabc\r\n0\r\n\r\n", nullptr},
      {"text after blanks past the bytes kept", "1" + std::string(40, ' ') + "zz\r\na\r\n0\r\n\r\n", nullptr},
      {"a trailer line without a colon", "3\r\nabc\r\n0\r\nX-Sum\r\n\r\n", nullptr},
      {"a VT in a trailer line", "3\r\nabc\r\n0\r\nX-Sum: 1\x0b\r\n\r\n", nullptr},
      {"chunks with extensions", "3;e=1\r\nabc\r\n2 ;f\r\nde\r\n0\r\n\r\n", "abcde"},
      {"a tab before an extension", "3\t;e=1\r\nabc\r\n0\r\n\r\n", "abc"},
      {"a size and 40 blanks", "1" + std::string(40, ' ') + "\r\na\r\n0\r\n\r\n", "a"},
      {"an extension after blanks past the bytes kept", "1" + std::string(40, ' ') + ";e\r\na\r\n0\r\n\r\n", "a"},
      {"a size of 30 zeros and a 1", std::string(30, '0') + "1\r\na\r\n0\r\n\r\n", "a"},
      {"a last chunk of 31 zeros", "1\r\na\r\n" + std::string(31, '0') + "\r\n\r\n", "a"},
      {"an upper-case size and a trailer", "A\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", "0123456789"},
      {"a trailer with a tab in its value", "3\r\nabc\r\n0\r\nX-Sum: 1\t2\r\n\r\n", "abc"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client;
      Answer answer = Exchange(servicePort,
                               RequestHead("POST", "/x/chunked", {"Transfer-Encoding: chunked", "Host: 127.0.0.1"}) +
                                  c.chunks + hidden,
                               client);
      if (c.body != nullptr) {
         EXPECT_EQ(200, answer.status) << answer.raw;
         EXPECT_EQ(c.body, answer.body);
         EXPECT_EQ("/x/hidden", client.ReadAnswer().body);
         continue;
      }
      // The status is not fixed more closely and the answer need not be complete, because these
      // bodies go wrong after a valid head has been accepted. What must hold is that it is not a
      // 200, that the connection closes and that neither planted request is echoed.
      EXPECT_NE(200, answer.status) << answer.raw;
      std::string rest;
      EXPECT_TRUE(client.WaitForClose(&rest));
      EXPECT_EQ(std::string::npos, rest.find("/x/hidden")) << rest;
      EXPECT_EQ(std::string::npos, rest.find("/x/smuggled")) << rest;
   }
}

// Takes OPTIONS and PATCH too.
class ExtendedHandler : public FunctionHandler, public Lattix::Http::RequestHandlerEx {
public:
   void HandleOptions(Request*, Response* response) override { HttpTest::AnswerText(response, "options"); }
   void HandlePatch(Request*, Response* response) override { HttpTest::AnswerText(response, "patch"); }
};

TEST_F(HttpConnectionTest, OptionsAndPatchReachAnExtendedHandler)
{
   // The table holds the handler as a plain RequestHandler, so the service has to find out from
   // the object itself that it takes the additional methods.
   StartService(Transport::TCP, {{"/x", Ref<RequestHandler>(new ExtendedHandler)}});
   for (const char* method : {"OPTIONS", "PATCH"}) {
      SCOPED_TRACE(method);
      RawClient client;
      Answer answer = Exchange(servicePort, RequestHead(method, "/x"), client);
      ASSERT_TRUE(answer.complete) << answer.raw;
      EXPECT_EQ(200, answer.status);
      // The bodies "options" and "patch" are the methods' names in lower case, so a request passed
      // to the wrong override would fail here.
      EXPECT_EQ(Lattix::ToLower(method), answer.body);
   }
}

TEST_F(HttpConnectionTest, HandlerThatThrowsOrDropsItsResponseLeavesAClosedConnection)
{
   HttpTest::LogWatch log;
   Ref<FunctionHandler> handler(new FunctionHandler);
   // Two ways to leave a request unanswered: GET throws, and POST returns without touching its
   // response. For the client both must look the same, a connection that closes without a single
   // byte.
   handler->onGet = [](Request*, Response*) { throw Lattix::IOException("handler gave up"); };
   handler->onPost = [](Request*, Response*) {};
   StartService(Transport::TCP, {{"/x", handler}});
   for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      RawClient client;
      ASSERT_TRUE(client.ConnectTcp(servicePort));
      client.Send(RequestHead(method, "/x"));
      std::string received;
      EXPECT_TRUE(client.WaitForClose(&received));
      EXPECT_EQ("", received);
   }
   EXPECT_TRUE(log.WaitForText("Ill-formed header on stream "));
   // The exception's own text has to stand in the same log line, so that the cause of a dropped
   // connection can be found there.
   EXPECT_NE(std::string::npos, log.LineWith("Ill-formed header on stream ").find("handler gave up"));
}

// A session of the application's pool that carries a user while it lives.
class LoggedInSession {
public:
   // CreateSession hands the session back through its last argument. The user is attached
   // afterwards, and it is this that makes the session count as logged in for the timeout test.
   LoggedInSession()
   {
      Lattix::CreateSession("http-connection-test-session", -1, session);
      session->SetAuthData(new OvoTest::TestAuthData(nullptr, "user"));
   }
   ~LoggedInSession()
   {
      // The key is copied out first because the session can no longer be asked once the reference
      // is dropped, and the pool is told by key which session to remove.
      std::string key = session->GetKey();
      session = nullptr;
      Lattix::Service::GetApp()->GetSessionPool()->UnregisterSession(key);
   }
   // A copy would unregister the same key a second time when destroyed, so copying is ruled out.
   LoggedInSession(const LoggedInSession&) = delete;
   LoggedInSession& operator=(const LoggedInSession&) = delete;

   Ref<Lattix::Session> session;
};

TEST_F(HttpConnectionTest, KeepAliveWaitUsesTheAuthenticatedTimeoutAfterALoggedInResponse)
{
   LoggedInSession loggedIn;
   Ref<FunctionHandler> handler(new FunctionHandler);
   // A local reference for the lambda to capture by value; the handler then holds the session
   // itself and does not depend on the loggedIn object.
   Ref<Lattix::Session> session = loggedIn.session;
   handler->onGet = [session](Request* request, Response* response) {
      if (request->GetUri() == "/x/user") {
         response->SetSession(session);
      }
      HttpTest::AnswerText(response, request->GetUri());
   };
   StartService(Transport::TCP, {{"/x", handler}});
   struct Case {
      const char* target;
      const char* timeout;
   };
   // The wait for the next request is 45 seconds after an anonymous answer and 1200000 ms, or 20
   // minutes, after one that carries the logged-in session. The leading blank in the text keeps a
   // longer number with the same ending from matching.
   for (const Case& c : std::vector<Case>{{"/x/anonymous", " to 45000 ms"}, {"/x/user", " to 1200000 ms"}}) {
      SCOPED_TRACE(c.target);
      HttpTest::LogWatch log;
      RawClient client;
      Answer answer = Exchange(servicePort, RequestHead("GET", c.target), client);
      EXPECT_EQ(c.target, answer.body);
      // The stream's text names the client's port.
      std::string wait = std::to_string(client.LocalPort()) + "'>> to ";
      ASSERT_TRUE(log.WaitForText(wait)) << log.Text();
      std::string line = log.LineWith(wait);
      EXPECT_NE(std::string::npos, line.find("Setting read timeout on ")) << line;
      EXPECT_NE(std::string::npos, line.find(c.timeout)) << line;
      // The connection must still serve a request after the timeout was changed.
      client.Send(RequestHead("GET", "/x/next"));
      EXPECT_EQ("/x/next", client.ReadAnswer().body);
   }
}

} // namespace
