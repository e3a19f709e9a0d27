#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/http/Http2Stream.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/StrangerWriteWaits.h"
#include "lattix/http/Request.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/http/Response.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"
#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/HttpSessionTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/main/SessionTestObjects.h"
#include "tests/support/TestEvent.h"

// What peers do to the HTTP/2 server, frame by frame: refused settings,
// resets, trailers, late data, ends of the connection, unusable requests and a
// transport that fails. No peer behaviour ends the process.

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

// "Http2Session #N" of the index-th session started while the log watched.
std::string SessionName(HttpTest::LogWatch& log, size_t index = 0)
{
   log.WaitForText("Starting a Http2Session (server): ");
   std::vector<std::string> lines = log.LinesWith("Starting a Http2Session (server): ");
   if (index >= lines.size()) {
      return "(no session)";
   }
   size_t at = lines[index].find("Http2Session #");
   size_t end = lines[index].find(']', at);
   return lines[index].substr(at, end - at);
}

std::string Destroyed(const std::string& session)
{
   return "sub=" + session + "] Destroying Http2Session";
}

// Reads the body piece by piece with AsyncRead, noting how each read ended;
// completes the response once a read ends the body.
void ReadAndNote(const Ref<Request>& request, const Ref<Response>& response, Notes& notes)
{
   auto buffer = std::make_shared<std::vector<char>>(1024);
   request->AsyncRead(buffer->data(), static_cast<int32_t>(buffer->size()),
                      [&notes, request, response, buffer](Request*, Lattix::Exception* error, int32_t count) {
                         notes.Add("read count=" + std::to_string(count) +
                                   " error=" + (error != nullptr ? error->what() : "none"));
                         if (error != nullptr || count == 0) {
                            // A throw would leave the pool's work item and end the process.
                            std::string failure = Http2Test::FailureOf([&] { response->Complete(); });
                            if (!failure.empty()) {
                               notes.Add("Complete threw: " + failure);
                            }
                            return;
                         }
                         ReadAndNote(request, response, notes);
                      });
}

// How a read ends on a stream that was reset or shut down: with a failure,
// never as the end of a whole body. A read that was waiting gets the reason;
// one the handler issues afterwards finds the transaction completed already.
bool FailsTheBody(const std::string& note)
{
   const std::string failed = "read count=0 error=";
   return note.compare(0, failed.size(), failed) == 0 && note != failed + "none";
}

// POST reads and notes its body; GET answers "served".
Ref<FunctionHandler> NotingHandler(Notes& notes)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onPost = [&notes](Request* request, Response* response) { ReadAndNote(request, response, notes); };
   handler->onGet = [](Request*, Response* response) { HttpTest::AnswerText(response, "served"); };
   return handler;
}

class Http2PeerTest : public Http2Test::Http2Suite {};

TEST_F(Http2PeerTest, SettingsWithMoreThanThirtyTwoEntriesEndTheSession)
{
   struct Case {
      int entries;
      bool accepted;
   };
   for (const Case& c : std::vector<Case>{{33, false}, {32, true}}) {
      SCOPED_TRACE(c.entries);
      HttpTest::LogWatch log;
      StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
      Peer peer(servicePort);
      ASSERT_TRUE(peer.Connected());
      // In one write: the peer's acknowledgement of the server's SETTINGS must not come first.
      ASSERT_TRUE(peer.Raw(Lattix::Http::HTTP2_PREFACE + Http2Test::RawSettingsFrame(c.entries)));
      if (c.accepted) {
         EXPECT_TRUE(peer.WaitFor([](const Http2Test::Event& event) {
            return event.StartsWith("frame SETTINGS ") && event.Has("flags=ACK");
         }));
         ASSERT_TRUE(peer.Headers(1, Http2Test::Request("GET", "/x/after"), true));
         std::string body;
         ASSERT_TRUE(peer.WaitForLine("body 1 "));
         ASSERT_TRUE(peer.BodyOf(1, body));
         EXPECT_EQ("/x/after", body);
         continue;
      }
      // The library's own limit: ENHANCE_YOUR_CALM, before the layer's check is reached.
      ASSERT_TRUE(peer.WaitForLine("frame GOAWAY "));
      Http2Test::Event goAway = peer.Frames("GOAWAY")[0];
      EXPECT_EQ("0", goAway.Value("last"));
      EXPECT_EQ("11", goAway.Value("code"));
      EXPECT_EQ("SETTINGS: too many setting entries", goAway.Value("debug"));
      ASSERT_TRUE(peer.Headers(1, Http2Test::Request("GET", "/x/after"), true));
      EXPECT_TRUE(log.WaitForText("Shutting down..."));
      peer.Drain(Http2Test::Milliseconds(300));
      EXPECT_TRUE(peer.HeadersOf(1).empty()) << "the request after GOAWAY was answered";
      EXPECT_TRUE(peer.EventsStartingWith("closed").empty()) << "the server closed first";
      std::string session = SessionName(log);
      EXPECT_EQ("", log.LineWith(Destroyed(session)));
      ASSERT_TRUE(peer.Close());
      EXPECT_TRUE(log.WaitForText(Destroyed(session))) << session;
   }
}

TEST_F(Http2PeerTest, ResetInsideABodyFailsWhatWaitsOnTheStream)
{
   struct Case {
      const char* name;
      const char* path;
      std::vector<std::pair<int, uint32_t>> settings;
      std::string expected;
   };
   Notes notes;
   Ref<FunctionHandler> writer(new FunctionHandler);
   writer->onPost = [&notes](Request*, Response* response) {
      std::string bytes(20000, 'h');
      Ref<Response> held(response);
      response->AsyncWrite(bytes.data(), static_cast<int32_t>(bytes.size()),
                           [&notes, held](Response*, Lattix::Exception* error) {
                              notes.Add(std::string("write error=") + (error != nullptr ? error->what() : "none"));
                           });
   };
   StartService(Transport::TCP, {{"/read", NotingHandler(notes)}, {"/write", writer}});
   std::vector<Case> cases = {
      {"a pending read", "/read", {}, "read count=0 error=RST_STREAM was received"},
      // No window: the held completion waits for nghttp2 to take the buffer.
      {"a held write completion", "/write", {{4, 0}}, "write error=Request was reset by the remote peer"},
   };
   int seen = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Peer peer(servicePort);
      ASSERT_TRUE(peer.Connected());
      ASSERT_TRUE(peer.Preface(true, c.settings));
      ASSERT_TRUE(peer.Headers(1, Http2Test::Request("POST", c.path), false));
      ASSERT_TRUE(peer.DataText(1, "part", false));
      if (std::string(c.path) == "/write") {
         ASSERT_TRUE(peer.WaitForLine("headers-end 1 "));
      } else {
         // The first read takes the 4 octets; the next one waits.
         ASSERT_TRUE(notes.WaitFor(++seen));
         EXPECT_EQ("read count=4 error=none", notes.At(seen - 1));
      }
      peer.Drain(Http2Test::Milliseconds(100));
      EXPECT_EQ(static_cast<size_t>(seen), notes.Count());
      ASSERT_TRUE(peer.Rst(1, 8));
      ASSERT_TRUE(notes.WaitFor(++seen));
      EXPECT_EQ(c.expected, notes.At(seen - 1));
   }
}


TEST_F(Http2PeerTest, TrailersAfterABodyEndItAndTheAnswerGoesOut)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onPost = [](Request* request, Response* response) {
      Ref<Response> held(response);
      HttpTest::ReadWholeBody(request, [held](const std::string& body, bool failed) {
         HttpTest::AnswerText(held.Get(), failed ? "failed: " + body : "read " + body);
      });
   };
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/t", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("POST", "/t"), false));
   ASSERT_TRUE(peer->DataText(1, "abc", false));
   ASSERT_TRUE(peer->Headers(1, {{"x-trailer", "late"}}, true));
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   std::string body;
   ASSERT_TRUE(peer->BodyOf(1, body));
   EXPECT_EQ("read abc", body);
   EXPECT_FALSE(log.LineWith("Header field x-trailer of stream 1 dropped").empty());
   // Trailers of a stream already released open nothing either.
   ASSERT_TRUE(peer->Headers(3, Http2Test::Request("POST", "/t"), false));
   ASSERT_TRUE(peer->DataText(3, "de", true));
   ASSERT_TRUE(peer->WaitForLine("body 3 "));
   ASSERT_TRUE(peer->Headers(5, Http2Test::Request("GET", "/t"), true));
   ASSERT_TRUE(peer->WaitForLine("body 5 "));
   EXPECT_EQ(3u, log.LinesWith("Creating server transaction").size());
}

TEST_F(Http2PeerTest, DataAfterTheResponseIsDroppedAndTheSessionGoesOn)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onPost = [](Request*, Response* response) { HttpTest::AnswerText(response, "early"); };
   handler->onGet = [](Request*, Response* response) { HttpTest::AnswerText(response, "next"); };
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/z", handler}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("POST", "/z"), false));
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   ASSERT_TRUE(peer->Data(1, 100, true));
   EXPECT_TRUE(log.WaitForText("OnData with 100 bytes called on zombie stream 1."));
   ASSERT_TRUE(peer->Headers(3, Http2Test::Request("GET", "/z"), true));
   std::string body;
   ASSERT_TRUE(peer->WaitForLine("body 3 "));
   ASSERT_TRUE(peer->BodyOf(3, body));
   EXPECT_EQ("next", body);
}

