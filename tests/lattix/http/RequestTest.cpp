// The server request's head: exact bytes written on a loopback client, parsed
// on the accepted stream; the text form, credentials, Expect and the client
// address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/HttpSession.h"
#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StringUtils.h"
#include "tests/lattix/asio/LocalTestSupport.h"
#include "tests/lattix/http/RequestTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::RequestImpl;
using RequestTest::Connection;
using RequestTest::HeadOutcome;

// The fixture supplies the loopback connection and the helpers that read a head: NewRequest makes
// the request itself, while ReadHead works on one the test has already set up.
class RequestHead : public RequestTest::RequestSuite {};

// What a head that fails is refused with; the type as Describe names it.
struct HeadFailure {
   const char* name;
   // A std::string rather than a C string, because one case has a NUL byte inside the head.
   std::string bytes;
   // Shuts down the client's sending side after the bytes. Cases without it must be refused on the
   // bytes alone, while the connection is still open.
   bool closeAfter;
   const char* type;
   std::string message;
   // What GetMethod reports after the refusal. It stays at 1, the value of a fresh request, when
   // parsing stops before the method is taken; a POST head that fails later gives 3, and a method
   // the parser does not know gives 9.
   int32_t methodAfter;
};

// The names come from typeid because their spelling differs between compilers.
const char* const kMalformed = typeid(Lattix::Http::MalformedHeaderException).name();
const char* const kNotSupported = typeid(Lattix::NotSupportedException).name();
const char* const kPlain = typeid(Lattix::Exception).name();

// Builds a line of exactly the given length, the end included: 20480 with an empty end is "GET /"
// plus 20475 letters. The length must be at least 5 plus the size of the end, since the
// subtraction is unsigned and would wrap.
std::string FilledLine(size_t length, const std::string& end)
{
   std::string line = "GET /";
   line.append(length - line.size() - end.size(), 'a');
   return line + end;
}

TEST_F(RequestHead, RefusesMalformedHeadsWithTheirMessages)
{
   // The explicit length in the first case keeps the bytes after the embedded NUL, where a plain
   // literal would stop at "GET /". The LF-only case is refused while the connection stays open,
   // so the scan does take bare line feeds as the end of a head and the parser then misses the
   // CRLF. An unknown coding in front of chunked counts as not supported, while identity counts as
   // malformed.
   const HeadFailure cases[] = {
      {"NUL byte", std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), false, kMalformed, "invalid value 0 ", 1},
      {"no end in 20480 bytes", FilledLine(20480, ""), false, kMalformed,
       "Request header unexpectedly large", 1},
      {"LF-only lines", "GET / HTTP/1.1\nHost: a\n\n", false, kMalformed, "First CRLF not found", 1},
      {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", false, kMalformed, "First SP not found", 1},
      {"no request-URI", "GET    \r\n\r\n", false, kMalformed, "Request-URI not found", 1},
      {"tab in the URI", "GET /a\tb HTTP/1.1\r\n\r\n", false, kMalformed, "URI cannot contain whitespace",
       1},
      {"blank after the version", "GET / HTTP/1.1 \r\n\r\n", false, kMalformed, "HTTP-Version not found", 1},
      {"version HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", false, kNotSupported, "Not Supported", 1},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", false, kNotSupported, "Not Supported", 9},
      {"TRACE", "TRACE / HTTP/1.1\r\n\r\n", false, kNotSupported, "Not Supported", 9},
      {"POST without version", "POST /x\r\n\r\n", false, kMalformed, "Second SP not found", 3},
      {"GET without version", "GET /x\r\n\r\n", false, kMalformed, "Simple requests don't have headers", 1},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, kMalformed,
       "Content-Length is a negative value", 3},
      {"Content-Length 12abc", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", false, kMalformed,
       "Content-Length is not a decimal number", 3},
      {"header-block fault", "GET / HTTP/1.1\r\n: x\r\n\r\n", false, kMalformed, "Empty field name", 1},
      // A coding the server does not know is not implemented.
      {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n",
       false, kNotSupported, "Unsupported Transfer-Encoding", 3},
      {"identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", false, kMalformed,
       "Unsupported Transfer-Encoding", 3},
      {"8 bytes, then the close", "GET /abc", true, kPlain,
       "The HTTP client closed the stream prematurely after 8 bytes.", 1},
      {"blank lines, then the close", "\r\n\r\n", true, kPlain,
       "The HTTP client closed the stream prematurely after 4 bytes.", 1},
   };
   for (const HeadFailure& c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<Connection> connection = Connect();
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->client.Send(c.bytes));
      // The two cases that set this have sent too little to be judged, so without the shutdown the
      // request would go on waiting for more bytes.
      if (c.closeAfter) {
         connection->client.ShutdownWrite();
      }
      HeadOutcome head;
      Ref<RequestImpl> request = NewRequest(*connection, head);
      // Checked first, because the other fields mean nothing unless the completion ran.
      ASSERT_TRUE(head.called);
      EXPECT_FALSE(head.complete);
      EXPECT_TRUE(head.error.failed);
      EXPECT_EQ(c.type, head.error.type);
      EXPECT_EQ(c.message, head.error.message);
      EXPECT_EQ(c.methodAfter, request->GetMethod());
   }
}

