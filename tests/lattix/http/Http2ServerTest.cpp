/*
 * Drives a running service with curl, nghttp and a frame-level peer, and checks what arrives on
 * the wire against what the handlers saw. A test sets its configuration, starts the service with
 * lambda handlers, sends a request, and then waits on two channels: the peer's event lines and the
 * notes the handlers leave from their own threads. Handlers capture the notes and events by
 * reference, so these are declared before the service starts. That something does not happen is
 * checked by draining the peer for a fixed time and then counting. Several cases rest on exact
 * flow-control sums around the 65535-octet first window of HTTP/2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/http/Http2Session.h"
#include "lattix/http/Http2Stream.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/system/BindingInfo.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEvent.h"

// The HTTP/2 side of the server as handlers and clients see it: the same
// handlers as over HTTP/1.1, the request head, the response operations, the
// flow of bodies both ways and the session's own life.

namespace {

using Http2Test::Fields;
using Http2Test::FieldOf;
using Http2Test::Notes;
using Http2Test::Peer;
using HttpTest::FunctionHandler;
using HttpTest::Transport;
using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::Response;

// Compared with the text of the caught exception, so it must match the server's wording to the
// letter. The same text is expected after a finished answer and after a reset by the peer.
const char* const kAfterComplete = "Attempted to access Http2Transaction's stream after Complete()";

// Binary mode keeps each byte as curl stored it. A file that cannot be opened gives an empty
// string, just as an empty file does.
std::string ReadFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream content;
   content << in.rdbuf();
   return content.str();
}

// A handler whose GET answers by path: each path its own behaviour.
Ref<FunctionHandler> RoutingHandler(const std::map<std::string, FunctionHandler::Operation>& routes)
{
   // The lambda takes its own copy of the routes, because the handler goes on answering after this
   // function's argument may be gone. The key is compared with the whole decoded URI, so a request
   // with a query would miss its route and get the 404.
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [routes](Request* request, Response* response) {
      auto found = routes.find(request->GetUri());
      if (found == routes.end()) {
         response->SendStatus(Lattix::Http::GetHttpStatus(404));
         return;
      }
      found->second(request, response);
   };
   return handler;
}

// The stream's final status, 0 without one.
int StatusOf(const Fields& fields)
{
   // An absent ":status" is told apart before std::stoi, which throws on an empty string.
   std::string status = FieldOf(fields, ":status");
   return status.empty() ? 0 : std::stoi(status);
}

// Adds one wait to the suite for streams that may end either way, with an answer or with a reset.
class Http2ServerTest : public Http2Test::Http2Suite {
protected:
   // Waits until the stream ended: its body, or a RST_STREAM.
   static bool WaitForEnd(Peer& peer, uint32_t stream)
   {
      // The space after the id is part of each match: "body 1 " must not be satisfied by "body 11
      // ".
      std::string id = std::to_string(stream);
      return peer.WaitFor([&id](const Http2Test::Event& event) {
         return event.StartsWith("body " + id + " ") ||
                (event.StartsWith("frame RST_STREAM ") && event.Has(" stream=" + id + " "));
      });
   }
};

TEST_F(Http2ServerTest, CurlGetsTheSameAnswersOverHttp2AsOverHttp11)
{
   // Each case runs twice with the same arguments, once per protocol version, and both the status
   // and the bytes must agree.
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   OvoTest::TempDir directory;
   std::string body;
   // Counting text rather than one repeated letter makes a lost, doubled or swapped chunk change
   // the comparison. The loop overshoots by a few characters, and the resize trims the text to
   // exactly 102400 bytes.
   for (int i = 0; body.size() < 100 * 1024; ++i) {
      body += std::to_string(i) + ",";
   }
   body.resize(100 * 1024);
   std::string bodyFile = directory.Write("body", body);
   struct Case {
      const char* name;
      std::string arguments;
      std::string expectedStatus;
      std::string expectedBody;
   };
   // The quotes keep "&" and "?" in a URL away from the shell. In the first case the "%26" of the
   // query comes back as "&", since the echo answers the decoded URI.
   std::vector<Case> cases = {
      {"GET with a query", "'" + Url(Transport::TCP, "/x/one?a=1&b=%26") + "'", "200", "/x/one?a=1&b=&"},
      {"POST of 100 KiB", "--data-binary @" + bodyFile + " " + Url(Transport::TCP, "/x"), "200", body},
      {"DELETE the mix-in refuses", "-X DELETE " + Url(Transport::TCP, "/x"), "400", ""},
      {"no handler", Url(Transport::TCP, "/nothing"), "404", ""},
      {"path not UTF-8", Url(Transport::TCP, "/x/a%ff"), "400", "Invalid UTF-8"},
      {"query not UTF-8", "'" + Url(Transport::TCP, "/x/a?b=%c3") + "'", "400", "Invalid UTF-8"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string http1File = directory.File("http1");
      std::string http2File = directory.File("http2");
      // The -w format prints the status and the protocol version, for instance "200:1.1" here and
      // "200:2" below, so a silent fallback to the other version fails the case. With prior
      // knowledge curl speaks HTTP/2 from its first byte, without an upgrade request.
      std::string http1 =
         Curl(Transport::TCP, "-o " + http1File + " -w '%{http_code}:%{http_version}' " + c.arguments);
      std::string http2 = Curl(Transport::TCP, "--http2-prior-knowledge -o " + http2File +
                                                  " -w '%{http_code}:%{http_version}' " + c.arguments);
      EXPECT_EQ(c.expectedStatus + ":1.1", http1);
      EXPECT_EQ(c.expectedStatus + ":2", http2);
      std::string http1Body = ReadFile(http1File);
      std::string http2Body = ReadFile(http2File);
      // EXPECT_TRUE on a comparison, not EXPECT_EQ, so a failure prints the sizes instead of two
      // 100 KiB texts.
      EXPECT_TRUE(http1Body == http2Body) << http1Body.size() << " and " << http2Body.size() << " bytes";
      // An empty expected body means that only the equality of both versions is checked, not what
      // the body says.
      if (!c.expectedBody.empty()) {
         EXPECT_TRUE(c.expectedBody == http2Body) << http2Body.size() << " bytes";
      }
   }
}

TEST_F(Http2ServerTest, HandlerThatOnlyCompletesSendsOneHeadersFrame)
{
   // With no body byte written, the end of the stream can travel on the HEADERS frame itself, and
   // no empty DATA frame is needed to close it.
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [](Request*, Response* response) { response->Complete(); };
   StartService(Transport::TCP, {{"/c", handler}}, &Lattix::Http::CreateHttpSvc,
                Lattix::Http::GetEnabledSecurityHeaders());
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/c"), true));
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   // The stream has already ended at this point; the extra time lets a surplus HEADERS or DATA
   // frame show up before the frames are counted.
   peer->Drain(Http2Test::Milliseconds(100));
   std::vector<Http2Test::Event> headers = peer->Frames("HEADERS", 1);
   ASSERT_EQ(1u, headers.size());
   EXPECT_EQ("END_HEADERS,END_STREAM", headers[0].Value("flags"));
   EXPECT_TRUE(peer->Frames("DATA", 1).empty());
   Fields fields = peer->HeadersOf(1);
   EXPECT_EQ("200", FieldOf(fields, ":status"));
   EXPECT_FALSE(FieldOf(fields, "date").empty());
   for (const Lattix::Http::SecurityHeaderSpec& spec : Lattix::Http::GetEnabledSecurityHeaders()) {
      // HTTP/2 sends field names in lower case, while the specs may spell them with capitals.
      std::string name = Lattix::ToLower(spec.headerName);
      EXPECT_EQ(spec.defaultValue, FieldOf(fields, name)) << name;
   }
}

TEST_F(Http2ServerTest, FirstFrameIsSettingsWithTheOneEntry)
{
   struct Case {
      const char* configured;
      const char* announced;
   };
   // A null configured value leaves the setting untouched, so the first case pins the default of
   // 1000.
   for (const Case& c : std::vector<Case>{{nullptr, "1000"}, {"50", "50"}}) {
      SCOPED_TRACE(c.announced);
      HttpTest::ScopedConfig config;
      if (c.configured != nullptr) {
         config.Set("lattix/http/http2/maxConcurrentStreams", c.configured);
      }
      StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
      // nghttp prints each frame it sends and receives with -v and throws the body away with -n;
      // the redirect puts its error output into the same text.
      std::string output = OvoTest::RunCommand("nghttp -nv " + Url(Transport::TCP, "/x/one") + " 2>&1");
      // The first " recv " in the output belongs to the server's first frame, which the protocol
      // requires to be SETTINGS. A length of 6 is one entry: two octets of identifier and four of
      // value.
      size_t received = output.find(" recv ");
      ASSERT_NE(std::string::npos, received) << output;
      std::string expected = std::string(" recv SETTINGS frame <length=6, flags=0x00, stream_id=0>\n") +
                             "          (niv=1)\n" + "          [SETTINGS_MAX_CONCURRENT_STREAMS(0x03):" +
                             c.announced + "]\n";
      EXPECT_EQ(expected, output.substr(received, expected.size())) << output;
      // The body ends the stream, or an empty frame after it does when the body was sent before
      // the handler finished.
      size_t data = output.find("recv DATA frame <length=6, ");
      ASSERT_NE(std::string::npos, data) << output;
      // The search starts at the DATA frame of 6 octets, the length of "/x/one", and runs on to
      // the end of the output. That accepts the flag on this frame as well as on a later empty
      // one.
      EXPECT_NE(std::string::npos, output.find("; END_STREAM", data)) << output;
   }
}

TEST_F(Http2ServerTest, RequestHeadReachesTheHandler)
{
   Notes notes;
   Ref<FunctionHandler> handler(new FunctionHandler);
   // Everything the handler can learn from the head is packed into one note, so that a single
   // comparison on the test's thread covers it. The names are asked for in a different case
   // ("HOST") to show that the lookup ignores it.
   handler->onGet = [&notes](Request* request, Response* response) {
      std::string parameters;
      for (const auto& parameter : request->GetQueryParameters()) {
         parameters += parameter.first + "=" + parameter.second + ";";
      }
      Lattix::Http::CookieList cookies;
      request->GetCookies(cookies);
      std::string cookieText;
      for (const auto& cookie : cookies) {
         cookieText += cookie->GetName() + ";";
      }
      // Stays in the note if the lookup leaves the variable alone, which keeps a missing host
      // visible.
      std::string host = "(none)";
      request->GetHeader("HOST", host);
      std::string repeated;
      request->GetHeader("x-rep", repeated);
      Ref<Lattix::Http::Cookie> b;
      bool hasB = request->GetCookie("b", b);
      notes.Add("uri=" + request->GetUri() + "|raw=" + request->GetRawUri() + "|parameters=" + parameters +
                "|host=" + host + "|x-rep=" + repeated + "|cookies=" + cookieText + "|b=" +
                (hasB ? b->GetName() : "-") + "|version=" + std::to_string(request->GetVersion()) +
                "|keepAlive=" + std::to_string(request->IsKeepAlive()) +
                "|method=" + std::to_string(request->GetMethod()));
      response->Complete();
   };
   HttpTest::LogWatch log;
   // The path table is empty and the handler is passed as the fallback, so "/a b" and "/h" reach
   // it without a registration.
   StartService(Transport::TCP, {}, &Lattix::Http::CreateHttpSvc, Lattix::Http::GetDefaultSecurityHeaders(),
                handler);
   std::unique_ptr<Peer> peer = OpenPeer();
   // The query splits at "&" into five pieces: "x=1", "y=%26", an empty one, "=z" and "w". The
   // first two become parameters, the second with the value "&" because decoding comes after the
   // split. The other three lack a name or an equals sign and must each be logged as skipped.
   Fields first{{":method", "GET"},   {":scheme", "http"},   {":path", "/a%20b?x=1&y=%26&&=z&w"},
                {":authority", "example:8080"}, {"cookie", "a=1; b=2"}, {"cookie", "c=3"},
                {"x-rep", "first"},   {"x-rep", "second"}};
   ASSERT_TRUE(peer->Headers(1, first, true));
   ASSERT_TRUE(notes.WaitFor(1));
   // Both "cookie" fields give their cookies; one field's come last first, as over HTTP/1.1.
   EXPECT_EQ("uri=/a b?x=1&y=&&&=z&w|raw=/a%20b?x=1&y=%26&&=z&w|parameters=x=1;y=&;|host=example:8080"
             "|x-rep=first|cookies=b;a;c;|b=b|version=512|keepAlive=1|method=1",
             notes.At(0));
   for (const char* piece : {"''", "'=z'", "'w'"}) {
      EXPECT_NE(std::string::npos, log.Text().find(std::string("] Skipping Query parameter ") + piece))
         << piece;
   }
   // The exact count shows that neither of the two good pieces was reported as well.
   EXPECT_EQ(3u, log.LinesWith("Skipping Query parameter").size());

   // With a "host" field as well, the first one received (":authority") wins.
   ASSERT_TRUE(peer->Headers(3, Http2Test::Request("GET", "/h", {{"host", "other"}}), true));
   ASSERT_TRUE(notes.WaitFor(2));
   EXPECT_NE(std::string::npos, notes.At(1).find("|host=127.0.0.1|")) << notes.At(1);
}

TEST_F(Http2ServerTest, ResponseOperationsShapeTheAnswer)
{
   Notes notes;
   Ref<Lattix::Http::Cookie> cookieA;
   Ref<Lattix::Http::Cookie> cookieB;
   Lattix::Http::CreateCookie("a", "1", cookieA);
   Lattix::Http::CreateCookie("b", "2", cookieB);
   // Each route is a small scenario of its own. What a handler sees, such as an exception, goes
   // into the notes; what the client sees is read from the peer's frames further down. All of them
   // share one connection, so a failing stream must not harm its neighbours.
   std::map<std::string, FunctionHandler::Operation> routes = {
      {"/twice",
       [](Request*, Response* response) {
          // The two spellings name the same header, and the first value is expected to stay. A
          // single field must go out.
          response->SetHeader("X-Twice", "first");
          response->SetHeader("x-twice", "second");
          response->Complete();
       }},
      {"/connection",
       [](Request*, Response* response) {
          // HTTP/2 has no connection-specific fields, so neither spelling may reach the wire. The
          // handler needs no special case for the protocol version.
          response->SetHeader("Connection", "close");
          response->SetHeader("CONNECTION", "keep-alive");
          response->Complete();
       }},
      {"/remove",
       [](Request*, Response* response) {
          // Since a second SetHeader does not replace the first, the removal is what makes room
          // for "new". It too must match without regard to case.
          response->SetHeader("X-R", "old");
          response->RemoveHeader("x-r");
          response->SetHeader("X-R", "new");
          response->Complete();
       }},
      {"/cookies",
       [cookieA, cookieB](Request*, Response* response) {
          // Both cookies are expected in a single "set-cookie" field, each followed by a
          // semicolon.
          response->AddCookie(cookieA);
          response->AddCookie(cookieB);
          response->Complete();
       }},
      {"/length5",
       [&notes](Request*, Response* response) {
          // The fifth byte fulfils the announced length and completes the response without a call
          // of Complete(). The note therefore expects IsComplete() to be 1 and the sixth byte to
          // be refused.
          response->SetContentLength(5);
          response->Write("hello", 5);
          notes.Add("length5 complete=" + std::to_string(response->IsComplete()) + " " +
                    Http2Test::FailureOf([response] { response->Write("x", 1); }));
       }},
      {"/length-removed",
       [](Request*, Response* response) {
          // A length of -1 takes the announcement back. If the 5 still counted, the three bytes
          // below would fall short of it, and the field would show up in the answer.
          response->SetContentLength(5);
          response->SetContentLength(-1);
          response->Write("abc", 3);
          response->Complete();
       }},
      {"/status404",
       [&notes](Request*, Response* response) {
          // SendStatus finishes the response as well, so the Write after it fails in the same way
          // as after Complete().
          response->SendStatus(Lattix::Http::GetHttpStatus(404), "8 bytes!");
          notes.Add("status404 " + Http2Test::FailureOf([response] { response->Write("x", 1); }));
       }},
      {"/redirect-late",
       [&notes](Request*, Response* response) {
          // The first Write commits the status and the headers, which leaves Redirect nothing to
          // change. The refusal must leave the response usable: the client gets 200 and "abcdef",
          // with no "location".
          response->Write("abc", 3);
          notes.Add("redirect " + Http2Test::FailureOf([response] { response->Redirect("/elsewhere"); }));
          response->Write("def", 3);
          response->Complete();
       }},
      {"/continue",
       [&notes](Request*, Response* response) {
          // An interim head may precede the final one but not follow it, so the same call throws
          // once the response is complete.
          response->SendContinue();
          response->Complete();
          notes.Add("continue " + Http2Test::FailureOf([response] { response->SendContinue(); }));
       }},
      {"/header-after",
       [](Request*, Response* response) {
          // The second Complete() must pass without effect. The late SetHeader does not throw
          // either: it is reported in the log and its header is dropped. An exception here would
          // raise the count of unhandled ones checked below.
          response->Complete();
          response->Complete();
          response->SetHeader("X-Late", "1");
       }},
      {"/async-after",
       [&notes](Request*, Response* response) {
          // An asynchronous write reports its failure through the callback, not by throwing, and
          // not before AsyncWrite has returned. A caller holding a lock around the call could
          // otherwise be re-entered.
          response->Complete();
          std::thread::id caller = std::this_thread::get_id();
          // Shared, because the callback may run after this handler has returned and its locals
          // are gone.
          auto calling = std::make_shared<std::atomic<bool>>(true);
          response->AsyncWrite("x", 1, [&notes, caller, calling](Response*, Lattix::Exception* error) {
             // Both conditions are needed. A callback on another thread may overlap the call
             // without being nested in it, and the same thread may run it later, when the flag is
             // already false.
             bool inside = std::this_thread::get_id() == caller && calling->load();
             notes.Add(std::string("async ") + (error != nullptr ? error->what() : "(none)") +
                       (inside ? " inside the call" : " after the call"));
          });
          calling->store(false);
       }},
      {"/destroyed-open", [](Request*, Response* response) { response->SetHeader("X-Open", "1"); }},
      {"/throws", [](Request*, Response*) { throw Lattix::IOException("handler gave up"); }},
      {"/throws-other", [](Request*, Response*) { throw 5; }},
      {"/binding",
       [&notes](Request* request, Response* response) {
          Ref<Lattix::System::BindingInfo> local;
          Ref<Lattix::System::BindingInfo> remote;
          request->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
          // A failed cast gives null, which the note shows as "-" instead of an address.
          auto* tcp = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
          Lattix::System::BindingInfo* before = local.Get();
          // The connection is plain TCP, so asking for TLS details must leave both references as
          // the first call set them. The raw pointers taken before serve for that comparison only.
          request->GetBindingInfo(typeid(Lattix::System::SSLBindingInfo), local, remote);
          notes.Add(std::string("binding tcp=") + (tcp != nullptr ? tcp->GetAddress() : "-") +
                    " untouched=" + std::to_string(local.Get() == before && remote.Get() == tcp));
          response->Complete();
       }},
      {"/negative",
       [&notes](Request*, Response* response) {
          // The bad length is refused before it does any harm to the response, which can still be
          // completed normally.
          notes.Add("negative " + Http2Test::FailureOf([response] { response->Write("x", -1); }));
          response->Complete();
       }},
   };
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {}, &Lattix::Http::CreateHttpSvc, Lattix::Http::GetDefaultSecurityHeaders(),
                RoutingHandler(routes));
   std::unique_ptr<Peer> peer = OpenPeer();
   // Remembers which stream carried which route, since the checks below go by path.
   std::map<std::string, uint32_t> streams;
   // Streams opened by a client have odd ids that only grow: 1, 3, 5 and so on, in the map's
   // sorted order of paths.
   uint32_t next = 1;
   for (const auto& route : routes) {
      streams[route.first] = next;
      ASSERT_TRUE(peer->Headers(next, Http2Test::Request("GET", route.first), true));
      next += 2;
   }
   // All streams must have ended before any is judged, because the answers may come back in any
   // order.
   for (const auto& entry : streams) {
      ASSERT_TRUE(WaitForEnd(*peer, entry.second)) << entry.first;
   }
   auto fields = [&peer, &streams](const std::string& path) { return peer->HeadersOf(streams[path]); };
   auto body = [&peer, &streams](const std::string& path) {
      // The placeholder survives when the peer has no body for the stream, so a missing body
      // differs from an empty one.
      std::string text = "(no body)";
      peer->BodyOf(streams[path], text);
      return text;
   };
   auto resetCode = [&peer, &streams](const std::string& path) {
      std::vector<Http2Test::Event> resets = peer->Frames("RST_STREAM", streams[path]);
      return resets.empty() ? std::string("(none)") : resets[0].Value("code");
   };

   EXPECT_EQ("first", FieldOf(fields("/twice"), "x-twice"));
   EXPECT_EQ(1, Http2Test::CountOf(fields("/twice"), "x-twice"));
   EXPECT_EQ(0, Http2Test::CountOf(fields("/connection"), "connection"));
   EXPECT_EQ("new", FieldOf(fields("/remove"), "x-r"));
   EXPECT_EQ(1, Http2Test::CountOf(fields("/cookies"), "set-cookie"));
   EXPECT_EQ(cookieA->ToString() + ";" + cookieB->ToString() + ";", FieldOf(fields("/cookies"), "set-cookie"));
   EXPECT_EQ("hello", body("/length5"));
   EXPECT_EQ("5", FieldOf(fields("/length5"), "content-length"));
   EXPECT_EQ("abc", body("/length-removed"));
   EXPECT_EQ(0, Http2Test::CountOf(fields("/length-removed"), "content-length"));
   EXPECT_EQ(404, StatusOf(fields("/status404")));
   EXPECT_EQ("8 bytes!", body("/status404"));
   EXPECT_EQ(0, Http2Test::CountOf(fields("/status404"), "content-type"));
   EXPECT_EQ(200, StatusOf(fields("/redirect-late")));
   EXPECT_EQ("abcdef", body("/redirect-late"));
   EXPECT_EQ(0, Http2Test::CountOf(fields("/redirect-late"), "location"));
   // Passing false selects the interim head; the default used by the fields lambda gives the final
   // one, which the next line expects to be 200.
   EXPECT_EQ("100", FieldOf(peer->HeadersOf(streams["/continue"], false), ":status"));
   EXPECT_EQ(200, StatusOf(fields("/continue")));
   EXPECT_EQ(200, StatusOf(fields("/header-after")));
   EXPECT_EQ(0, Http2Test::CountOf(fields("/header-after"), "x-late"));
   // That handler returns without completing and keeps no reference, so nobody is left who could
   // finish the response. The server must then reset the stream with code 2, INTERNAL_ERROR in
   // HTTP/2, as it does for the two handlers that throw.
   EXPECT_EQ("2", resetCode("/destroyed-open"));
   EXPECT_EQ("2", resetCode("/throws"));
   EXPECT_EQ("2", resetCode("/throws-other"));
   EXPECT_EQ("(none)", resetCode("/binding"));

   // Seven routes leave a note each: length5, status404, redirect, continue, async, binding and
   // negative. The asynchronous one may arrive after its stream has ended, hence the wait. The
   // order between streams is open, so the notes are looked up by their text.
   ASSERT_TRUE(notes.WaitFor(7));
   std::vector<std::string> all = notes.All();
   std::string noted;
   for (const std::string& note : all) {
      noted += "[" + note + "] ";
   }
   auto has = [&all](const std::string& text) {
      return std::find(all.begin(), all.end(), text) != all.end();
   };
   EXPECT_TRUE(has(std::string("length5 complete=1 ") + kAfterComplete)) << noted;
   EXPECT_TRUE(has(std::string("status404 ") + kAfterComplete)) << noted;
   EXPECT_TRUE(has("redirect Data already transmitted; cannot reset."));
   EXPECT_TRUE(has("continue Cannot send continue -- not in state where output is valid.")) << noted;
   EXPECT_TRUE(has(std::string("async ") + kAfterComplete + " after the call")) << noted;
   EXPECT_TRUE(has("binding tcp=127.0.0.1 untouched=1")) << noted;
   EXPECT_TRUE(has("negative Write buffer length must not be negative")) << noted;

   std::string late = log.LineWith("Http2ServerTransaction::SetHeader called after Complete()");
   EXPECT_NE(std::string::npos, late.find(" error ")) << late;
   std::string destroyed = log.LineWith("] Transaction was destroyed before completing in state: 1; The handler "
                                        "probably needs to be fixed to always complete. Now resetting the stream...");
   EXPECT_NE(std::string::npos, destroyed.find("[Stream #" + std::to_string(streams["/destroyed-open"]) + "]"))
      << log.Text();
   // One line for the IOException, which keeps its message, and one for the thrown int, which has
   // none to show. Exactly two also means that no other route let an exception escape. Either may
   // be logged first.
   std::vector<std::string> unhandled = log.LinesWith("Unhandled exception while dispacting stream: ");
   ASSERT_EQ(2u, unhandled.size()) << log.Text();
   EXPECT_TRUE(unhandled[0].find("handler gave up") != std::string::npos ||
               unhandled[1].find("handler gave up") != std::string::npos);
   EXPECT_TRUE(unhandled[0].find("Unknown exception") != std::string::npos ||
               unhandled[1].find("Unknown exception") != std::string::npos);
}


// The octets of DATA frames the peer received on the stream.
size_t DataReceived(const Peer& peer, uint32_t stream)
{
   // Adds up the frames recorded so far, so the result grows while the stream is running and is
   // final only after its end.
   size_t total = 0;
   for (const Http2Test::Event& event : peer.Frames("DATA", stream)) {
      total += std::stoul(event.Value("length"));
   }
   return total;
}

bool WaitForDataReceived(Peer& peer, uint32_t stream, size_t total)
{
   // The event passed in is ignored and the total is taken afresh each time. At least the total is
   // enough, since frame boundaries need not fall on it.
   return peer.WaitFor([&peer, stream, total](const Http2Test::Event&) { return DataReceived(peer, stream) >= total; });
}

// The increments of WINDOW_UPDATE frames the peer received for the stream.
uint64_t WindowGranted(const Peer& peer, uint32_t stream)
{
   // A single increment can be as large as 2^31-1, so three of them would already overflow 32
   // bits.
   uint64_t total = 0;
   for (const Http2Test::Event& event : peer.Frames("WINDOW_UPDATE", stream)) {
      total += std::stoull(event.Value("increment"));
   }
   return total;
}

TEST_F(Http2ServerTest, BlockedWriteWaitsForNghttp2AndWakesOnAReset)
{
   HttpTest::ScopedConfig config;
   // The limit must lie below the 34465 bytes that remain of 100000 after the first window, or
   // Write would return at once and there would be nothing to observe.
   config.Set("lattix/http/http2/streamMaxWriteBuffer", "20000");
   struct Case {
      const char* name;
      bool reset;
      const char* afterwards;
   };
   for (const Case& c : std::vector<Case>{{"the window opens", false, ""}, {"the peer resets", true, kAfterComplete}}) {
      SCOPED_TRACE(c.name);
      Notes notes;
      Ref<FunctionHandler> handler(new FunctionHandler);
      handler->onGet = [&notes](Request*, Response* response) {
         // The three notes mark the stages: before the blocking call, after it, and the outcome of
         // using the response again. A reset must wake Write and let it return normally; only the
         // next call reports that the stream is gone.
         std::string body(100000, 'w');
         notes.Add("writing");
         response->Write(body.data(), static_cast<int32_t>(body.size()));
         notes.Add("returned");
         notes.Add(Http2Test::FailureOf([response] {
            response->Write("!", 1);
            response->Complete();
         }));
      };
      StartService(Transport::TCP, {{"/w", handler}});
      std::unique_ptr<Peer> peer = OpenPeer();
      // The peer must not reopen its windows by itself, otherwise the body would drain and Write
      // would never stay blocked.
      ASSERT_TRUE(peer->AutoWindow(false));
      ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/w"), true));
      ASSERT_TRUE(notes.WaitFor(1));
      // The peer's first window is all nghttp2 can take; 34465 bytes stay buffered.
      ASSERT_TRUE(WaitForDataReceived(*peer, 1, 65535));
      // Gives a Write that fails to block the time to leave its "returned" note.
      peer->Drain(Http2Test::Milliseconds(300));
      EXPECT_EQ(1u, notes.Count()) << "Write returned with the buffer above streamMaxWriteBuffer";
      EXPECT_EQ(65535u, DataReceived(*peer, 1));
      if (c.reset) {
         ASSERT_TRUE(peer->Rst(1, 8));
      } else {
         // The 65535 octets used up the connection's window and the stream's alike. Stream 0
         // stands for the connection, and opening just one of the two would keep the rest of the
         // body stuck.
         ASSERT_TRUE(peer->Window(0, 1 << 20));
         ASSERT_TRUE(peer->Window(1, 1 << 20));
      }
      ASSERT_TRUE(notes.WaitFor(3));
      EXPECT_EQ("returned", notes.At(1));
      EXPECT_EQ(c.afterwards, notes.At(2));
      if (!c.reset) {
         std::string body;
         ASSERT_TRUE(peer->WaitForLine("body 1 "));
         ASSERT_TRUE(peer->BodyOf(1, body));
         // The extra "!" shows that the response was still usable after the blocked Write came
         // back.
         EXPECT_TRUE(std::string(100000, 'w') + "!" == body) << body.size() << " bytes";
      }
   }
}

TEST_F(Http2ServerTest, WatermarkAboveTheWriteLimitStillLetsTheBodyGo)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/http2/streamMaxWriteBuffer", "20000");
   // The watermark exceeds the whole body, while the write limit is far below it. If the server
   // held data back until the watermark was reached, the blocked Write would wait for a flush that
   // never comes, and the test would hang here.
   config.Set("lattix/http/http2/streamFlushWatermark", "200000");
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [](Request*, Response* response) {
      std::string body(100000, 'm');
      response->Write(body.data(), static_cast<int32_t>(body.size()));
      response->Complete();
   };
   StartService(Transport::TCP, {{"/m", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/m"), true));
   // A body of 100000 bytes is more than the first window allows, so the peer's automatic window
   // updates, left on in this test, are needed to reach the end.
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   EXPECT_EQ(100000u, DataReceived(*peer, 1));
}

TEST_F(Http2ServerTest, AsyncWriteHoldsItsCompletionOnlyPastTheThreshold)
{
   struct Case {
      size_t size;
      bool completesWhileShut;
   };
   // The two sizes sit on either side of the limit. With 16343 bytes buffered the completion comes
   // although nothing can be sent; one byte more and it has to wait until the data is taken.
   for (const Case& c : std::vector<Case>{{16343, true}, {16344, false}}) {
      SCOPED_TRACE(c.size);
      Notes notes;
      Ref<FunctionHandler> handler(new FunctionHandler);
      handler->onGet = [&notes, c](Request*, Response* response) {
         std::string bytes(c.size, 'a');
         // The callback carries this reference, so the response outlives the handler's return.
         // Without it the stream could be reset before Complete() is called.
         Ref<Response> held(response);
         response->AsyncWrite(bytes.data(), static_cast<int32_t>(bytes.size()),
                              [&notes, held](Response*, Lattix::Exception* error) {
                                 notes.Add(error != nullptr ? error->what() : "written");
                                 held->Complete();
                              });
      };
      StartService(Transport::TCP, {{"/a", handler}});
      // Built by hand instead of with OpenPeer, because the preface has to carry an extra settings
      // entry.
      std::unique_ptr<Peer> peer(new Peer(servicePort));
      ASSERT_TRUE(peer->Connected());
      // SETTINGS_INITIAL_WINDOW_SIZE 0: the server sends no DATA until a WINDOW_UPDATE.
      ASSERT_TRUE(peer->Preface(true, {{4, 0}}));
      ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/a"), true));
      // HEADERS frames are not subject to flow control, so the head arrives even though the window
      // is zero.
      ASSERT_TRUE(peer->WaitForLine("headers-end 1 "));
      if (c.completesWhileShut) {
         EXPECT_TRUE(notes.WaitFor(1));
      } else {
         peer->Drain(Http2Test::Milliseconds(300));
         EXPECT_EQ(0u, notes.Count()) << "completed before nghttp2 took the buffer";
      }
      // Holds for both sizes: an early completion means that the data was accepted, not that it
      // was sent.
      EXPECT_EQ(0u, DataReceived(*peer, 1));
      // Only the stream's window was set to zero; the connection still has its 65535 octets, so a
      // single update is enough for either size.
      ASSERT_TRUE(peer->Window(1, 65535));
      ASSERT_TRUE(notes.WaitFor(1));
      EXPECT_EQ("written", notes.At(0));
      ASSERT_TRUE(peer->WaitForLine("body 1 "));
      EXPECT_EQ(c.size, DataReceived(*peer, 1));
   }
}

// The data source may run between the writes: the frames then split the
// body, and only the last carries END_STREAM.
TEST_F(Http2ServerTest, SmallBodyWrittenBeforeCompleteEndsWithItsLastFrame)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [](Request*, Response* response) {
      for (char piece : {'a', 'b', 'c'}) {
         std::string bytes(1000, piece);
         response->Write(bytes.data(), 1000);
      }
      response->Complete();
   };
   StartService(Transport::TCP, {{"/s", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/s"), true));
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   std::vector<Http2Test::Event> data = peer->Frames("DATA", 1);
   ASSERT_FALSE(data.empty());
   int total = 0;
   for (size_t i = 0; i < data.size(); ++i) {
      total += std::stoi(data[i].Value("length"));
      // The number of frames is left open. Each one before the last must show no flag, and a last
      // frame of length 0 would be fine too.
      EXPECT_EQ(i + 1 == data.size() ? "END_STREAM" : "-", data[i].Value("flags")) << i;
   }
   EXPECT_EQ(3000, total);
   std::string body;
   ASSERT_TRUE(peer->BodyOf(1, body));
   EXPECT_TRUE(std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c') == body);
}

TEST_F(Http2ServerTest, ReadsOfTheRequestBody)
{
   Notes notes;
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [&notes](Request* request, Response* response) {
      char buffer[64];
      // With END_STREAM on the HEADERS frame there is no body to wait for, and Read reports the
      // end with -1 at once.
      notes.Add("bodiless=" + std::to_string(request->Read(buffer, sizeof buffer)));
      response->Complete();
   };
   handler->onPost = [&notes](Request* request, Response* response) {
      char buffer[64];
      // A read of zero bytes must return 0 without waiting, even though no body byte has arrived.
      // The end of the body is -1, so the two cannot be confused.
      notes.Add("zero=" + std::to_string(request->Read(buffer, 0)));
      int32_t count = request->Read(buffer, sizeof buffer);
      // The guard keeps a result of -1 from turning into a huge length when it is cast to size_t.
      notes.Add("got=" + std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0));
      notes.Add("end=" + std::to_string(request->Read(buffer, sizeof buffer)));
      response->Complete();
   };
   StartService(Transport::TCP, {{"/r", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/r"), true));
   ASSERT_TRUE(notes.WaitFor(1));
   EXPECT_EQ("bodiless=-1", notes.At(0));
   // The body is left open, so the handler's second Read has to block. The test then feeds one
   // DATA frame at a time and checks after each that exactly one more note came.
   ASSERT_TRUE(peer->Headers(3, Http2Test::Request("POST", "/r"), false));
   ASSERT_TRUE(notes.WaitFor(2));
   EXPECT_EQ("zero=0", notes.At(1));
   peer->Drain(Http2Test::Milliseconds(200));
   EXPECT_EQ(2u, notes.Count()) << "Read returned before any body byte arrived";
   ASSERT_TRUE(peer->DataText(3, "12345", false));
   ASSERT_TRUE(notes.WaitFor(3));
   EXPECT_EQ("got=12345", notes.At(2));
   // An empty DATA frame that carries just END_STREAM has to wake the reader as well.
   ASSERT_TRUE(peer->DataText(3, "", true));
   ASSERT_TRUE(notes.WaitFor(4));
   EXPECT_EQ("end=-1", notes.At(3));
   EXPECT_TRUE(peer->WaitForLine("body 3 0 "));
}

TEST_F(Http2ServerTest, FrameLargerThanTheOutputBufferIsWrittenWhole)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/http2/outputBufferSize", "1000");
   std::string body;
   // The text ends only a few bytes past 50000 and so fits into the first window; no window update
   // has a part in the result.
   for (int i = 0; body.size() < 50000; ++i) {
      body += std::to_string(i) + " ";
   }
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [&body](Request*, Response* response) { HttpTest::AnswerText(response, body); };
   StartService(Transport::TCP, {{"/big", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/big"), true));
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   std::string received;
   ASSERT_TRUE(peer->BodyOf(1, received));
   EXPECT_TRUE(body == received) << received.size() << " of " << body.size() << " bytes";
   // The content alone would also match if the server cut its frames down to the buffer size. One
   // frame above 1000 octets proves that the large frames went through the small buffer's path.
   size_t largest = 0;
   for (const Http2Test::Event& event : peer->Frames("DATA", 1)) {
      largest = std::max(largest, static_cast<size_t>(std::stoul(event.Value("length"))));
   }
   EXPECT_GT(largest, 1000u);
}

TEST_F(Http2ServerTest, OutputWaitsForTheWriteInFlight)
{
   auto captured = std::make_shared<Http2Test::Captured>();
   Notes notes;
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [&notes](Request*, Response* response) {
      response->Complete();
      notes.Add("completed");
   };
   StartFilteredService(Http2Test::CapturingFilter(captured), {{"/c", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   // The acknowledgement of the peer's SETTINGS is the last output of the connection's opening.
   // Waiting for it keeps those writes out of the count taken below.
   ASSERT_TRUE(peer->WaitFor([](const Http2Test::Event& event) {
      return event.StartsWith("frame SETTINGS ") && event.Has("flags=ACK");
   }));
   Ref<Http2Test::TestTransport> transport = captured->Transport(0);
   ASSERT_FALSE(transport.IsNull());
   // From here on a write starts but does not finish. The first ping's reply fills that place, and
   // whatever the server produces afterwards has to queue behind it.
   transport->HoldWrites();
   int before = transport->WriteCount();
   // A PING frame has type 6, belongs to stream 0 and carries exactly eight octets. The server
   // must answer each one, which makes it an easy way to provoke output.
   std::string ping = Http2Test::RawFrame(6, 0, 0, "12345678");
   ASSERT_TRUE(peer->Raw(ping));
   ASSERT_TRUE(transport->WaitForWrites(before + 1));
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/c"), true));
   // The note arrives while the write is still held, so Complete() does not wait for the network.
   ASSERT_TRUE(notes.WaitFor(1));
   ASSERT_TRUE(peer->Raw(ping));
   peer->Drain(Http2Test::Milliseconds(200));
   EXPECT_EQ(before + 1, transport->WriteCount()) << "a second write started while one was in flight";
   EXPECT_TRUE(peer->Frames("HEADERS", 1).empty());
   transport->ReleaseWrites();
   EXPECT_TRUE(peer->WaitForLine("body 1 0 "));
   // Both replies and the response head were queued during the hold, and none of them may be lost
   // on release.
   EXPECT_EQ(2u, peer->Frames("PING").size());
}

// Reads the whole body with AsyncRead in pieces of the given size, then answers it.
void EchoInPieces(Request* request, Response* response, size_t pieceSize)
{
   // Carries the state from one read to the next. Each callback holds a shared pointer to it,
   // which keeps the request, the response and the buffer alive after the handler returns. The
   // last callback starts no new read, so the chain lets go of everything.
   struct Reading {
      Ref<Request> request;
      Ref<Response> response;
      std::vector<char> piece;
      std::string body;
      void Next(const std::shared_ptr<Reading>& self)
      {
         // One read is in progress at a time, because they all fill the same buffer.
         request->AsyncRead(piece.data(), static_cast<int32_t>(piece.size()),
                            [self](Request*, Lattix::Exception* error, int32_t count) {
                               // AsyncRead signals the end of the body with a count of 0, where
                               // the blocking Read gives -1. An error is answered as text, so it
                               // shows up as a wrong body in the test.
                               if (error != nullptr || count == 0) {
                                  HttpTest::AnswerText(self->response.Get(), error != nullptr ? error->what()
                                                                                             : self->body);
                                  return;
                               }
                               // The bytes must be copied out before the next read is started, as
                               // that may overwrite the buffer.
                               self->body.append(self->piece.data(), static_cast<size_t>(count));
                               self->Next(self);
                            });
      }
   };
   auto reading = std::make_shared<Reading>();
   reading->request = request;
   reading->response = response;
   reading->piece.resize(pieceSize);
   reading->Next(reading);
}

TEST_F(Http2ServerTest, BodyBufferedAheadOfAnAsyncReaderArrivesWhole)
{
   OvoTest::TestEvent go;
   Ref<FunctionHandler> gated(new FunctionHandler);
   gated->onPost = [&go](Request* request, Response* response) {
      // Holds back the first read until the test has seen the peer run out of window, so that the
      // data really is waiting.
      go.WaitFor();
      EchoInPieces(request, response, 1024);
   };
   Ref<FunctionHandler> free(new FunctionHandler);
   free->onPost = [](Request* request, Response* response) { EchoInPieces(request, response, 1024); };
   StartService(Transport::TCP, {{"/gated", gated}, {"/free", free}, {"/mixin", new FunctionHandler}});

   // 64 KiB wait in the buffer when the first 1 KiB read is made.
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("POST", "/gated"), false));
   // Sent in the background, because 102400 bytes do not fit into the 65535-octet window and the
   // call would otherwise stall before the test could open the gate.
   ASSERT_TRUE(peer->DataAsync(1, 100 * 1024, true));
   ASSERT_TRUE(peer->WaitForLine("blocked stream=1 sent=65535"));
   // The reads now empty the buffer in 1 KiB steps, and the window has to reopen on the way for
   // the remaining 36865 bytes to be sent.
   go.Raise();
   ASSERT_TRUE(peer->WaitForDataSent());
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   std::string body;
   ASSERT_TRUE(peer->BodyOf(1, body));
   EXPECT_TRUE(std::string(100 * 1024, 'x') == body) << body.size() << " bytes";

   // The mix-in drains a HEAD body in 1 KiB pieces before it refuses the method.
   ASSERT_TRUE(peer->Headers(3, Http2Test::Request("HEAD", "/mixin"), false));
   ASSERT_TRUE(peer->Data(3, 30000, true));
   ASSERT_TRUE(peer->WaitForLine("headers-end 3 "));
   EXPECT_EQ("400", FieldOf(peer->HeadersOf(3), ":status"));

   OvoTest::TempDir directory;
   // The same size once more from a client with its own window handling, this time with a handler
   // that starts to read without waiting.
   std::string sent(100 * 1024, 'c');
   std::string file = directory.Write("body", sent);
   std::string output = directory.File("echo");
   EXPECT_EQ("200", Curl(Transport::TCP, "--http2-prior-knowledge --data-binary @" + file + " -o " + output +
                                            " -w '%{http_code}' " + Url(Transport::TCP, "/free")));
   EXPECT_TRUE(sent == ReadFile(output));
}

TEST_F(Http2ServerTest, UnreadBodyHoldsThePeerBackAtItsFirstWindow)
{
   OvoTest::TestEvent go;
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onPost = [&go](Request* request, Response* response) {
      go.WaitFor();
      // One byte larger than the first window, so a single Read could take everything that was
      // buffered. The loop ends at 0 or below, which covers the -1 at the end of the body.
      std::vector<char> piece(65536);
      size_t total = 0;
      int32_t count;
      while ((count = request->Read(piece.data(), static_cast<int32_t>(piece.size()))) > 0) {
         total += static_cast<size_t>(count);
      }
      HttpTest::AnswerText(response, std::to_string(total));
   };
   StartService(Transport::TCP, {{"/slow", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("POST", "/slow"), false));
   // 1 MiB is sixteen times the first window, so the transfer can finish only if the server keeps
   // granting more while the handler reads.
   ASSERT_TRUE(peer->DataAsync(1, 1 << 20, true));
   ASSERT_TRUE(peer->WaitForLine("blocked stream=1 sent=65535"));
   peer->Drain(Http2Test::Milliseconds(500));
   // Nobody reads: the stream's window stays shut, so at most the protocol's
   // first window of 65535 octets waits in the buffer.
   EXPECT_EQ(0u, WindowGranted(*peer, 1));
   // Still a single event: the sender stopped once and has not been able to move since.
   EXPECT_EQ(1u, peer->EventsStartingWith("blocked stream=1 ").size());
   go.Raise();
   ASSERT_TRUE(peer->WaitForDataSent());
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   std::string body;
   ASSERT_TRUE(peer->BodyOf(1, body));
   EXPECT_EQ(std::to_string(1 << 20), body);
}

// The stream address the trivia line of a skipped query piece shows.
std::string StreamAddress(HttpTest::LogWatch& log, uint32_t stream)
{
   // A line like this exists only if the request had a query piece to skip. That is why the
   // pooling test below asks for paths ending in "?&", which contain nothing but empty pieces.
   std::string line = log.LineWith("[Stream #" + std::to_string(stream) + "] Skipping Query parameter");
   // The last pair of angle brackets in the line encloses the address, whatever stands before it.
   // Without an opening one, or with a closing one that comes first, the answer is "(none)".
   size_t open = line.rfind('<');
   size_t close = line.rfind('>');
   return open == std::string::npos || close < open ? "(none)" : line.substr(open + 1, close - open - 1);
}

// Holds every GET response until the test answers it.
class HeldResponses {
public:
   Ref<FunctionHandler> Handler()
   {
      Ref<FunctionHandler> handler(new FunctionHandler);
      // The lambda uses this object directly, so it must outlive the requests that the handler
      // serves.
      handler->onGet = [this](Request* request, Response* response) {
         // Drops the query, so "/a?&" is stored as "/a". Without a "?" find gives npos and substr
         // keeps the whole text.
         std::string path = request->GetUri().substr(0, request->GetUri().find('?'));
         {
            // The response is stored before the note is added, so a test that has waited for the
            // note can rely on Take finding it. The lock is released first and covers the map
            // alone.
            std::lock_guard<std::mutex> guard(lock_);
            held_[path] = response;
         }
         notes.Add(path);
      };
      return handler;
   }
   Ref<Response> Take(const std::string& path)
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Hands the reference over and forgets it, so the test decides when the response goes. For a
      // path that is not held the map makes an empty Ref, which is returned.
      Ref<Response> response = held_[path];
      held_.erase(path);
      return response;
   }

   Notes notes;

private:
   std::mutex lock_;
   // These references keep the responses alive after the handler has returned. A second request
   // for the same path would replace the first one's entry.
   std::map<std::string, Ref<Response>> held_;
};

TEST_F(Http2ServerTest, StreamsArePooledLastInFirstOutAndReusedWithoutLeftovers)
{
   auto captured = std::make_shared<Http2Test::Captured>();
   HeldResponses held;
   HttpTest::LogWatch log;
   StartFilteredService(Http2Test::CapturingFilter(captured), {}, held.Handler());
   std::unique_ptr<Peer> peer = OpenPeer();
   // The session is created on the service's side, so the test has to wait for it before asking
   // for it.
   ASSERT_TRUE(captured->made.WaitFor());
   std::shared_ptr<Lattix::Http::Http2Session> session = captured->Session(0);
   ASSERT_TRUE(session);

   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/a?&"), true));
   ASSERT_TRUE(peer->Headers(3, Http2Test::Request("GET", "/b?&"), true));
   // Both requests must be open at the same time; otherwise the second could be served by the
   // stream object the first had just given back.
   ASSERT_TRUE(held.notes.WaitFor(2));
   std::string first = StreamAddress(log, 1);
   std::string second = StreamAddress(log, 3);
   ASSERT_NE(first, second);
   Ref<Response> a = held.Take("/a");
   Ref<Lattix::Http::Cookie> cookie;
   Lattix::Http::CreateCookie("left", "over", cookie);
   // Leaves something behind in the first stream on purpose: a status, a header, a cookie, a
   // length and body bytes. The Write of all 4 announced bytes then completes the response.
   a->SetStatus(Lattix::Http::GetHttpStatus(201));
   a->SetHeader("X-Left", "1");
   a->AddCookie(cookie);
   a->SetContentLength(4);
   a->Write("left", 4);
   ASSERT_TRUE(peer->WaitForLine("body 1 4 "));
   // Completed second, so this stream object ends up on top of the pool. The test still holds its
   // reference to the first response, and the count of 2 expects the stream to be pooled
   // regardless.
   held.Take("/b")->Complete();
   ASSERT_TRUE(peer->WaitForLine("body 3 "));
   EXPECT_EQ(2u, session->GetPooledStreamCountForTests());

   // The stream released last serves the next request.
   ASSERT_TRUE(peer->Headers(5, Http2Test::Request("GET", "/c?&"), true));
   ASSERT_TRUE(peer->Headers(7, Http2Test::Request("GET", "/d?&"), true));
   ASSERT_TRUE(held.notes.WaitFor(4));
   // The addresses come back in reverse: stream 5 runs on the object that served 3, and stream 7
   // on the one that served 1.
   EXPECT_EQ(second, StreamAddress(log, 5));
   EXPECT_EQ(first, StreamAddress(log, 7));
   EXPECT_EQ(0u, session->GetPooledStreamCountForTests());
   held.Take("/c")->Complete();
   held.Take("/d")->Complete();
   ASSERT_TRUE(peer->WaitForLine("body 7 "));
   // Stream 7 is the one to look at, since it runs on the object that was filled with leftovers
   // above.
   Fields reused = peer->HeadersOf(7);
   EXPECT_EQ("200", FieldOf(reused, ":status"));
   for (const char* name : {"x-left", "set-cookie", "content-length"}) {
      EXPECT_EQ(0, Http2Test::CountOf(reused, name)) << name;
   }
   EXPECT_TRUE(peer->Frames("DATA", 7).empty());
   // The old length or body bytes would force a separate DATA frame; the end flag on the head
   // shows that both are gone.
   EXPECT_EQ("END_HEADERS,END_STREAM", peer->Frames("HEADERS", 7)[0].Value("flags"));
}

TEST_F(Http2ServerTest, NoStreamIsPooledWhenThePoolHoldsNone)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/http2/maxPooledStreams", "0");
   auto captured = std::make_shared<Http2Test::Captured>();
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [](Request*, Response* response) { response->Complete(); };
   StartFilteredService(Http2Test::CapturingFilter(captured), {}, handler);
   std::unique_ptr<Peer> peer = OpenPeer();
   // The second request comes after the first has been answered, the moment at which a pooled
   // stream would be waiting for it.
   for (uint32_t stream : {1u, 3u}) {
      ASSERT_TRUE(peer->Headers(stream, Http2Test::Request("GET", "/p"), true));
      ASSERT_TRUE(peer->WaitForLine("body " + std::to_string(stream) + " "));
   }
   std::shared_ptr<Lattix::Http::Http2Session> session = captured->Session(0);
   ASSERT_TRUE(session);
   EXPECT_EQ(0u, session->GetPooledStreamCountForTests());
}

TEST_F(Http2ServerTest, IdleReadTimeoutAppliesOnceTheLastStreamIsReleased)
{
   HttpTest::ScopedConfig config;
   // Below one tick of the stream's time-out clock, yet two of them: no tick
   // can end the connection between the preface and the request.
   config.Set("lattix/http/http2/idleTimeoutMs", "5000");
   // No time-out applies while a request is being served, so the later closing can only come from
   // the idle setting.
   config.Set("lattix/http/http2/busyReadTimeoutMs", "-1");
   HeldResponses held;
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {}, &Lattix::Http::CreateHttpSvc, Lattix::Http::GetDefaultSecurityHeaders(),
                held.Handler());
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/idle"), true));
   ASSERT_TRUE(held.notes.WaitFor(1));
   // The pending read now runs without a time-out, and no further input comes.
   held.Take("/idle")->Complete();
   ASSERT_TRUE(peer->WaitForLine("body 1 0 "));
   // Waits up to twice the roughly 10000 ms named in the expected log line, which leaves room for
   // a slow machine.
   EXPECT_TRUE(peer->WaitForLine("closed", Http2Test::Milliseconds(20000)));
   // The stream keeps one text for both of its time-outs: the write's, armed last.
   EXPECT_TRUE(log.WaitForText(" : Read timeout after approximately 10000ms. Closing stream "));
   EXPECT_TRUE(log.WaitForText("Read returned an error - closing data stream: "));
}

TEST_F(Http2ServerTest, SessionsAreNumberedAndGoOnceThePeerCloses)
{
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   std::vector<int> numbers;
   const std::string starting = "Starting a Http2Session (server): ";
   // Each round opens one connection and sees it destroyed before the next begins, so the log
   // holds exactly one more starting line every time.
   for (int i = 0; i < 3; ++i) {
      std::unique_ptr<Peer> peer = OpenPeer();
      ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/x/n"), true));
      ASSERT_TRUE(peer->WaitForLine("body 1 "));
      ASSERT_TRUE(log.WaitForText(starting));
      std::vector<std::string> lines = log.LinesWith(starting);
      ASSERT_EQ(static_cast<size_t>(i + 1), lines.size());
      size_t at = lines.back().find("Http2Session #");
      ASSERT_NE(std::string::npos, at) << lines.back();
      // Skips the 14 characters of "Http2Session #"; atoi then stops at the first character that
      // is not a digit.
      int number = std::atoi(lines.back().c_str() + at + 14);
      numbers.push_back(number);
      // The server has to notice the closed connection by itself and release the session. The
      // number in the expected line ties the destruction to this round's session.
      ASSERT_TRUE(peer->Close());
      std::string gone = "sub=Http2Session #" + std::to_string(number) + "] Destroying Http2Session";
      EXPECT_TRUE(log.WaitForText(gone)) << gone;
   }
   // Only the differences are checked, because other tests in the same process may have used up
   // numbers before.
   EXPECT_EQ(numbers[0] + 1, numbers[1]);
   EXPECT_EQ(numbers[0] + 2, numbers[2]);
   EXPECT_FALSE(log.LineWith("Connection closed remotely.").empty());
}

TEST_F(Http2ServerTest, StartStreamIdGivesServersEvenAndClientsOddIds)
{
   struct Case {
      const char* configured;
      int32_t server;
      int32_t client;
   };
   // The configured number is adjusted to the parity of the role: a server rounds down to even (7
   // gives 6, 8 stays) and a client rounds up to odd (7 stays, 8 gives 9).
   for (const Case& c : std::vector<Case>{{"7", 6, 7}, {"8", 8, 9}}) {
      SCOPED_TRACE(c.configured);
      HttpTest::ScopedConfig config;
      config.Set("lattix/http/http2/startStreamId", c.configured);
      auto captured = std::make_shared<Http2Test::Captured>();
      StartFilteredService(Http2Test::CapturingFilter(captured), {{"/x", HttpTest::MakeEchoHandler()}});
      std::unique_ptr<Peer> peer = OpenPeer();
      ASSERT_TRUE(captured->made.WaitFor(1));
      EXPECT_EQ(c.server, captured->Session(0)->GetNextStreamIdForTests());

      // A second connection, on which the session under test plays the client against the running
      // service.
      Ref<Lattix::System::TCPClientSocket> socket = OvoTest::MakeClient();
      ASSERT_FALSE(OvoTest::ConnectAsync(socket.Get(), "127.0.0.1", servicePort).failed);
      Ref<Lattix::Http::Http2SvcConfig> clientConfig(new Lattix::Http::Http2SvcConfig(
         900000000, -1, 65536, 65536, 16344, 8096, 1000, 1000, 65536, std::stoll(c.configured), {}));
      std::shared_ptr<Lattix::Http::Http2Session> client = Lattix::Http::Http2Session::CreateClientForTests(
         Ref<Lattix::System::Stream>(socket.Get()), clientConfig, nullptr);
      EXPECT_EQ(c.client, client->GetNextStreamIdForTests());

      // A request of the client session goes out on that id and is answered.
      std::shared_ptr<Lattix::Http::Http2Stream> stream = client->AcquireStream();
      stream->PrepareClientTransaction();
      // On a client session the outgoing fields are set through the response-side call, since that
      // is the head this end sends. The head it receives is found in the stream's descriptor
      // further down.
      for (const auto& field : Http2Test::Request("GET", "/x/client")) {
         stream->SetResponseHeader(field.first, field.second);
      }
      Notes heads;
      stream->SubmitOwnRequest(true, [&heads](Lattix::Exception* error, bool endStream) {
         heads.Add(error != nullptr ? error->what() : "head endStream=" + std::to_string(endStream));
      });
      // Checked after the submission, when the stream has taken the session's next id.
      EXPECT_EQ(c.client, stream->GetStreamId());
      ASSERT_TRUE(heads.WaitFor(1));
      // The head does not end the stream, because the echoed URI follows as a body.
      EXPECT_EQ("head endStream=0", heads.At(0));
      auto found = stream->GetDescriptor()->headers.find(":status");
      EXPECT_TRUE(found != stream->GetDescriptor()->headers.end() && found->second == "200");
      char buffer[64];
      int32_t count = stream->Read(buffer, sizeof buffer);
      EXPECT_EQ("/x/client", std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0));
      EXPECT_EQ(-1, stream->Read(buffer, sizeof buffer));
      socket->Close();
   }
}

TEST_F(Http2ServerTest, ServiceRefusesAStartStreamIdItCannotApply)
{
   struct Case {
      const char* configured;
      bool refused;
   };
   // The refused values lie just outside the usable range: 1 leaves a server no positive even id
   // below it, and 2147483648 is 2^31, one more than the 31 bits of a stream id can hold. Zero and
   // negative values are accepted.
   for (const Case& c : std::vector<Case>{{"1", true}, {"2147483648", true}, {"2", false}, {"0", false},
                                          {"-3", false}, {"2147483647", false}}) {
      SCOPED_TRACE(c.configured);
      HttpTest::ScopedConfig config;
      config.Set("lattix/http/http2/startStreamId", c.configured);
      // The service is only created, never started, so the refusal has to come from its
      // construction. An empty text means that nothing was thrown.
      std::string failure = Http2Test::FailureOf([this] {
         Lattix::Http::CreateHttpSvc(MakeListener(Transport::TCP), nullptr, Lattix::Http::GetDefaultSecurityHeaders());
      });
      if (c.refused) {
         // The message has to name the setting, so that whoever configured it can find it; the
         // rest of the wording is left open.
         EXPECT_NE(std::string::npos, failure.find("lattix/http/http2/startStreamId")) << failure;
      } else {
         EXPECT_EQ("", failure);
      }
   }
}

} // namespace