TEST_F(Http2PeerTest, EndOfTheConnectionShutsTheSessionDown)
{
   struct Case {
      const char* name;
      bool openStream;
      std::string lastBytes;
   };
   // A DATA frame header announcing 100 octets, and 10 of them.
   std::string partialFrame = Http2Test::RawFrame(0, 0, 1, std::string(100, 'p')).substr(0, 19);
   Notes notes;
   // The handler notes once its first read waits: the cut frame must find it waiting.
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onPost = [&notes](Request* request, Response* response) {
      ReadAndNote(request, response, notes);
      notes.Add("handler reading");
   };
   for (const Case& c : std::vector<Case>{{"the preface only", false, ""}, {"inside a frame", true, partialFrame}}) {
      SCOPED_TRACE(c.name);
      HttpTest::LogWatch log;
      StartService(Transport::TCP, {{"/e", handler}});
      size_t seen = notes.Count();
      std::unique_ptr<Peer> peer = OpenPeer();
      if (c.openStream) {
         ASSERT_TRUE(peer->Headers(1, Http2Test::Request("POST", "/e"), false));
         ASSERT_TRUE(notes.WaitFor(static_cast<int>(seen) + 1));
         EXPECT_EQ("handler reading", notes.At(seen));
         ++seen;
         ASSERT_TRUE(peer->Raw(c.lastBytes));
      }
      // A half-close: the peer goes on reading, so what the server still
      // sends cannot turn the end into a reset.
      ASSERT_TRUE(peer->ShutdownWrite());
      std::string session = SessionName(log);
      ASSERT_TRUE(log.WaitForText(Destroyed(session))) << session;
      // nghttp2 takes a partial frame whole, so nothing is ever left undecoded.
      EXPECT_FALSE(log.LineWith("Connection closed remotely.").empty());
      EXPECT_EQ("", log.LineWith("bytes left undecoded"));
      std::string shutdown = log.LineWith("LocalShutdown called with ");
      EXPECT_NE(std::string::npos, shutdown.find(c.openStream ? "with 1 active streams" : "with 0 active streams"))
         << shutdown;
      if (c.openStream) {
         // The 10 octets of the cut frame still reach the reader.
         ASSERT_TRUE(notes.WaitFor(static_cast<int>(seen) + 2));
         EXPECT_EQ("read count=10 error=none", notes.At(seen));
         EXPECT_TRUE(FailsTheBody(notes.At(seen + 1))) << notes.At(seen + 1);
         EXPECT_FALSE(log.LineWith("Stream has been reset. Transport connection closed by remote - read = 0").empty());
      }
   }
}

// What the session-use seam does in the case below: Complete() or
// SendContinue() is held between its look at the stream and its use of the
// session until the session is gone.
struct HeldComplete {
   Notes notes;
   OvoTest::TestEvent sessionGone;
};

std::mutex heldCompleteLock;
std::shared_ptr<HeldComplete> heldComplete;

void HoldCompleteUntilTheSessionIsGone(Lattix::Http::Http2Stream&)
{
   std::shared_ptr<HeldComplete> held;
   {
      std::lock_guard<std::mutex> guard(heldCompleteLock);
      held.swap(heldComplete);
   }
   if (held) {
      held->notes.Add("inside the call");
      held->sessionGone.WaitFor();
   }
}

class CompleteObserved {
public:
   explicit CompleteObserved(const std::shared_ptr<HeldComplete>& held)
   {
      {
         std::lock_guard<std::mutex> guard(heldCompleteLock);
         heldComplete = held;
      }
      Lattix::Http::Http2Stream::SetSessionUseObserver(HoldCompleteUntilTheSessionIsGone);
   }
   ~CompleteObserved()
   {
      Lattix::Http::Http2Stream::SetSessionUseObserver(nullptr);
      std::lock_guard<std::mutex> guard(heldCompleteLock);
      heldComplete = nullptr;
   }
   CompleteObserved(const CompleteObserved&) = delete;
   CompleteObserved& operator=(const CompleteObserved&) = delete;
};

// A completion may complete its response, or send its interim answer, while
// the connection ends on another worker: a session gone by the time the call
// needs it leaves the stream reset, and the call returns rather than throw out
// of the completion; Complete() before the head went out and after a part of
// the body did.
TEST_F(Http2PeerTest, CompleteOnceTheSessionIsGoneCountsTheStreamAsReset)
{
   struct Case {
      const char* path;
      std::string written;
      bool sendContinue;
   };
   for (const Case& c : std::vector<Case>{{"/c/bare", "", false}, {"/c/written", "part", false},
                                          {"/c/continue", "", true}}) {
      SCOPED_TRACE(c.path);
      auto held = std::make_shared<HeldComplete>();
      Ref<FunctionHandler> handler(new FunctionHandler);
      handler->onPost = [held, c](Request* request, Response* response) {
         Ref<Response> answer(response);
         if (!c.written.empty()) {
            answer->Write(c.written.data(), static_cast<int32_t>(c.written.size()));
         }
         auto buffer = std::make_shared<std::vector<char>>(16);
         request->AsyncRead(buffer->data(), static_cast<int32_t>(buffer->size()),
                            [held, answer, buffer, c](Request*, Lattix::Exception*, int32_t) {
                               std::string failure = Http2Test::FailureOf([&] {
                                  if (c.sendContinue) {
                                     answer->SendContinue();
                                  } else {
                                     answer->Complete();
                                  }
                               });
                               held->notes.Add(failure.empty() ? "completed" : "the call threw: " + failure);
                            });
      };
      HttpTest::LogWatch log;
      StartService(Transport::TCP, {{"/c", handler}});
      std::unique_ptr<Peer> peer = OpenPeer();
      std::string session = SessionName(log);
      CompleteObserved observed(held);
      // The head ends the request: the handler's read ends the body at once.
      ASSERT_TRUE(peer->Headers(1, Http2Test::Request("POST", c.path), true));
      ASSERT_TRUE(held->notes.WaitFor(1));
      EXPECT_EQ("inside the call", held->notes.At(0));
      ASSERT_TRUE(peer->ShutdownWrite());
      EXPECT_TRUE(log.WaitForText(Destroyed(session))) << session;
      held->sessionGone.Raise();
      ASSERT_TRUE(held->notes.WaitFor(2));
      EXPECT_EQ("completed", held->notes.At(1));
   }
}

TEST_F(Http2PeerTest, FrameSizeAboveTheReadBufferStopsReadingAfterThePreface)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/http2/maxFrameSize", "20481");
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->WaitForLine("frame GOAWAY "));
   Http2Test::Event goAway = peer->Frames("GOAWAY")[0];
   EXPECT_EQ("0", goAway.Value("last"));
   EXPECT_EQ("2", goAway.Value("code"));
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/x/never"), true));
   peer->Drain(Http2Test::Milliseconds(300));
   EXPECT_TRUE(peer->HeadersOf(1).empty());
   std::vector<std::string> decoded = log.LinesWith("] Decoded ");
   ASSERT_EQ(1u, decoded.size());
   EXPECT_NE(std::string::npos, decoded[0].find("Decoded 24 bytes")) << decoded[0];
}

TEST_F(Http2PeerTest, RequestsWithoutAHandlerOrAServedMethodAreRefused)
{
   struct Case {
      const char* method;
      const char* path;
      int status;
      const char* logged;
   };
   std::vector<Case> cases = {
      {"GET", "/nowhere", 404, "ProcessRequest: Handler not found"},
      {"PATCH", "/plain", 501, "PATCH method not supported with this Request Handler."},
      {"OPTIONS", "/plain", 501, "OPTIONS method not supported with this Request Handler."},
      {"GUT", "/plain", 501, "Unknown method in HTTP parser"},
      {"get", "/plain", 501, "Method: 9 in:"},
   };
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/plain", HttpTest::MakeEchoHandler()}});
   std::unique_ptr<Peer> peer = OpenPeer();
   uint32_t stream = 1;
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      ASSERT_TRUE(peer->Headers(stream, Http2Test::Request(c.method, c.path), true));
      ASSERT_TRUE(peer->WaitForLine("body " + std::to_string(stream) + " "));
      EXPECT_EQ(std::to_string(c.status), FieldOf(peer->HeadersOf(stream), ":status"));
      // The refusal may be logged after its answer went out.
      EXPECT_TRUE(log.WaitForText(c.logged)) << c.logged;
      stream += 2;
   }
}