// The third outcome of reading a head, neither complete nor failed: the client closed before
// sending a single byte. After even a few bytes the same close is an error, as the "8 bytes, then
// the close" case shows.
TEST_F(RequestHead, ClientThatClosesAtOnceEndsWithoutAnError)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   connection->client.ShutdownWrite();
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   ASSERT_TRUE(head.called);
   EXPECT_FALSE(head.complete);
   EXPECT_FALSE(head.error.failed) << head.error.message;
}

// A stream failure under an unfinished head reaches the completion as it is,
// not as the client's close.
TEST_F(RequestHead, StreamFailureDuringTheHeadIsReportedAsIs)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(connection->client.Send("GET / HTTP/1.1\r\nHost:"));
   Ref<RequestImpl> request = new RequestImpl;
   request->SetStream(connection->stream.Get());
   // Shared with the completion, so the outcome still exists if an assertion leaves the test while
   // the read is pending.
   auto done = std::make_shared<OvoTest::Outcome<HeadOutcome>>();
   request->AsyncReadHeader([done](RequestImpl*, Lattix::Exception* error, bool complete) {
      HeadOutcome seen;
      seen.called = true;
      seen.complete = complete;
      // The error is described inside the completion, and the test later looks at the stored
      // description instead of the pointer.
      seen.error = OvoTest::Describe(error);
      done->Set(seen);
   });
   // The first read took the bytes sent; the second waits for more.
   ASSERT_TRUE(connection->stream->WaitForReads(2));
   // Closes the server's own end while the second read is pending. Done before that read was asked
   // for, the close could hit the first read, and the head would not yet be half received.
   connection->accepted->Close();
   HeadOutcome head;
   ASSERT_TRUE(done->Wait(head));
   EXPECT_FALSE(head.complete);
   ASSERT_TRUE(head.error.failed);
   // The stream's own failure (its pending read canceled, or refused once
   // closed), never the message of a client that closed.
   EXPECT_EQ(std::string::npos, head.error.message.find("prematurely")) << head.error.message;
   // A head cut short by the stream is not the client's mistake, so it must not be reported as
   // malformed either.
   EXPECT_NE(kMalformed, head.error.type) << head.error.message;
}

// What a parsed request line gives.
struct ParsedLine {
   const char* name;
   std::string line;
   int32_t method;
   // The cases show the scale: HTTP/1.0 gives 256 and HTTP/1.1 gives 272.
   int32_t version;
   // The URI as it was sent, escapes included; the next field is its decoded form.
   std::string rawUri;
   std::string uri;
   // Names and values after decoding. For a repeated name the first value stays: "x=1&y=%41&x=2"
   // gives x the value "1".
   std::map<std::string, std::string> parameters;
};