// Nothing more can go out once a write failed: the streams are reset and the
// session ends, rather than go on reading what it could never answer.
TEST_F(Http2PeerTest, FailedWriteResetsTheStreamsAndEndsTheSession)
{
   auto captured = std::make_shared<Http2Test::Captured>();
   Notes notes;
   HttpTest::LogWatch log;
   StartFilteredService(Http2Test::CapturingFilter(captured), {{"/f", NotingHandler(notes)}});
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->WaitFor([](const Http2Test::Event& event) {
      return event.StartsWith("frame SETTINGS ") && event.Has("flags=ACK");
   }));
   ASSERT_TRUE(peer->Headers(1, Http2Test::Request("POST", "/f"), false));
   ASSERT_TRUE(log.WaitForText("Dispatching transaction"));
   captured->Transport(0)->failWrites = true;
   // A PING wants an answer: its write fails.
   ASSERT_TRUE(peer->Raw(Http2Test::RawFrame(6, 0, 0, "87654321")));
   ASSERT_TRUE(notes.WaitFor(1));
   EXPECT_TRUE(FailsTheBody(notes.At(0))) << notes.At(0);
   EXPECT_TRUE(log.WaitForText("Stream has been reset. test transport write failure"));
   EXPECT_TRUE(peer->WaitForLine("closed"));
   std::string session = SessionName(log);
   EXPECT_TRUE(log.WaitForText(Destroyed(session))) << session;
   EXPECT_TRUE(HttpSessionTest::WaitUntil([&] { return captured->SessionGone(0); }));
}

TEST_F(Http2PeerTest, HeadInContinuationFramesIsServed)
{
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   std::unique_ptr<Peer> peer = OpenPeer();
   Fields fields = Http2Test::Request("GET", "/x/continued", {{"x-long", std::string(3000, 'l')}});
   ASSERT_TRUE(peer->Headers(1, fields, true, 500));
   ASSERT_TRUE(peer->WaitForLine("body 1 "));
   std::string body;
   ASSERT_TRUE(peer->BodyOf(1, body));
   EXPECT_EQ("/x/continued", body);
}

TEST_F(Http2PeerTest, MalformedHeadResetsOnlyItsStream)
{
   struct Case {
      const char* name;
      Fields fields;
   };
   std::vector<Case> cases = {
      {"two :path fields", Http2Test::Request("GET", "/x/a", {{":path", "/x/b"}})},
      {"an upper-case name", Http2Test::Request("GET", "/x/a", {{"X-Upper", "1"}})},
      {"no :path", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}}},
   };
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}});
   std::unique_ptr<Peer> peer = OpenPeer();
   uint32_t stream = 1;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(peer->Headers(stream, c.fields, true));
      ASSERT_TRUE(peer->WaitFor([stream](const Http2Test::Event& event) {
         return event.StartsWith("frame RST_STREAM ") && event.Has(" stream=" + std::to_string(stream) + " ");
      }));
      ASSERT_TRUE(peer->Headers(stream + 2, Http2Test::Request("GET", "/x/fine"), true));
      ASSERT_TRUE(peer->WaitForLine("body " + std::to_string(stream + 2) + " "));
      stream += 4;
   }
}

} // namespace

// POST notes "dispatched" and answers the body once it has come whole. The
// handler keeps the notes: a stream the case no longer waits for may still be
// dispatched after the case has ended.
Ref<FunctionHandler> WaitingHandler(const std::shared_ptr<Notes>& notes)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onPost = [notes](Request* request, Response* response) {
      notes->Add("dispatched");
      Ref<Response> held(response);
      HttpTest::ReadWholeBody(request, [held](const std::string& body, bool failed) {
         // A stream the peer reset or closed has nowhere to take the answer.
         try {
            HttpTest::AnswerText(held.Get(), failed ? "failed" : "read " + body);
         } catch (const Lattix::Exception&) {
         }
      });
   };
   return handler;
}

bool RefusedStream(Peer& peer, uint32_t stream)
{
   std::string prefix = "frame RST_STREAM stream=" + std::to_string(stream) + " ";
   if (!peer.WaitForLine(prefix)) {
      return false;
   }
   return peer.Frames("RST_STREAM", stream)[0].Value("code") == "7";
}

std::string BodyOnce(Peer& peer, uint32_t stream)
{
   std::string body;
   if (!peer.WaitForLine("body " + std::to_string(stream) + " ") || !peer.BodyOf(stream, body)) {
      return "(no body)";
   }
   return body;
}

TEST_F(Http2PeerTest, StreamsWaitingInAllSessionsAreBoundedAndOverTheBoundRefused)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/http2/maxWaitingStreams", "6");
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/wait", WaitingHandler(heldNotes)}});
   Http2Test::Fields post = Http2Test::Request("POST", "/wait");

   std::unique_ptr<Peer> first = OpenPeer();
   ASSERT_TRUE(first->Headers(1, post, false, 0, 4));
   ASSERT_TRUE(notes.WaitFor(4));
   std::unique_ptr<Peer> second = OpenPeer();
   // The session's own limit is sent as before: the bound is over all of them.
   ASSERT_TRUE(second->WaitFor([](const Http2Test::Event& event) {
      return event.StartsWith("frame SETTINGS ") && !event.Has("flags=ACK");
   }));
   EXPECT_TRUE(second->Frames("SETTINGS")[0].Has("3:1000")) << second->Frames("SETTINGS")[0].line;
   ASSERT_TRUE(second->Headers(1, post, false, 0, 3));
   EXPECT_TRUE(RefusedStream(*second, 5));
   ASSERT_TRUE(notes.WaitFor(6));
   // A request whole in its HEADERS frame waits for its dispatch: refused too.
   ASSERT_TRUE(second->Headers(7, Http2Test::Request("GET", "/wait"), true));
   EXPECT_TRUE(RefusedStream(*second, 7));

   // A stream whose input ended leaves the bound.
   ASSERT_TRUE(first->DataText(1, "one", true));
   EXPECT_EQ("read one", BodyOnce(*first, 1));
   ASSERT_TRUE(second->Headers(9, post, false));
   ASSERT_TRUE(second->DataText(9, "nine", true));
   EXPECT_EQ("read nine", BodyOnce(*second, 9));

   // So do the streams of a session that ends, and a stream the peer resets.
   std::string firstSession = SessionName(log, 0);
   ASSERT_TRUE(first->Close());
   ASSERT_TRUE(log.WaitForText(Destroyed(firstSession))) << firstSession;
   ASSERT_TRUE(second->Headers(11, post, false, 0, 4));
   ASSERT_TRUE(notes.WaitFor(7 + 4));
   ASSERT_TRUE(second->Headers(19, post, false));
   EXPECT_TRUE(RefusedStream(*second, 19));
   ASSERT_TRUE(second->Rst(11, 8));
   ASSERT_TRUE(second->Headers(21, post, false));
   ASSERT_TRUE(second->DataText(21, "twenty-one", true));
   EXPECT_EQ("read twenty-one", BodyOnce(*second, 21));
   // Refused streams were never dispatched.
   EXPECT_EQ(12u, notes.Count());
   EXPECT_EQ(1u, log.LinesWith("streams wait for their body or dispatch in all sessions").size());
}

// Resident memory of this process, bytes.
int64_t ResidentBytes()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.compare(0, 6, "VmRSS:") == 0) {
         return std::stoll(line.substr(6)) * 1024;
      }
   }
   return -1;
}

TEST_F(Http2PeerTest, HeaderOnlyStreamsOfManySessionsHoldNoMoreThanTheBound)
{
   constexpr int kSessions = 8;
   constexpr int kStreams = 1000;
   constexpr int kBound = Lattix::Http::Http2SvcConfig::DEFAULT_MAX_WAITING_STREAMS;
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   StartService(Transport::TCP, {{"/wait", WaitingHandler(heldNotes)}}, &Lattix::Http::CreateHttpSvc,
                Lattix::Http::GetDefaultSecurityHeaders(), nullptr, Lattix::Service::LOG_WARNING);
   Http2Test::Fields post = Http2Test::Request("POST", "/wait");
   std::vector<std::unique_ptr<Peer>> peers;
   // One stream through first, so that the pool's threads and buffers are in the figure before.
   peers.push_back(OpenPeer());
   ASSERT_TRUE(peers[0]->Headers(1, post, false));
   ASSERT_TRUE(peers[0]->DataText(1, "warm", true));
   ASSERT_EQ("read warm", BodyOnce(*peers[0], 1));
   int64_t before = ResidentBytes();
   size_t waiting = notes.Count();
   for (int index = 0; index < kSessions; ++index) {
      SCOPED_TRACE(index);
      if (index > 0) {
         peers.push_back(OpenPeer());
      }
      Peer& peer = *peers.back();
      uint32_t start = index == 0 ? 3 : 1;
      ASSERT_TRUE(peer.Headers(start, post, false, 0, kStreams));
      // In turn, so that which session meets the bound is known.
      if (index < kBound / kStreams) {
         waiting += kStreams;
         ASSERT_TRUE(notes.WaitFor(static_cast<int>(waiting)));
         continue;
      }
      ASSERT_TRUE(RefusedStream(peer, start + 2 * (kStreams - 1)));
      EXPECT_EQ(static_cast<size_t>(kStreams), peer.Frames("RST_STREAM").size());
   }
   EXPECT_EQ(waiting, notes.Count());
   int64_t grown = ResidentBytes() - before;
   // 2000 waiting streams at about 7 KB each here (the handlers' reads
   // included) and 6000 refused ones come to about 18 MB; 8000 waiting
   // streams held about 56 MB. Under a sanitizer the resident set also holds
   // its shadow and its quarantine of freed blocks: the counts above show the
   // bound there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   EXPECT_LT(grown, int64_t{32} << 20) << grown;
#else
   (void)grown;
#endif
}

// A stream's request must come at the least body rate once the grace is
// over, as an HTTP/1.1 request must: a stream that holds only its headers, or
// whose body stops, is reset with CANCEL and leaves the budget; one whose body
// came is answered.
TEST_F(Http2PeerTest, StreamWhoseRequestFallsBehindTheLeastRateIsReset)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/minBodyBytesPerSecond", "1000");
   config.Set("lattix/http/minBodyRateGraceMs", "300");
   auto heldNotes = std::make_shared<Notes>();
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/wait", WaitingHandler(heldNotes)}});
   Http2Test::Fields post = Http2Test::Request("POST", "/wait");
   std::unique_ptr<Peer> peer = OpenPeer();
   struct Case {
      const char* name;
      uint32_t stream;
      const char* body;  // null: headers only
      bool endStream;
      bool reset;
   };
   const Case cases[] = {
      {"headers only", 1, nullptr, false, true},
      {"a body that stops", 3, "0123456789", false, true},
      {"a whole body", 5, "whole", true, false},
   };
   for (const Case& item : cases) {
      ASSERT_TRUE(peer->Headers(item.stream, post, false)) << item.name;
      if (item.body != nullptr) {
         ASSERT_TRUE(peer->DataText(item.stream, item.body, item.endStream)) << item.name;
      }
   }
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      if (item.reset) {
         ASSERT_TRUE(peer->WaitForLine("frame RST_STREAM stream=" + std::to_string(item.stream) + " "));
         EXPECT_EQ("8", peer->Frames("RST_STREAM", item.stream)[0].Value("code"));
      } else {
         EXPECT_EQ(std::string("read ") + item.body, BodyOnce(*peer, item.stream));
         EXPECT_TRUE(peer->Frames("RST_STREAM", item.stream).empty());
      }
   }
   EXPECT_TRUE(log.WaitForText("its request is slower than 1000 bytes a second"));
   // The session goes on, and the reset streams hold nothing of the budget.
   ASSERT_TRUE(peer->Headers(7, post, false));
   ASSERT_TRUE(peer->DataText(7, "after", true));
   EXPECT_EQ("read after", BodyOnce(*peer, 7));
}

// A header block of literal fields without indexing (names and values
// shorter than 128 octets), which any split leaves decodable.
std::string LiteralBlock(const Fields& fields)
{
   std::string block;
   for (const auto& field : fields) {
      block += '\0';
      block += static_cast<char>(field.first.size());
      block += field.first;
      block += static_cast<char>(field.second.size());
      block += field.second;
   }
   return block;
}

// Sends the frames one by one at the pace of a slow client until the
// server resets the stream; false when the frames ran out first.
bool TrickleUntilReset(Peer& peer, uint32_t stream, const std::vector<std::string>& frames,
                       Http2Test::Milliseconds pace)
{
   const std::string reset = "frame RST_STREAM stream=" + std::to_string(stream) + " ";
   for (const std::string& frame : frames) {
      if (!peer.EventsStartingWith(reset).empty()) {
         return true;
      }
      if (!peer.Raw(frame)) {
         return false;
      }
      peer.Drain(pace);
   }
   return !peer.EventsStartingWith(reset).empty();
}

// Input that keeps coming, but slower than the least rate, is late as input
// that stops is: each piece comes well within the grace of the one before,
// so only the rate can find the stream late. A head trickled in CONTINUATION
// frames has no body bytes at all and is late once the grace is over.
TEST_F(Http2PeerTest, StreamWhoseInputTricklesBelowTheLeastRateIsReset)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/minBodyBytesPerSecond", "1000");
   config.Set("lattix/http/minBodyRateGraceMs", "300");
   auto heldNotes = std::make_shared<Notes>();
   HttpTest::LogWatch log;
   StartService(Transport::TCP, {{"/wait", WaitingHandler(heldNotes)}});
   const Fields post = Http2Test::Request("POST", "/wait");
   const std::string block = LiteralBlock(post);
   struct Case {
      const char* name;
      bool headFirst;  // the whole head in one HEADERS frame before the trickle
      std::vector<std::string> frames;
   };
   std::vector<std::string> body(200, Http2Test::RawFrame(0, 0, 1, "x"));
   // nghttp2 takes at most 8 CONTINUATION frames after a HEADERS frame.
   std::vector<std::string> head = {Http2Test::RawFrame(1, 0, 1, block.substr(0, 1))};
   for (size_t at = 1; at < 9; ++at) {
      head.push_back(Http2Test::RawFrame(9, at == 8 ? 0x4 : 0, 1, at == 8 ? block.substr(at) : block.substr(at, 1)));
   }
   const Case cases[] = {
      {"a body a byte at a time", true, body},
      {"a head in CONTINUATION frames", false, head},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      std::unique_ptr<Peer> peer = OpenPeer();
      // The peer's acknowledgement of the server's SETTINGS goes first: no
      // other frame may come inside a header block.
      ASSERT_TRUE(peer->WaitFor([](const Http2Test::Event& event) {
         return event.StartsWith("frame SETTINGS ") && !event.Has("flags=ACK");
      }));
      if (item.headFirst) {
         ASSERT_TRUE(peer->Headers(1, post, false));
      }
      ASSERT_TRUE(TrickleUntilReset(*peer, 1, item.frames, Http2Test::Milliseconds(250)));
      EXPECT_EQ("8", peer->Frames("RST_STREAM", 1)[0].Value("code"));
   }
   EXPECT_TRUE(log.WaitForText("its request is slower than 1000 bytes a second"));
}

// The input check armed for a stream whose body came far ahead of the least
// rate moves for a stream opened later that is due sooner: a header-only
// stream opened after a large body is reset at its own deadline, and the
// stream of the large body is answered once it ends.
TEST_F(Http2PeerTest, StreamOpenedLaterIsCheckedAtItsOwnDeadline)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/minBodyBytesPerSecond", "1000");
   config.Set("lattix/http/minBodyRateGraceMs", "300");
   auto heldNotes = std::make_shared<Notes>();
   StartService(Transport::TCP, {{"/wait", WaitingHandler(heldNotes)}});
   const Fields post = Http2Test::Request("POST", "/wait");
   std::unique_ptr<Peer> peer = OpenPeer();
   // Stream 3 holds only its head: the first check resets it and is then
   // armed for stream 1, whose 60,000 octets give it a minute.
   ASSERT_TRUE(peer->Headers(1, post, false));
   ASSERT_TRUE(peer->Headers(3, post, false));
   ASSERT_TRUE(peer->Data(1, 60000, false));
   ASSERT_TRUE(peer->WaitForLine("frame RST_STREAM stream=3 "));
   ASSERT_TRUE(peer->Headers(5, post, false));
   ASSERT_TRUE(peer->WaitForLine("frame RST_STREAM stream=5 "));
   EXPECT_EQ("8", peer->Frames("RST_STREAM", 5)[0].Value("code"));
   EXPECT_TRUE(peer->Frames("RST_STREAM", 1).empty());
   ASSERT_TRUE(peer->DataText(1, "end", true));
   EXPECT_EQ("read " + std::string(60000, 'x') + "end", BodyOnce(*peer, 1));
}

// What HTTP/2 callers make a bounded service hold (sessions, nghttp2's
// state, stream records and fields) counts against the connections' byte
// budget: once a caller without credentials has spent its part of it,
// further streams are refused with REFUSED_STREAM and never reach a handler,
// while an HTTP/1.1 newcomer, which needs no more than its own connection may
// hold, is still answered; the bytes come back when the session ends.
TEST_F(Http2PeerTest, StreamsPastTheByteBudgetAreRefused)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/maxHeldBytes", "1048576");
   config.Set("lattix/http/minBodyRateGraceMs", "600000");
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/wait", WaitingHandler(heldNotes));
   service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   service->SetMaxConnections(8);
   service->Start();
   std::unique_ptr<Peer> peer = OpenPeer();
   // In batches, each taken in before the next comes, until the budget is spent.
   constexpr int kBatch = 10;
   uint32_t stream = 1;
   size_t sent = 0;
   auto resets = [&peer] { return peer->Frames("RST_STREAM").size(); };
   for (int batch = 0; batch < 100 && resets() == 0; ++batch) {
      ASSERT_TRUE(peer->Headers(stream, Http2Test::Request("POST", "/wait"), false, 0, kBatch));
      stream += 2 * kBatch;
      sent += kBatch;
      for (int wait = 0; wait < 200 && notes.Count() + resets() < sent; ++wait) {
         peer->Drain(Http2Test::Milliseconds(50));
      }
      ASSERT_EQ(sent, notes.Count() + resets()) << notes.Count() << " dispatched, " << resets() << " reset";
   }
   size_t admitted = notes.Count();
   ASSERT_GT(resets(), 0u);
   // Past it, every stream is refused.
   ASSERT_TRUE(peer->Headers(stream, Http2Test::Request("POST", "/wait"), false, 0, kBatch));
   ASSERT_TRUE(RefusedStream(*peer, stream + 2 * (kBatch - 1)));
   for (const Http2Test::Event& reset : peer->Frames("RST_STREAM")) {
      EXPECT_EQ("7", reset.Value("code")) << reset.line;
   }
   EXPECT_EQ(admitted, notes.Count());
   EXPECT_TRUE(peer->EventsStartingWith("closed").empty());
   EXPECT_LE(service->GetHeldBytesForTests(), 1048576 / 16 + Lattix::Http::ConnectionHold::FREE_BYTES);

   HttpTest::RawClient newcomer;
   ASSERT_TRUE(Connect(newcomer));
   ASSERT_TRUE(newcomer.Send(HttpTest::RequestHead("GET", "/x/new", {"Host: 127.0.0.1"})));
   EXPECT_EQ("/x/new", newcomer.ReadAnswer().body);
   ASSERT_TRUE(peer->Close());
   EXPECT_TRUE(HttpSessionTest::WaitUntil([&] { return service->GetHeldBytesForTests() == 0; }));
}