TEST_F(RequestHead, ParsesRequestLines)
{
   // Decoding turns "+" into a blank and leaves a broken escape such as "%zz" or a cut-off "%4" as
   // it stands. An empty query loses its "?" in the decoded URI but not in the raw one. A piece is
   // split at its first "=" before it is decoded: "m=1=2" gives m the value "1=2", and "a%3D=%26"
   // gives the name "a=" the value "&".
   const ParsedLine cases[] = {
      {"decoded path and query", "GET /a%20b?x=1&y=%41&x=2#frag HTTP/1.1", 1, 272,
       "/a%20b?x=1&y=%41&x=2#frag", "/a b?x=1&y=A&x=2#frag", {{"x", "1"}, {"y", "A"}}},
      {"several blanks", "POST   /p    HTTP/1.0", 3, 256, "/p", "/p", {}},
      {"plus and a stray percent", "PUT /a+b%zz%4 HTTP/1.1", 4, 272, "/a+b%zz%4", "/a b%zz%4", {}},
      {"empty query", "HEAD /x? HTTP/1.1", 2, 272, "/x?", "/x", {}},
      {"fragment without query", "DELETE /sdk#f HTTP/1.1", 5, 272, "/sdk#f", "/sdk#f", {}},
      {"skipped pieces", "OPTIONS /q?=a&b&&k=&m=1=2 HTTP/1.1", 0, 272, "/q?=a&b&&k=&m=1=2",
       "/q?=a&b&&k=&m=1=2", {{"k", ""}, {"m", "1=2"}}},
      {"CONNECT", "CONNECT /c HTTP/1.1", 7, 272, "/c", "/c", {}},
      {"PATCH", "PATCH /c?a%3D=%26 HTTP/1.1", 8, 272, "/c?a%3D=%26", "/c?a==&", {{"a=", "&"}}},
   };
   for (const ParsedLine& c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<Connection> connection = Connect();
      ASSERT_TRUE(connection);
      // Each case holds the request line alone; the Host field and the blank line that ends the
      // head are added here.
      ASSERT_TRUE(connection->client.Send(c.line + "\r\nHost: h\r\n\r\n"));
      HeadOutcome head;
      Ref<RequestImpl> request = NewRequest(*connection, head);
      ASSERT_TRUE(head.complete) << head.error.message;
      EXPECT_EQ(c.method, request->GetMethod());
      EXPECT_EQ(c.version, request->GetVersion());
      EXPECT_EQ(c.rawUri, request->GetRawUri());
      EXPECT_EQ(c.uri, request->GetUri());
      EXPECT_EQ(c.parameters, request->GetQueryParameters());
   }
}

TEST_F(RequestHead, SkippedQueryPiecesAreLoggedAtTrivia)
{
   // In scope before the request is parsed, as the lines looked for below are written during
   // parsing.
   RequestTest::HttpTrivia trivia;
   HttpTest::LogWatch log;
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(connection->client.Send("GET /q?=a&b&&k= HTTP/1.1\r\n\r\n"));
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   ASSERT_TRUE(head.complete) << head.error.message;
   char address[32];
   // Formats the request's address in the 16-digit form expected in the log, so that the lines can
   // be tied to this very request.
   snprintf(address, sizeof address, "%016lx", reinterpret_cast<unsigned long>(request.Get()));
   std::string text = log.Text();
   // The query "=a&b&&k=" splits into "=a", "b", an empty piece and "k=". The first has no name,
   // the second no "=", and the third has neither.
   for (const char* piece : {"=a", "b", ""}) {
      std::string line = std::string("Skipping Query parameter '") + piece + "' in RequestHeader <";
      EXPECT_NE(std::string::npos, text.find(line)) << piece << "\n" << text;
   }
   // A name with an empty value is a real parameter and must not be reported as skipped.
   EXPECT_EQ(std::string::npos, text.find("Skipping Query parameter 'k='"));
   EXPECT_EQ(3u, OvoTest::CountOf(text, "Skipping Query parameter"));
   // As many addresses as skipped pieces: each of the three lines names the request once.
   EXPECT_EQ(3u, OvoTest::CountOf(text, address)) << address;
}

TEST_F(RequestHead, ReadsTheFieldsAndTheBodyFraming)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(connection->client.Send(
      "POST /f HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\nConnection: close\r\n"
      "Cookie: a=1; b=\"2\"\r\ncookie: c=3\r\nAccept: x\r\naccept: y\r\n\r\n"));
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   ASSERT_TRUE(head.complete) << head.error.message;
   std::string value;
   EXPECT_TRUE(request->GetContentType(value));
   EXPECT_EQ("text/xml", value);
   // A length of 0 is a known length, and it makes the body complete as soon as the head is read,
   // which the last check of this test relies on.
   EXPECT_EQ(0, request->GetContentLength());
   EXPECT_FALSE(request->IsKeepAlive());
   // Field names match in any case, and the values of repeated fields are joined by a comma in the
   // order they arrived.
   EXPECT_TRUE(request->GetHeader("ACCEPT", value));
   EXPECT_EQ("x,y", value);
   // Cookies are kept apart from the other fields and can be reached through GetCookies and
   // GetCookie alone.
   EXPECT_FALSE(request->GetHeader("Cookie", value));
   Lattix::Http::CookieList cookies;
   request->GetCookies(cookies);
   std::vector<std::string> names;
   for (const auto& cookie : cookies) {
      names.push_back(cookie->GetName() + "=" + cookie->GetValue());
   }
   // The second Cookie line's cookies follow the first line's.
   ASSERT_EQ(3u, names.size());
   EXPECT_EQ("c=3", names[2]);
   // Leaves the last element out of the sort. The order of cookies within one line is left open by
   // this test, whereas the cookie of the second line must come last.
   std::sort(names.begin(), names.end() - 1);
   // The quotes around the value of b are gone after parsing.
   EXPECT_EQ((std::vector<std::string>{"a=1", "b=2", "c=3"}), names);
   Ref<Lattix::Http::Cookie> cookie;
   EXPECT_TRUE(request->GetCookie("b", cookie));
   EXPECT_TRUE(request->IsBodyComplete());
}