// The byte budget is for callers without credentials: once a session has
// carried an authenticated request, its streams are taken past the part of
// the budget that another session spent, while that session's are still
// refused.
TEST_F(Http2PeerTest, SessionThatLoggedInIsNotRefusedForTheByteBudget)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/maxHeldBytes", "1048576");
   config.Set("lattix/http/minBodyRateGraceMs", "600000");
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   Ref<FunctionHandler> login(new FunctionHandler);
   login->onGet = [](Request*, Response* response) {
      response->MarkAuthenticated();
      HttpTest::AnswerText(response, "signed in");
   };
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/wait", WaitingHandler(heldNotes));
   service->AddRequestHandler("/login", login);
   service->SetMaxConnections(8);
   service->Start();
   const Fields post = Http2Test::Request("POST", "/wait");
   std::unique_ptr<Peer> member = OpenPeer();
   ASSERT_TRUE(member->Headers(1, Http2Test::Request("GET", "/login"), true));
   EXPECT_EQ("signed in", BodyOnce(*member, 1));

   std::unique_ptr<Peer> stranger = OpenPeer();
   constexpr int kBatch = 10;
   uint32_t stream = 1;
   size_t sent = 0;
   auto refused = [&stranger] { return stranger->Frames("RST_STREAM").size(); };
   for (int batch = 0; batch < 100 && refused() == 0; ++batch) {
      ASSERT_TRUE(stranger->Headers(stream, post, false, 0, kBatch));
      stream += 2 * kBatch;
      sent += kBatch;
      for (int wait = 0; wait < 200 && notes.Count() + refused() < sent; ++wait) {
         stranger->Drain(Http2Test::Milliseconds(50));
      }
   }
   ASSERT_GT(refused(), 0u);
   const size_t before = notes.Count();

   constexpr int kMemberStreams = 40;
   ASSERT_TRUE(member->Headers(3, post, false, 0, kMemberStreams));
   EXPECT_TRUE(notes.WaitFor(before + kMemberStreams)) << notes.Count() - before << " of the member's dispatched";
   EXPECT_TRUE(member->Frames("RST_STREAM").empty());
   EXPECT_TRUE(member->EventsStartingWith("closed").empty());
   // The stranger's next stream is refused still.
   ASSERT_TRUE(stranger->Headers(stream, post, false));
   EXPECT_TRUE(RefusedStream(*stranger, stream));
}

// Sends headers-only POST streams to /wait in batches, each taken in before
// the next, until the session refuses one; the next stream id.
uint32_t FloodUntilRefused(Peer& peer, Notes& notes, uint32_t stream = 1)
{
   constexpr int kBatch = 10;
   const Fields post = Http2Test::Request("POST", "/wait");
   auto refused = [&peer] { return peer.Frames("RST_STREAM").size(); };
   auto closed = [&peer] { return !peer.EventsStartingWith("closed").empty(); };
   const size_t before = notes.Count();
   size_t sent = 0;
   for (int batch = 0; batch < 200 && refused() == 0 && !closed(); ++batch) {
      if (!peer.Headers(stream, post, false, 0, kBatch)) {
         break;
      }
      stream += 2 * kBatch;
      sent += kBatch;
      for (int wait = 0; wait < 200 && notes.Count() - before + refused() < sent && !closed(); ++wait) {
         peer.Drain(Http2Test::Milliseconds(50));
      }
   }
   return stream;
}

// Callers without credentials share the byte budget in bounded parts: each
// holds at most its own bytes and a sixteenth of the budget (a refusal's
// reset, which cannot be refused, on top), and all of them at most the
// budget less the share each place keeps; so while strangers hold all they
// may, a login over a new HTTP/2 session and one over HTTP/1.1 are answered.
TEST_F(Http2PeerTest, CallersWithoutCredentialsHoldBoundedPartsAndANewSessionStillSignsIn)
{
   constexpr int64_t kBudget = 2 * 1024 * 1024;
   constexpr int64_t kResetSlack = Lattix::Http::ConnectionHold::FREE_BYTES / 2;
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/maxHeldBytes", std::to_string(kBudget));
   config.Set("lattix/http/minBodyRateGraceMs", "600000");
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   Ref<FunctionHandler> login(new FunctionHandler);
   login->onGet = [](Request*, Response* response) {
      response->MarkAuthenticated();
      HttpTest::AnswerText(response, "signed in");
   };
   login->onPost = [](Request* request, Response* response) {
      Ref<Response> held(response);
      HttpTest::ReadWholeBody(request, [held](const std::string& body, bool failed) {
         try {
            HttpTest::AnswerText(held.Get(), failed ? "failed" : "signed in with " + std::to_string(body.size()));
         } catch (const Lattix::Exception&) {
         }
      });
   };
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/wait", WaitingHandler(heldNotes));
   service->AddRequestHandler("/login", login);
   service->SetMaxConnections(32);
   service->Start();
   std::shared_ptr<Lattix::Http::ConnectionHold::Budget> budget = service->GetConnectionTable()->GetBudget();
   ASSERT_EQ(Lattix::Http::ConnectionHold::FREE_BYTES, budget->GetShare());

   std::vector<std::unique_ptr<Peer>> strangers;
   // Enough to spend the whole budget were nothing kept for new sessions.
   constexpr int kStrangers = 17;
   for (int index = 0; index < kStrangers; ++index) {
      SCOPED_TRACE(index);
      const int64_t before = budget->Used();
      strangers.push_back(OpenPeer());
      FloodUntilRefused(*strangers.back(), notes);
      std::vector<Http2Test::Event> resets = strangers.back()->Frames("RST_STREAM");
      EXPECT_FALSE(resets.empty());
      EXPECT_EQ("7", resets.empty() ? "" : resets[0].Value("code"));
      EXPECT_LE(budget->Used() - before, kBudget / 16 + kResetSlack);
      EXPECT_TRUE(strangers.back()->EventsStartingWith("closed").empty());
   }
   // Together they took what the shares leave, and no more.
   EXPECT_GE(budget->StrangersUsed(), budget->GetStrangersLimit() - kBudget / 16);
   EXPECT_LE(budget->StrangersUsed(), budget->GetStrangersLimit() + kStrangers * kResetSlack);

   std::unique_ptr<Peer> member = OpenPeer();
   ASSERT_TRUE(member->Headers(1, Http2Test::Request("GET", "/login"), true));
   EXPECT_EQ("signed in", BodyOnce(*member, 1));
   EXPECT_TRUE(member->Frames("RST_STREAM").empty());

   HttpTest::RawClient proxied;
   ASSERT_TRUE(Connect(proxied));
   const std::string body(4096, 'l');
   ASSERT_TRUE(proxied.Send(HttpTest::RequestHead("POST", "/login",
                                                  {"Host: 127.0.0.1", "Content-Length: 4096"}) +
                            body));
   EXPECT_EQ("signed in with 4096", proxied.ReadAnswer().body);
}

// Streams refused, by the bound of waiting streams here, leave nothing behind
// in the session: nghttp2 keeps no record of a closed stream, so thousands of
// them hold what one does.
TEST_F(Http2PeerTest, RefusedStreamsLeaveNothingBehind)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/http2/maxWaitingStreams", "1");
   config.Set("lattix/http/minBodyRateGraceMs", "600000");
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/wait", WaitingHandler(heldNotes));
   service->SetMaxConnections(8);
   service->Start();
   const Fields post = Http2Test::Request("POST", "/wait");
   std::unique_ptr<Peer> peer = OpenPeer();
   ASSERT_TRUE(peer->Headers(1, post, false));
   ASSERT_TRUE(notes.WaitFor(1));
   uint32_t stream = 3;
   int64_t firstRound = 0;
   for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(peer->Headers(stream, post, false, 0, 500));
      stream += 2 * 500;
      ASSERT_TRUE(RefusedStream(*peer, stream - 2));
      if (round == 0) {
         // Its buffers (header table, output) have grown to what the refusals need.
         firstRound = service->GetHeldBytesForTests();
      }
   }
   EXPECT_EQ(2000u, peer->Frames("RST_STREAM").size());
   EXPECT_EQ(1u, notes.Count());
   // The refusals' resets are written: 1,500 more leave no more behind.
   EXPECT_TRUE(HttpSessionTest::WaitUntil([&] { return service->GetHeldBytesForTests() <= firstRound + 4096; }))
      << service->GetHeldBytesForTests() << " against " << firstRound;
}

// A session whose streams only wait for their body serves no request: at the
// bound of connections it is closed for a newcomer, as an HTTP/1.1 connection
// whose head is incomplete is; a session with a request whole in hand is kept.
TEST_F(Http2PeerTest, SessionWhoseStreamsOnlyWaitForTheirBodyIsClosedForANewcomer)
{
   HttpTest::ScopedConfig config;
   // Long enough that no stream is reset while the case runs.
   config.Set("lattix/http/minBodyRateGraceMs", "600000");
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   HttpTest::LogWatch log;
   Ref<FunctionHandler> hold(new FunctionHandler);
   std::mutex heldLock;
   std::vector<Ref<Response>> held;
   hold->onGet = [&](Request*, Response* response) {
      std::lock_guard<std::mutex> guard(heldLock);
      held.emplace_back(response);
      notes.Add("held");
   };
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/wait", WaitingHandler(heldNotes));
   service->AddRequestHandler("/hold", hold);
   service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   service->SetMaxConnections(2);
   service->Start();

   // The first session holds a whole request the handler has not answered.
   std::unique_ptr<Peer> serving = OpenPeer();
   ASSERT_TRUE(serving->Headers(1, Http2Test::Request("GET", "/hold"), true));
   ASSERT_TRUE(notes.WaitFor(1));
   // The second only streams that wait for their body.
   std::unique_ptr<Peer> waiting = OpenPeer();
   ASSERT_TRUE(waiting->Headers(1, Http2Test::Request("POST", "/wait"), false, 0, 3));
   ASSERT_TRUE(notes.WaitFor(4));

   HttpTest::RawClient newcomer;
   ASSERT_TRUE(Connect(newcomer));
   ASSERT_TRUE(newcomer.Send(HttpTest::RequestHead("GET", "/x/new", {"Host: 127.0.0.1"})));
   HttpTest::Answer answer = newcomer.ReadAnswer();
   EXPECT_EQ("/x/new", answer.body) << answer.raw;
   EXPECT_TRUE(waiting->WaitForLine("closed"));
   EXPECT_TRUE(log.WaitForText("whose request is still arriving, for a new one"));
   EXPECT_TRUE(serving->Frames("GOAWAY").empty());
   std::vector<Ref<Response>> answered;
   {
      std::lock_guard<std::mutex> guard(heldLock);
      answered.swap(held);
   }
   for (const Ref<Response>& response : answered) {
      HttpTest::AnswerText(response.Get(), "released");
   }
   EXPECT_EQ("released", BodyOnce(*serving, 1));
   EXPECT_LE(service->GetConnectionCount(), 2u);
}

// GET /body/N answers N octets with their Content-Length, in writes of 16384,
// noting how the answer ended. The handler shares the notes: a writer still
// blocked when the case ends notes its end after the case is gone.
Ref<FunctionHandler> SizedBodyHandler(const std::shared_ptr<Notes>& notes)
{
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [notes](Request* request, Response* response) {
      std::string signedIn;
      if (request->GetHeader("x-signed-in", signedIn)) {
         response->MarkAuthenticated();
      }
      size_t size = std::stoul(request->GetUri().substr(std::string("/body/").size()));
      const std::string piece(16384, 'b');
      std::string note = "answered " + std::to_string(size);
      try {
         response->SetContentLength(static_cast<int64_t>(size));
         for (size_t sent = 0; sent < size; sent += piece.size()) {
            response->Write(piece.data(), static_cast<int32_t>(std::min(piece.size(), size - sent)));
         }
         response->Complete();
      } catch (const Lattix::Exception&) {
         note = "failed " + std::to_string(size);
      }
      notes->Add(note);
   };
   return handler;
}

// A peer whose initial window is 0 and that never opens it has the whole
// request in, but its response can never go: after the write time-out
// without progress the stream is reset with CANCEL, its blocked writer
// freed and the stream released; a body the peer makes room for, and a
// bodiless answer, go as before.
TEST_F(Http2PeerTest, ResponseThePeersWindowNeverLetsGoIsResetAfterTheWriteTimeout)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/writeTimeoutMs", "1000");
   auto notes = std::make_shared<Notes>();
   HttpTest::LogWatch log;
   auto captured = std::make_shared<Http2Test::Captured>();
   StartFilteredService(Http2Test::CapturingFilter(captured), {{"/body", SizedBodyHandler(notes)}});
   Peer peer(servicePort);
   ASSERT_TRUE(peer.Connected());
   ASSERT_TRUE(peer.Preface(true, {{4, 0}}));
   ASSERT_TRUE(captured->made.WaitFor());
   struct Case {
      const char* name;
      uint32_t stream;
      size_t size;
      // The peer opens the stream's window once the request is sent.
      bool opened;
      bool reset;
      const char* note;
   };
   const Case cases[] = {
      {"a small body", 1, 2048, false, true, "answered 2048"},
      {"a body past the stream's write buffer", 3, 1 << 20, false, true, "failed 1048576"},
      {"no body", 5, 0, false, false, "answered 0"},
      {"a body the peer makes room for", 7, 1 << 20, true, false, "answered 1048576"},
   };
   for (const Case& item : cases) {
      ASSERT_TRUE(peer.Headers(item.stream, Http2Test::Request("GET", "/body/" + std::to_string(item.size)), true))
         << item.name;
      if (item.opened) {
         ASSERT_TRUE(peer.Window(item.stream, 65535)) << item.name;
      }
   }
   ASSERT_TRUE(notes->WaitFor(static_cast<int>(std::size(cases))));
   std::vector<std::string> noted = notes->All();
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      std::string stream = std::to_string(item.stream);
      EXPECT_NE(noted.end(), std::find(noted.begin(), noted.end(), item.note));
      ASSERT_TRUE(peer.WaitForLine("headers-end " + stream + " "));
      EXPECT_EQ("200", FieldOf(peer.HeadersOf(item.stream), ":status"));
      if (item.reset) {
         ASSERT_TRUE(peer.WaitForLine("frame RST_STREAM stream=" + stream + " "));
         EXPECT_EQ("8", peer.Frames("RST_STREAM", item.stream)[0].Value("code"));
         EXPECT_TRUE(peer.Frames("DATA", item.stream).empty());
         continue;
      }
      std::string body;
      ASSERT_TRUE(peer.WaitForLine("body " + stream + " "));
      ASSERT_TRUE(peer.BodyOf(item.stream, body));
      EXPECT_EQ(item.size, body.size());
      EXPECT_TRUE(peer.Frames("RST_STREAM", item.stream).empty());
   }
   EXPECT_TRUE(log.WaitForText("its response could not be sent for "));
   // A stream is released as its reset is sent: none is left.
   std::shared_ptr<Lattix::Http::Http2Session> session = captured->Session(0);
   ASSERT_TRUE(session);
   EXPECT_EQ(0u, session->GetActiveStreamCountForTests());
   // The session goes on.
   ASSERT_TRUE(peer.Headers(9, Http2Test::Request("GET", "/body/0"), true));
   ASSERT_TRUE(peer.WaitForLine("body 9 0 "));
}

// Streams whose peer never opens their window hold a handler thread each
// only in one of the service's few waits for callers without credentials:
// the answer of any other is reset at once and its writer freed, while a
// signed-in answer still waits for its window and goes whole.
TEST_F(Http2PeerTest, AnswersToStrangersBeyondTheWaitsAreResetAtOnceWhileASignedInOneWaits)
{
   HttpTest::ScopedConfig config;
   // No time-out ends a wait within the test.
   config.Set("lattix/http/writeTimeoutMs", "600000");
   auto notes = std::make_shared<Notes>();
   StartService(Transport::TCP, {{"/body", SizedBodyHandler(notes)}});
   Peer peer(servicePort);
   ASSERT_TRUE(peer.Connected());
   ASSERT_TRUE(peer.Preface(true, {{4, 0}}));
   constexpr int kBeyond = 2;
   const uint32_t strangers = Lattix::Http::StrangerWriteWaits::DEFAULT_LIMIT + kBeyond;
   const std::string path = "/body/" + std::to_string(1 << 20);
   for (uint32_t index = 0; index < strangers; ++index) {
      ASSERT_TRUE(peer.Headers(1 + 2 * index, Http2Test::Request("GET", path), true));
   }
   ASSERT_TRUE(notes->WaitFor(kBeyond));
   EXPECT_EQ(std::vector<std::string>(kBeyond, "failed 1048576"), notes->All());
   ASSERT_TRUE(peer.WaitForLine("frame RST_STREAM "));
   EXPECT_EQ("8", peer.Frames("RST_STREAM")[0].Value("code"));

   const uint32_t signedIn = 1 + 2 * strangers;
   ASSERT_TRUE(peer.Headers(signedIn, Http2Test::Request("GET", path, {{"x-signed-in", "1"}}), true));
   ASSERT_TRUE(peer.Window(signedIn, 65535));
   ASSERT_TRUE(notes->WaitFor(kBeyond + 1));
   EXPECT_EQ("answered 1048576", notes->At(kBeyond));
   std::string body;
   ASSERT_TRUE(peer.WaitForLine("body " + std::to_string(signedIn) + " "));
   ASSERT_TRUE(peer.BodyOf(signedIn, body));
   EXPECT_EQ(size_t{1} << 20, body.size());
}