TEST_F(RequestHead, HeadOfExactlyTheLimitIsAccepted)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
   // Leaves room for the four octets that end the head. The text before the fill is 16 + 8 = 24
   // octets long, so the value gets 20480 - 28 = 20452.
   head.append(RequestImpl::HEAD_LIMIT - head.size() - 4, 'f');
   head += "\r\n\r\n";
   // Ties HEAD_LIMIT to the literal 20480 used in the refusal table. There, as many octets without
   // an end are refused; here the end is the last thing that fits.
   ASSERT_EQ(20480u, head.size());
   ASSERT_TRUE(connection->client.Send(head));
   HeadOutcome outcome;
   Ref<RequestImpl> request = NewRequest(*connection, outcome);
   ASSERT_TRUE(outcome.complete) << outcome.error.message;
   std::string value;
   EXPECT_TRUE(request->GetHeader("X-Fill", value));
   EXPECT_EQ(20480u - 28u, value.size());
}

// Feeds one head in different cuts, partly through the stream and partly as octets read
// beforehand. In the first two cases the blank line that ends the head is split between two reads,
// so the scan has to recognize an end that spans pieces.
TEST_F(RequestHead, HeadInSeveralReadsAndAfterPrefetchedOctets)
{
   struct Case {
      const char* name;
      std::string prefetched;
      std::string first;
      std::string second;
   };
   const Case cases[] = {
      {"two stream reads", "", "GET /seg HTTP/1.1\r\nHost: a\r\n", "\r\n"},
      {"24 prefetched octets", "GET /seg HTTP/1.1\r\nHost:", " a\r\n", "\r\n"},
      {"the whole head prefetched", "GET /seg HTTP/1.1\r\nHost: a\r\n\r\n", "", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<Connection> connection = Connect();
      ASSERT_TRUE(connection);
      Ref<RequestImpl> request = new RequestImpl;
      request->SetStream(connection->stream.Get());
      auto done = std::make_shared<OvoTest::Outcome<HeadOutcome>>();
      // The completion never runs inside the call that started the read: on
      // the calling thread only once the call returned.
      auto returned = std::make_shared<std::atomic<bool>>(false);
      const std::thread::id caller = std::this_thread::get_id();
      auto completion = [done, returned, caller](RequestImpl*, Lattix::Exception* error, bool complete) {
         // On another thread the completion may run at any moment; on the calling thread the flag
         // must already be set. The wholly prefetched head is the telling case, because no stream
         // read is there to delay the completion.
         EXPECT_TRUE(returned->load() || std::this_thread::get_id() != caller);
         done->Set(HeadOutcome{true, complete, OvoTest::Describe(error)});
      };
      if (c.prefetched.empty()) {
         request->AsyncReadHeader(completion);
      } else {
         // Passes a pointer into the case table, which stays in place until the outcome has
         // arrived.
         request->AsyncReadHeader(c.prefetched.data(), static_cast<uint32_t>(c.prefetched.size()),
                                  completion);
      }
      returned->store(true);
      if (!c.first.empty()) {
         ASSERT_TRUE(connection->client.Send(c.first));
         // The first piece has been scanned once the next read is asked for.
         ASSERT_TRUE(connection->stream->WaitForReads(2));
         // Nothing may be reported while the final CRLF is missing, although the request line and
         // the Host field are already there.
         EXPECT_EQ(0u, done->Count());
         ASSERT_TRUE(connection->client.Send(c.second));
      }
      HeadOutcome head;
      ASSERT_TRUE(done->Wait(head));
      ASSERT_TRUE(head.complete) << head.error.message;
      EXPECT_EQ("/seg", request->GetUri());
      std::string host;
      EXPECT_TRUE(request->GetHeader("Host", host));
      EXPECT_EQ("a", host);
      // A head that was prefetched whole must be parsed without touching the stream; the others
      // need one read for each piece sent.
      EXPECT_EQ(c.first.empty() ? 0 : 2, connection->stream->Reads());
   }
}

TEST_F(RequestHead, TextFormHidesCredentialValues)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   // Mixes the spelling of the names, the blanks after the colon and a folded line, since hiding
   // must not depend on any of them.
   const std::string head =
      "POST /sdk?x=1 HTTP/1.1\r\n"
      "Authorization: Basic dTpzZWNyZXQx\r\n"
      "proxy-authorization:  Basic c2VjcmV0Mg==\r\n"
      "Cookie: quandrel_soap_session=\"secret3\"\r\n"
      "QUANDREL-CSRF-TOKEN: secret4\r\n"
      "\tcontinued-secret5\r\n"
      "X-Other: visible\r\n"
      "Content-Length: 7\r\n"
      "\r\n";
   // Name, colon and following blanks stay as sent while the whole value is replaced, the
   // authorization scheme included. A folded line keeps its leading tab and is hidden along with
   // the field it continues.
   const std::string hidden =
      "POST /sdk?x=1 HTTP/1.1\r\n"
      "Authorization: (hidden)\r\n"
      "proxy-authorization:  (hidden)\r\n"
      "Cookie: (hidden)\r\n"
      "QUANDREL-CSRF-TOKEN: (hidden)\r\n"
      "\t(hidden)\r\n"
      "X-Other: visible\r\n"
      "Content-Length: 7\r\n"
      "\r\n";
   Ref<RequestImpl> request = new RequestImpl;
   request->SetStream(connection->stream.Get());
   // Before any octet has arrived the text form is the stream's own text and an empty head.
   EXPECT_EQ("<" + connection->stream->ToString() + ", >", request->ToString());
   // The seven octets after the head are the announced body, sent along to show that the body does
   // not get into the text form.
   ASSERT_TRUE(connection->client.Send(head + "secret6"));
   HeadOutcome outcome = ReadHead(request.Get());
   // A folded line is refused; the refused head's text, which the connection
   // logs, hides the folded value all the same.
   EXPECT_FALSE(outcome.complete);
   EXPECT_EQ("Obsolete line folding in a header field", outcome.error.message);
   EXPECT_EQ("<" + connection->stream->ToString() + ", " + hidden + ">", request->ToString());

   // The connection's warning for an unknown method prints the request this way.
   HttpTest::LogWatch log;
   // Passes the request itself as a log argument, so the check covers the form the logger writes
   // and not just a direct ToString call.
   Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_WARNING,
                                "Method: %1 in:\n%2", static_cast<int32_t>(request->GetMethod()), request);
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("X-Other: visible")) << text;
   for (const char* secret : {"dTpzZWNyZXQx", "c2VjcmV0Mg", "secret3", "secret4", "secret5", "secret6"}) {
      EXPECT_EQ(std::string::npos, text.find(secret)) << secret << "\n" << text;
   }
}

// The session map's CSRF header is hidden under the name the service configured.
TEST_F(RequestHead, TextFormHidesTheConfiguredCsrfHeader)
{
   // The process's map gets its settings back however the test ends.
   struct Renamed {
      // Saves the settings first and changes one name in a copy, leaving the other settings of the
      // process-wide map as they were.
      Renamed()
      {
         Lattix::Http::GetHttpSessionMap().GetHttpSessionSettings(saved);
         Lattix::Http::HttpSessionSettings renamed = saved;
         renamed.csrfTokenHeaderName = "X-Agent-Token";
         Lattix::Http::GetHttpSessionMap().SetHttpSessionSettings(renamed);
      }
      // Runs on an early return from a failed assertion too, so tests that follow in the same
      // process see the saved name again.
      ~Renamed() { Lattix::Http::GetHttpSessionMap().SetHttpSessionSettings(saved); }
      Lattix::Http::HttpSessionSettings saved;
   } renamed;
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(connection->client.Send("GET / HTTP/1.1\r\nx-agent-token: secret7\r\n"
                                       "Quandrel-CSRF-Token: secret8\r\n\r\n"));
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   EXPECT_TRUE(head.complete) << head.error.message;
   std::string text = request->ToString();
   EXPECT_NE(std::string::npos, text.find("x-agent-token: (hidden)\r\n")) << text;
   // The default name stays hidden after another one has been configured; the configured name is
   // added to it and does not replace it.
   EXPECT_NE(std::string::npos, text.find("Quandrel-CSRF-Token: (hidden)\r\n")) << text;
   // The common prefix of both values covers them with one search.
   EXPECT_EQ(std::string::npos, text.find("secret")) << text;
}