// GET holds the response until the test answers it, noting "held".
struct HoldingHandler {
   std::mutex lock;
   std::vector<Ref<Response>> held;
   Ref<FunctionHandler> handler{new FunctionHandler};

   explicit HoldingHandler(Notes& notes)
   {
      handler->onGet = [this, &notes](Request*, Response* response) {
         {
            std::lock_guard<std::mutex> guard(lock);
            held.emplace_back(response);
         }
         notes.Add("held");
      };
   }
   void Release()
   {
      std::vector<Ref<Response>> answered;
      {
         std::lock_guard<std::mutex> guard(lock);
         answered.swap(held);
      }
      for (const Ref<Response>& response : answered) {
         HttpTest::AnswerText(response.Get(), "released");
      }
   }
};

// A session whose whole requests wait only for answers the peer's window
// holds back has nothing of the server's under way: at the bound of
// connections a newcomer closes it, whether the window stays shut or opens a
// byte at a time, and the session whose handler still holds an answer stays.
TEST_F(Http2PeerTest, SessionWhoseAnswersWaitOnlyOnThePeerIsClosedForANewcomer)
{
   HttpTest::ScopedConfig config;
   // Long enough that no answer is reset while the case runs.
   config.Set("lattix/http/writeTimeoutMs", "600000");
   auto bodies = std::make_shared<Notes>();
   Notes notes;
   HoldingHandler hold(notes);
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/body", SizedBodyHandler(bodies));
   service->AddRequestHandler("/hold", hold.handler);
   service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   service->SetMaxConnections(2);
   service->Start();
   struct Case {
      const char* name;
      bool byteAtATime;
   };
   int held = 0;
   int answered = 0;
   for (const Case& item : {Case{"a window that stays shut", false}, Case{"a window opened a byte at a time", true}}) {
      SCOPED_TRACE(item.name);
      HttpTest::LogWatch log;
      std::unique_ptr<Peer> serving = OpenPeer();
      ASSERT_TRUE(serving->Headers(1, Http2Test::Request("GET", "/hold"), true));
      ASSERT_TRUE(notes.WaitFor(++held));
      Peer stalled(servicePort);
      ASSERT_TRUE(stalled.Connected());
      ASSERT_TRUE(stalled.Preface(true, {{4, 0}}));
      ASSERT_TRUE(stalled.Headers(1, Http2Test::Request("GET", "/body/2048"), true));
      ASSERT_TRUE(bodies->WaitFor(++answered));
      if (item.byteAtATime) {
         ASSERT_TRUE(stalled.Window(1, 1));
         ASSERT_TRUE(stalled.WaitForLine("frame DATA stream=1 "));
      }

      HttpTest::RawClient newcomer;
      ASSERT_TRUE(Connect(newcomer));
      ASSERT_TRUE(newcomer.Send(HttpTest::RequestHead("GET", "/x/new", {"Host: 127.0.0.1"})));
      HttpTest::Answer answer = newcomer.ReadAnswer();
      EXPECT_EQ("/x/new", answer.body) << answer.raw;
      EXPECT_TRUE(stalled.WaitForLine("closed"));
      EXPECT_TRUE(log.WaitForText("whose answers wait only on its peer, for a new one"));
      EXPECT_TRUE(serving->EventsStartingWith("closed").empty());
      hold.Release();
      EXPECT_EQ("released", BodyOnce(*serving, 1));
      EXPECT_LE(service->GetConnectionCount(), 2u);
   }
}

// At the bound a session is closed for a newcomer only when nothing of the
// server's is under way on it: one whose handler still holds its answer stays,
// however shut its peer's window, and so does a session whose caller signed
// in, whose answer the window holds back between two updates; the newcomer is
// refused instead.
TEST_F(Http2PeerTest, SessionWithAHandlersAnswerOrASignedInCallerIsNotClosedForANewcomer)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/writeTimeoutMs", "600000");
   config.Set("lattix/http/authenticatedWriteTimeoutMs", "600000");
   auto bodies = std::make_shared<Notes>();
   Notes notes;
   HoldingHandler hold(notes);
   Ref<FunctionHandler> login(new FunctionHandler);
   login->onGet = [](Request*, Response* response) {
      response->MarkAuthenticated();
      HttpTest::AnswerText(response, "signed in");
   };
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/body", SizedBodyHandler(bodies));
   service->AddRequestHandler("/hold", hold.handler);
   service->AddRequestHandler("/login", login);
   service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   service->SetMaxConnections(1);
   service->Start();
   struct Case {
      const char* name;
      // Brings the session to where a newcomer finds it; true when it did.
      std::function<bool(Peer&)> open;
   };
   const Case cases[] = {
      {"a handler holds the answer behind a shut window",
       [&](Peer& peer) {
          return peer.Preface(true, {{4, 0}}) && peer.Headers(1, Http2Test::Request("GET", "/hold"), true) &&
                 notes.WaitFor(1);
       }},
      {"a signed-in caller's answer waits for its next window update",
       [&](Peer& peer) {
          if (!peer.Preface() || !peer.Headers(1, Http2Test::Request("GET", "/login"), true) ||
              BodyOnce(peer, 1) != "signed in" || !peer.AutoWindow(false)) {
             return false;
          }
          // Larger than the stream's window: the rest waits for an update that does not come yet.
          return peer.Headers(3, Http2Test::Request("GET", "/body/100000"), true) &&
                 peer.WaitForLine("frame DATA stream=3 ") && bodies->WaitFor(1);
       }},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      HttpTest::LogWatch log;
      Peer peer(servicePort);
      ASSERT_TRUE(peer.Connected());
      ASSERT_TRUE(item.open(peer));
      HttpTest::RawClient newcomer;
      ASSERT_TRUE(Connect(newcomer));
      ASSERT_TRUE(newcomer.Send(HttpTest::RequestHead("GET", "/x/new", {"Host: 127.0.0.1"})));
      HttpTest::Answer answer = newcomer.ReadAnswer();
      EXPECT_EQ(0, answer.status) << answer.raw;
      EXPECT_TRUE(log.WaitForText("all 1 connections are serving requests"));
      EXPECT_TRUE(peer.EventsStartingWith("closed").empty());
      EXPECT_TRUE(peer.Frames("GOAWAY").empty());
      hold.Release();
      ASSERT_TRUE(peer.Close());
      EXPECT_TRUE(HttpSessionTest::WaitUntil([&] { return service->GetConnectionCount() == 0; }));
   }
}

// A caller with credentials on a new session is known as soon as its
// session is set on its first request, before any answer of the session has
// carried it: the session's further streams are taken past the part of the
// budget a caller without them may hold, where a stranger's are refused.
TEST_F(Http2PeerTest, CallerWithASignedInSessionOnANewSessionIsNotRefusedLikeAStranger)
{
   constexpr int64_t kBudget = 2 * 1024 * 1024;
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/maxHeldBytes", std::to_string(kBudget));
   config.Set("lattix/http/minBodyRateGraceMs", "600000");
   Ref<Lattix::Session> signedIn;
   Lattix::CreateSession("http2-peer-test-signed-in", -1, signedIn);
   signedIn->SetAuthData(new OvoTest::TestAuthData(nullptr, "member"));
   auto heldNotes = std::make_shared<Notes>();
   Notes& notes = *heldNotes;
   Notes memberNotes;
   HoldingHandler member(memberNotes);
   member.handler->onGet = [&](Request*, Response* response) {
      response->SetSession(signedIn);
      std::lock_guard<std::mutex> guard(member.lock);
      member.held.emplace_back(response);
      memberNotes.Add("held");
   };
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/wait", WaitingHandler(heldNotes));
   service->AddRequestHandler("/member", member.handler);
   service->SetMaxConnections(32);
   service->Start();
   // More streams than a stranger's part of the budget holds.
   constexpr int kStreams = 100;
   struct Case {
      const char* name;
      const char* first;
      bool refused;
   };
   const Case cases[] = {
      {"a stranger", "/wait", true},
      {"a caller whose first request came with its signed-in session", "/member", false},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      std::unique_ptr<Peer> peer = OpenPeer();
      const size_t before = notes.Count() + memberNotes.Count();
      ASSERT_TRUE(peer->Headers(1, Http2Test::Request(std::string(item.first) == "/member" ? "GET" : "POST", item.first),
                                std::string(item.first) == "/member"));
      ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return notes.Count() + memberNotes.Count() > before; }));
      uint32_t stream = 3;
      for (int batch = 0; batch < kStreams / 10 && peer->Frames("RST_STREAM").empty(); ++batch) {
         const size_t sent = notes.Count();
         ASSERT_TRUE(peer->Headers(stream, Http2Test::Request("POST", "/wait"), false, 0, 10));
         stream += 20;
         for (int wait = 0; wait < 200 && notes.Count() < sent + 10 && peer->Frames("RST_STREAM").empty(); ++wait) {
            peer->Drain(Http2Test::Milliseconds(50));
         }
      }
      EXPECT_EQ(item.refused, !peer->Frames("RST_STREAM").empty());
      EXPECT_TRUE(peer->EventsStartingWith("closed").empty());
      member.Release();
   }
   std::string key = signedIn->GetKey();
   signedIn = nullptr;
   Lattix::Service::GetApp()->GetSessionPool()->UnregisterSession(key);
}