TEST_F(RequestHead, ConnectionWarningCarriesNoCredential)
{
   HttpTest::LogWatch log;
   // Goes through a whole service here, so that the warning comes from the connection itself and
   // not from a log call made by the test.
   StartService(HttpTest::Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}}, &Lattix::Http::CreateHttpSvc,
                {});
   HttpTest::RawClient client;
   ASSERT_TRUE(client.ConnectTcp(servicePort));
   ASSERT_TRUE(client.Send("CONNECT /x HTTP/1.1\r\nAuthorization: Basic dTpzZWNyZXQx\r\n"
                           "Cookie: quandrel_soap_session=\"secret3\"\r\nQuandrel-CSRF-Token: secret4\r\n\r\n"));
   // CONNECT is parsed, yet the connection answers 501, and the warning examined below goes with
   // that refusal.
   EXPECT_EQ(501, client.ReadAnswer().status);
   ASSERT_TRUE(log.WaitForText("Cookie: (hidden)")) << log.Text();
   std::string text = log.Text();
   // 7 is the value that ParsesRequestLines expects for CONNECT.
   EXPECT_NE(std::string::npos, text.find("Method: 7 in:")) << text;
   for (const char* secret : {"dTpzZWNyZXQx", "secret3", "secret4"}) {
      EXPECT_EQ(std::string::npos, text.find(secret)) << secret << "\n" << text;
   }
}

// The value is cut off in the middle by the client's close and has no line end. Hiding must work
// on whatever was received, because an unfinished head can be logged as well.
TEST_F(RequestHead, TextFormOfAnUnfinishedHeadHidesTheValueSoFar)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(connection->client.Send("GET / HTTP/1.1\r\nAuthorization: Bearer tok"));
   connection->client.ShutdownWrite();
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   ASSERT_TRUE(head.error.failed);
   EXPECT_EQ("<" + connection->stream->ToString() + ", GET / HTTP/1.1\r\nAuthorization: (hidden)>",
             request->ToString());
}

// A request of the interface alone: fields and, optionally, a TCP peer.
class FakeTcpBinding : public Lattix::System::TCPBindingInfo, public Lattix::ObjectImpl {
public:
   explicit FakeTcpBinding(const std::string& address) : address_(address) {}
   std::string GetAddress() const override { return address_; }
   int GetPort() const override { return 4711; }

private:
   std::string address_;
};

// Answers from the given fields and peer without a stream, so the functions that take a Request
// can be tried with peers a loopback connection could not have. An empty peer means that there is
// no TCP binding.
class FakeRequest : public Request, public Lattix::ObjectImpl {
public:
   FakeRequest(const Lattix::Http::HeaderMap& fields, const std::string& peer) : fields_(fields), peer_(peer) {}

   int32_t Read(void*, int32_t) override { return -1; }
   void Close() override {}
   bool GetContentType(std::string&) const override { return false; }
   int64_t GetContentLength() const override { return -1; }
   bool TryGetContentLength(int64_t&) const override { return false; }
   std::string GetUri() const override { return "/"; }
   const std::string& GetRawUri() const override { return uri_; }
   bool GetCookie(const std::string&, Ref<Lattix::Http::Cookie>&) const override { return false; }
   void GetCookies(Lattix::Http::CookieList&) const override {}
   Lattix::Http::Method GetMethod() const override { return Lattix::Http::METHOD_GET; }
   int32_t GetVersion() const override { return Lattix::Http::HTTP_VERSION_2; }
   bool GetHeader(const std::string& name, std::string& value) const override
   {
      auto found = fields_.find(name);
      if (found == fields_.end()) {
         return false;
      }
      value = found->second;
      return true;
   }
   void GetHeaders(Lattix::Http::HeaderMap& headers) const override { headers = fields_; }
   const Lattix::Http::QueryParameterMap& GetQueryParameters() const override { return parameters_; }
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() const override { return nullptr; }
   bool IsKeepAlive() const override { return true; }
   // Clears both results first, so a caller's old bindings do not survive. The remote one is then
   // set if TCP is the type asked for and a peer was given.
   void GetBindingInfo(const std::type_info& type, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      local = nullptr;
      remote = nullptr;
      if (type == typeid(Lattix::System::TCPBindingInfo) && !peer_.empty()) {
         remote = new FakeTcpBinding(peer_);
      }
   }
   // Drops the completion, so this class suits just those functions that do not wait for a body.
   void AsyncRead(void*, int32_t, const ReadCompletion&) override {}

private:
   Lattix::Http::HeaderMap fields_;
   std::string peer_;
   // A member because GetRawUri returns a reference, which has to stay valid after the call.
   std::string uri_ = "/";
   Lattix::Http::QueryParameterMap parameters_;
};