// What a session answers its connection table: it is at work while a
// handler holds an answer, and serves only what its peer holds once every
// answer waits on a shut window, or has left slower than the least rate
// since it began to wait (here a session write that never completes).
TEST_F(Http2PeerTest, SessionTellsWhetherItServesOnlyWhatItsPeerHolds)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/writeTimeoutMs", "600000");
   config.Set("lattix/http/minBodyBytesPerSecond", "1000");
   config.Set("lattix/http/minBodyRateGraceMs", "300");
   auto bodies = std::make_shared<Notes>();
   Notes notes;
   HoldingHandler hold(notes);
   Ref<FunctionHandler> member(new FunctionHandler);
   member->onGet = [bodies](Request*, Response* response) {
      response->MarkAuthenticated();
      HttpTest::AnswerText(response, std::string(2048, 'm'));
      bodies->Add("member");
   };
   auto captured = std::make_shared<Http2Test::Captured>();
   StartFilteredService(Http2Test::CapturingFilter(captured),
                        {{"/body", SizedBodyHandler(bodies)}, {"/hold", hold.handler}, {"/member", member}});
   struct Case {
      const char* name;
      std::vector<std::pair<int, uint32_t>> settings;
      bool writesHeld;
      const char* path;
   };
   const Case cases[] = {
      {"an answer the handler holds", {}, false, "/hold"},
      {"an answer behind a shut window", {{4, 0}}, false, "/body/2048"},
      {"an answer behind a write that does not complete", {}, true, "/body/2048"},
      {"an authenticated answer behind a write that does not complete", {}, true, "/member"},
   };
   std::vector<std::unique_ptr<Peer>> peers;
   for (size_t index = 0; index < std::size(cases); ++index) {
      const Case& item = cases[index];
      SCOPED_TRACE(item.name);
      peers.emplace_back(new Peer(servicePort));
      Peer& peer = *peers.back();
      ASSERT_TRUE(peer.Connected());
      ASSERT_TRUE(peer.Preface(true, item.settings));
      ASSERT_TRUE(captured->made.WaitFor(static_cast<int>(index) + 1));
      if (item.writesHeld) {
         captured->Transport(index)->HoldWrites();
      }
      ASSERT_TRUE(peer.Headers(1, Http2Test::Request("GET", item.path), true));
   }
   ASSERT_TRUE(notes.WaitFor(1));
   ASSERT_TRUE(bodies->WaitFor(3));
   std::shared_ptr<Lattix::Http::Http2Session> working = captured->Session(0);
   std::shared_ptr<Lattix::Http::Http2Session> shut = captured->Session(1);
   std::shared_ptr<Lattix::Http::Http2Session> unsent = captured->Session(2);
   std::shared_ptr<Lattix::Http::Http2Session> signedIn = captured->Session(3);
   ASSERT_TRUE(working && shut && unsent && signedIn);
   EXPECT_TRUE(shut->ServesOnlyWhatItsPeerHolds());
   // However soon, an answer out of its handler is all that a session without
   // credentials serves; a handler's answer, or a caller who signed in, is more.
   EXPECT_TRUE(shut->ServesOnlyAnswersToAStranger());
   EXPECT_TRUE(unsent->ServesOnlyAnswersToAStranger());
   EXPECT_FALSE(working->ServesOnlyAnswersToAStranger());
   EXPECT_FALSE(signedIn->ServesOnlyAnswersToAStranger());
   // Past the grace, nothing of the answer has gone.
   EXPECT_TRUE(HttpSessionTest::WaitUntil([&] { return unsent->ServesOnlyWhatItsPeerHolds(); }));
   EXPECT_FALSE(working->ServesOnlyWhatItsPeerHolds());
   captured->Transport(2)->ReleaseWrites();
   captured->Transport(3)->ReleaseWrites();
   hold.Release();
   EXPECT_EQ("released", BodyOnce(*peers[0], 1));
}

// An authenticated answer that the peer's window holds back waits the
// authenticated write time-out, as it would over HTTP/1.1, while an
// unauthenticated one is reset after the plain one; the session's writes
// follow the same rule, the longer one once a request was authenticated.
TEST_F(Http2PeerTest, AuthenticatedAnswerWaitsTheAuthenticatedWriteTimeout)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/writeTimeoutMs", "300");
   config.Set("lattix/http/authenticatedWriteTimeoutMs", "600000");
   Ref<FunctionHandler> handler(new FunctionHandler);
   handler->onGet = [](Request* request, Response* response) {
      if (request->GetUri() == "/a/auth") {
         response->MarkAuthenticated();
      }
      HttpTest::AnswerText(response, std::string(2048, 'a'));
   };
   auto captured = std::make_shared<Http2Test::Captured>();
   StartFilteredService(Http2Test::CapturingFilter(captured), {{"/a", handler}});
   Peer peer(servicePort);
   ASSERT_TRUE(peer.Connected());
   ASSERT_TRUE(peer.Preface(true, {{4, 0}}));
   ASSERT_TRUE(peer.WaitForLine("frame SETTINGS "));
   Ref<Http2Test::TestTransport> transport = captured->Transport(0);
   ASSERT_FALSE(transport.IsNull());
   EXPECT_EQ(300000, transport->writeTimeoutUs.load());
   // The authenticated answer first: the check that finds the other late
   // has found this one due too.
   ASSERT_TRUE(peer.Headers(1, Http2Test::Request("GET", "/a/auth"), true));
   ASSERT_TRUE(peer.WaitForLine("headers-end 1 "));
   ASSERT_TRUE(peer.Headers(3, Http2Test::Request("GET", "/a/anon"), true));
   ASSERT_TRUE(peer.WaitForLine("frame RST_STREAM stream=3 "));
   EXPECT_EQ("8", peer.Frames("RST_STREAM", 3)[0].Value("code"));
   EXPECT_TRUE(peer.Frames("RST_STREAM", 1).empty());
   ASSERT_TRUE(peer.Window(1, 65535));
   ASSERT_TRUE(peer.WaitForLine("body 1 "));
   std::string body;
   ASSERT_TRUE(peer.BodyOf(1, body));
   EXPECT_EQ(std::string(2048, 'a'), body);
   EXPECT_EQ(600000000, transport->writeTimeoutUs.load());
}

// A session whose every stream ended so serves nothing: at the bound of
// connections a newcomer closes it, as it closes any other that answered its
// caller before and waits for a request.
TEST_F(Http2PeerTest, SessionWhoseResponsesCouldNotGoIsClosedForANewcomer)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/writeTimeoutMs", "300");
   auto notes = std::make_shared<Notes>();
   HttpTest::LogWatch log;
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/body", SizedBodyHandler(notes));
   service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   service->SetMaxConnections(1);
   service->Start();
   Peer stalled(servicePort);
   ASSERT_TRUE(stalled.Connected());
   ASSERT_TRUE(stalled.Preface(true, {{4, 0}}));
   ASSERT_TRUE(stalled.Headers(1, Http2Test::Request("GET", "/body/2048"), true, 0, 3));
   ASSERT_TRUE(notes->WaitFor(3));
   for (uint32_t stream : {1u, 3u, 5u}) {
      ASSERT_TRUE(stalled.WaitForLine("frame RST_STREAM stream=" + std::to_string(stream) + " ")) << stream;
   }

   HttpTest::RawClient newcomer;
   ASSERT_TRUE(Connect(newcomer));
   ASSERT_TRUE(newcomer.Send(HttpTest::RequestHead("GET", "/x/new", {"Host: 127.0.0.1"})));
   HttpTest::Answer answer = newcomer.ReadAnswer();
   EXPECT_EQ("/x/new", answer.body) << answer.raw;
   EXPECT_TRUE(stalled.WaitForLine("closed"));
   EXPECT_TRUE(log.WaitForText("which answered a caller without credentials before"));
   EXPECT_LE(service->GetConnectionCount(), 1u);
}