std::string Base64(const std::string& text)
{
   return Lattix::Base64EncodeBuffer(text.data(), text.size());
}

TEST(RequestCredentials, BasicAuthorizationTable)
{
   struct Case {
      const char* name;
      const char* authorization;  // null: no field
      bool found;
      std::string user;
      std::string password;
   };
   // Named strings, because the table keeps bare pointers to their characters and would dangle on
   // temporaries.
   const std::string colonInPassword = "Basic " + Base64("u:p:q");
   const std::string lowerScheme = "basic " + Base64("u:p");
   const std::string noColon = "Basic " + Base64("nocolon");
   const std::string emptyUser = "Basic " + Base64(":p");
   // The first colon separates user from password, so "u:p:q" gives "u" and "p:q". An empty user
   // is accepted, but a text without a colon is not, and the scheme must be written exactly
   // "Basic".
   const Case cases[] = {
      {"colon in the password", colonInPassword.c_str(), true, "u", "p:q"},
      {"empty user", emptyUser.c_str(), true, "", "p"},
      {"lower-case scheme", lowerScheme.c_str(), false, "", ""},
      {"no colon", noColon.c_str(), false, "", ""},
      {"not base64", "Basic !!!*", false, "", ""},
      {"nothing after the scheme", "Basic ", false, "", ""},
      {"bearer", "Bearer x", false, "", ""},
      {"no field", nullptr, false, "", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Lattix::Http::HeaderMap fields;
      if (c.authorization != nullptr) {
         fields["Authorization"] = c.authorization;
      }
      Ref<FakeRequest> request = new FakeRequest(fields, "");
      std::string user = "unchanged";
      std::string password = "unchanged";
      EXPECT_EQ(c.found, Lattix::Http::GetBasicAuthCredentials(request.Get(), user, password));
      // The results are compared for successful cases alone; what a failed call leaves in them is
      // not laid down here.
      if (c.found) {
         EXPECT_EQ(c.user, user);
         EXPECT_EQ(c.password, password);
      }
   }
}

TEST(RequestCredentials, ExpectsContinueTable)
{
   struct Case {
      const char* expect;  // null: no field
      bool continues;
   };
   // The whole field value is compared, ignoring case. A list that merely contains 100-continue
   // does not count, nor does a field that is present but empty.
   const Case cases[] = {
      {"100-continue", true}, {"100-CONTINUE", true}, {"100-continue, x", false}, {"", false}, {nullptr, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.expect == nullptr ? "(none)" : c.expect);
      Lattix::Http::HeaderMap fields;
      if (c.expect != nullptr) {
         fields["Expect"] = c.expect;
      }
      Ref<FakeRequest> request = new FakeRequest(fields, "");
      EXPECT_EQ(c.continues, Lattix::Http::ExpectsContinue(request.Get()));
   }
}

class RequestClientAddress : public RequestTest::RequestSuite {};

TEST_F(RequestClientAddress, LoopbackPeerMayNameTheClient)
{
   struct Case {
      const char* forwarded;  // null: no field
      std::string address;
   };
   const Case cases[] = {
      {nullptr, "127.0.0.1"},
      {"10.1.1.1, 127.0.0.1", "10.1.1.1"},
      {"127.0.0.2, ::1", "127.0.0.2"},
      {"10.1.1.1,10.2.2.2", "10.2.2.2"},
      {"10.3.3.3\t127.0.0.9 ::1", "10.3.3.3"},
      {" , ,", "127.0.0.1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.forwarded == nullptr ? "(none)" : c.forwarded);
      std::unique_ptr<Connection> connection = Connect();
      ASSERT_TRUE(connection);
      // A null entry sends no field at all, which differs from sending an empty one.
      std::string field = c.forwarded == nullptr ? "" : std::string("X-Forwarded-For: ") + c.forwarded + "\r\n";
      ASSERT_TRUE(connection->client.Send("GET / HTTP/1.1\r\n" + field + "\r\n"));
      HeadOutcome head;
      Ref<RequestImpl> request = NewRequest(*connection, head);
      ASSERT_TRUE(head.complete) << head.error.message;
      EXPECT_EQ(c.address, Lattix::Http::GetClientAddress(request.Get()));
   }
}

TEST_F(RequestClientAddress, LocalSocketPeerIsTrusted)
{
   // The path of a Unix socket has to fit a small fixed-size field, so a long temporary directory
   // would not do.
   OvoTest::ShortTempDir directory;
   std::string path = directory.File("r.sock");
   Ref<Lattix::System::NamedPipeServer> listener = OvoTest::MakeLocalServer(path);
   OvoTest::Outcome<OvoTest::Accepted> accepted;
   // The accept is under way before the client connects; its result is picked up afterwards.
   OvoTest::AcceptLocalInto(listener.Get(), accepted);
   HttpTest::RawClient client;
   ASSERT_TRUE(client.ConnectUnix(path));
   OvoTest::Accepted result;
   ASSERT_TRUE(accepted.Wait(result));
   ASSERT_FALSE(result.stream.IsNull()) << result.error.message;
   ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nX-Forwarded-For: 10.9.9.9, 127.0.0.1\r\n\r\n"));
   Ref<RequestImpl> request = new RequestImpl;
   request->SetStream(result.stream.Get());
   HeadOutcome head = ReadHead(request.Get());
   ASSERT_TRUE(head.complete) << head.error.message;
   // A peer on a local socket may name the client as a loopback TCP peer may, with the same walk
   // from the right past 127.0.0.1.
   EXPECT_EQ("10.9.9.9", Lattix::Http::GetClientAddress(request.Get()));
   result.stream->Close();
   listener->Close();
}

TEST_F(RequestClientAddress, OtherPeersKeepTheirAddress)
{
   RequestTest::HttpTrivia trivia;
   struct Case {
      const char* peer;
      const char* forwarded;
      std::string address;
      bool logged;
   };
   const Case cases[] = {
      {"10.0.0.5", "10.1.1.1", "10.0.0.5", true},
      {"10.0.0.5", "", "10.0.0.5", false},
      {"10.0.0.5", "10.0.0.5", "10.0.0.5", false},
      {"::ffff:127.0.0.1", "10.1.1.1", "::ffff:127.0.0.1", true},
      {"", "10.1.1.1", "", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.peer) + " / " + c.forwarded);
      // A new watch for each case, since several cases forward the same address and a line logged
      // for an earlier one would be found again.
      HttpTest::LogWatch log;
      Lattix::Http::HeaderMap fields;
      fields["X-Forwarded-For"] = c.forwarded;
      Ref<FakeRequest> request = new FakeRequest(fields, c.peer);
      EXPECT_EQ(c.address, Lattix::Http::GetClientAddress(request.Get()));
      std::string line = std::string("Request's X-Forwarded-For : '") + c.forwarded + "'";
      EXPECT_EQ(c.logged, log.Text().find(line) != std::string::npos) << log.Text();
   }
}

TEST(RequestBinding, WithoutStreamBothBindingsAreNull)
{
   Ref<RequestImpl> request = new RequestImpl;
   // Both start out set, so finding them null proves that the call cleared them rather than left
   // them alone.
   Ref<Lattix::System::BindingInfo> local = new FakeTcpBinding("1.2.3.4");
   Ref<Lattix::System::BindingInfo> remote = new FakeTcpBinding("1.2.3.4");
   request->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
   EXPECT_TRUE(local.IsNull());
   EXPECT_TRUE(remote.IsNull());
   // A request that has read nothing reports GET and HTTP/1.0. The refusal table relies on the
   // method part of this for heads that fail before their method is taken.
   EXPECT_EQ(Lattix::Http::METHOD_GET, request->GetMethod());
   EXPECT_EQ(Lattix::Http::HTTP_VERSION_1_0, request->GetVersion());
}

} // namespace
