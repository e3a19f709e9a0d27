#include "lattix/http/ConnectionTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/HttpSvc.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/App.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"
#include "tests/lattix/http/ClosingStream.h"
#include "tests/lattix/http/HttpSessionTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/main/SessionTestObjects.h"

// A service bounded in connections makes room for a newcomer by closing a
// connection that costs the least (one that waits only on its peer, then one
// that serves no request, then one whose request is still arriving), lets a
// connection whose caller has gone give up its place, refuses the newcomer
// only when every one is signed in or serving, and ends a request head that
// does not arrive whole in time and a body that falls behind the least rate.

namespace {

using HttpTest::Answer;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;

const char kHalfHead[] = "GET /x/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Sends a byte every 50 ms on its own thread, far more often than the
// bounds' 300 ms, until it is stopped or a send fails: a caller that only
// ever idles for less than a read or idle time-out.
class Trickle {
public:
   explicit Trickle(RawClient& client)
      : thread_([this, &client] {
           while (!stop_.load() && client.Send("a")) {
              ++sent_;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
           }
        })
   {
   }
   ~Trickle() { Stop(); }
   // The bytes sent, once stopped.
   int Stop()
   {
      stop_.store(true);
      if (thread_.joinable()) {
         thread_.join();
      }
      return sent_.load();
   }

private:
   std::atomic<bool> stop_{false};
   std::atomic<int> sent_{0};
   std::thread thread_;
};

class ConnectionTableTest : public HttpTest::HttpServiceSuite {
protected:
   // A started service of at most limit connections: "/x" echoes, "/hold"
   // answers once Release is called.
   Ref<Lattix::Http::HttpSvc> StartBounded(size_t limit)
   {
      Ref<HttpTest::FunctionHandler> hold(new HttpTest::FunctionHandler);
      hold->onGet = [this](Lattix::Http::Request*, Lattix::Http::Response* response) {
         std::lock_guard<std::mutex> guard(lock_);
         held_.emplace_back(response);
         heldChanged_.notify_all();
      };
      Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
      service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
      service->AddRequestHandler("/hold", hold);
      service->SetMaxConnections(limit);
      service->Start();
      return service;
   }

   void Release()
   {
      std::vector<Ref<Lattix::Http::Response>> held;
      {
         std::lock_guard<std::mutex> guard(lock_);
         held.swap(held_);
      }
      for (const Ref<Lattix::Http::Response>& response : held) {
         HttpTest::AnswerText(response.Get(), "released");
      }
   }

   void TearDown() override
   {
      Release();
      HttpServiceSuite::TearDown();
   }

   // The deadline's line, then the close; a trickle still sending meanwhile
   // shows that no idle time-out did it.
   static void ExpectClosedAt(const std::string& line, HttpTest::LogWatch& log, RawClient& client, Trickle* trickle)
   {
      ASSERT_TRUE(log.WaitForText(line)) << log.Text();
      if (trickle != nullptr) {
         EXPECT_GT(trickle->Stop(), 0);
      }
      Answer answer = client.ReadAnswer();
      EXPECT_EQ(0, answer.status) << answer.raw;
      EXPECT_TRUE(client.IsClosed());
   }

   bool WaitForHeld(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return heldChanged_.wait_for(guard, std::chrono::seconds(15), [&] { return held_.size() >= count; });
   }

private:
   std::mutex lock_;
   std::condition_variable heldChanged_;
   std::vector<Ref<Lattix::Http::Response>> held_;
};

TEST_F(ConnectionTableTest, NewcomerAtTheBoundClosesTheOldestConnectionWhoseRequestIsStillArriving)
{
   struct Case {
      const char* name;
      int held;      // connections whose request is being served, opened first
      int halfSent;  // connections whose head is incomplete, opened next
      bool admitted;
      int closedHalfSent;  // the index of the one closed for the newcomer
      bool bodyPending = false;  // the half-sent ones have their head whole, their body not
   };
   const Case cases[] = {
      {"half-sent heads only: the oldest goes", 0, 3, true, 0},
      {"a served request is kept, the oldest half-sent head goes", 1, 2, true, 0},
      {"every connection serving: the newcomer is refused", 3, 0, false, -1},
      {"requests whose body stops: the oldest goes", 0, 3, true, 0, true},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      HttpTest::LogWatch log;
      Ref<Lattix::Http::HttpSvc> service = StartBounded(3);
      size_t open = 0;
      std::vector<std::unique_ptr<RawClient>> held;
      for (int i = 0; i < item.held; ++i) {
         held.emplace_back(new RawClient);
         ASSERT_TRUE(Connect(*held.back()));
         ASSERT_TRUE(log.WaitForText("Admitted connection; " + std::to_string(++open) + " open"));
         ASSERT_TRUE(held.back()->Send(RequestHead("GET", "/hold")));
      }
      ASSERT_TRUE(WaitForHeld(held.size()));
      std::vector<std::unique_ptr<RawClient>> halfSent;
      for (int i = 0; i < item.halfSent; ++i) {
         halfSent.emplace_back(new RawClient);
         ASSERT_TRUE(Connect(*halfSent.back()));
         ASSERT_TRUE(log.WaitForText("Admitted connection; " + std::to_string(++open) + " open"));
         if (!item.bodyPending) {
            ASSERT_TRUE(halfSent.back()->Send(kHalfHead));
            // Its bytes are in: it is arriving, as the older ones are.
            ASSERT_TRUE(HttpSessionTest::WaitUntil([&] {
               return service->GetConnectionTable()->CountIn(Lattix::Http::CONNECTION_ARRIVING) ==
                      static_cast<size_t>(i) + 1;
            }));
            continue;
         }
         ASSERT_TRUE(halfSent.back()->Send(
            RequestHead("POST", "/x/body", {"Host: 127.0.0.1", "Content-Length: 100"}) + "0123456789"));
         // Dispatched: its handler reads the body.
         ASSERT_TRUE(log.WaitForCount("finished reading header from", static_cast<size_t>(i) + 1));
      }
      RawClient newcomer;
      ASSERT_TRUE(Connect(newcomer));
      newcomer.Send(RequestHead("GET", "/x/new"));
      Answer answer = newcomer.ReadAnswer();
      if (item.admitted) {
         EXPECT_EQ("/x/new", answer.body) << answer.raw;
         Answer gone = halfSent[item.closedHalfSent]->ReadAnswer();
         EXPECT_EQ(0, gone.status) << gone.raw;
         EXPECT_TRUE(halfSent[item.closedHalfSent]->IsClosed());
         EXPECT_TRUE(log.WaitForText("whose request is still arriving, for a new one"));
      } else {
         EXPECT_EQ(0, answer.status) << answer.raw;
         EXPECT_TRUE(newcomer.IsClosed());
         EXPECT_TRUE(log.WaitForText("all 3 connections are serving requests"));
      }
      EXPECT_LE(service->GetConnectionCount(), 3u);
      Release();
      for (const auto& client : held) {
         EXPECT_EQ("released", client->ReadAnswer().body);
      }
      service->Stop();
   }
}

// A connection whose caller has gone (closed, or shut its end) while its
// request waits in a handler gives up its place at the bound: the newcomer is
// admitted, the gone one is not closed for it, and the handler's answer still
// goes to a caller that only shut its end. One whose caller is still there
// keeps its place.
TEST_F(ConnectionTableTest, CallerGoneWhileItsRequestIsWithAHandlerGivesUpItsPlace)
{
   struct Case {
      const char* name;
      bool shutOnly;  // else it closes
      bool admitted;
   };
   const Case cases[] = {
      {"a caller that closed", false, true},
      {"a caller that shut its end and waits for the answer", true, true},
      {"a caller still there", false, false},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      HttpTest::LogWatch log;
      Ref<Lattix::Http::HttpSvc> service = StartBounded(1);
      RawClient waiting;
      ASSERT_TRUE(Connect(waiting));
      ASSERT_TRUE(waiting.Send(RequestHead("GET", "/hold")));
      ASSERT_TRUE(WaitForHeld(1));
      if (item.admitted) {
         if (item.shutOnly) {
            waiting.ShutdownWrite();
         } else {
            waiting.Close();
         }
      }
      RawClient newcomer;
      ASSERT_TRUE(Connect(newcomer));
      ASSERT_TRUE(newcomer.Send(RequestHead("GET", "/x/new")));
      Answer answer = newcomer.ReadAnswer();
      if (item.admitted) {
         EXPECT_EQ("/x/new", answer.body) << answer.raw;
         EXPECT_TRUE(log.WaitForText("whose caller has gone, gives up its place for a new one"));
      } else {
         EXPECT_EQ(0, answer.status) << answer.raw;
         EXPECT_TRUE(log.WaitForText("all 1 connections are serving requests"));
      }
      Release();
      if (item.shutOnly || !item.admitted) {
         EXPECT_EQ("released", waiting.ReadAnswer().body);
      }
      service->Stop();
   }
}

// A stranger fills the bound with connections that never send, opening new
// ones as fast as it can, each closing another at the bound: a caller whose
// request is still arriving the while (its head in, its body not yet) is
// answered every time, for the flood's own connections go first.
TEST_F(ConnectionTableTest, ConnectionFloodDoesNotCloseACallerWhoseRequestIsArriving)
{
   constexpr size_t kLimit = 16;
   Ref<Lattix::Http::HttpSvc> service =
      CreateService(Transport::TCP, &Lattix::Http::CreateHttpSvc, Lattix::Http::GetDefaultSecurityHeaders(),
                    Lattix::Service::LOG_WARNING);
   service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   service->SetMaxConnections(kLimit);
   service->Start();
   std::shared_ptr<Lattix::Http::ConnectionTable> table = service->GetConnectionTable();
   std::atomic<bool> stop{false};
   const uint16_t port = servicePort;
   // Each connection is taken in before the next comes: as fast as the
   // service accepts, never so fast that the listen queue overflows.
   std::thread flood([&] {
      std::vector<std::unique_ptr<RawClient>> ring;
      while (!stop.load()) {
         uint64_t admitted = table->CountAdmitted();
         std::unique_ptr<RawClient> client(new RawClient);
         if (!client->ConnectTcp(port) ||
             !HttpSessionTest::WaitUntil([&] { return stop.load() || table->CountAdmitted() > admitted; })) {
            break;
         }
         ring.push_back(std::move(client));
         if (ring.size() > kLimit) {
            ring.erase(ring.begin());
         }
      }
   });
   int64_t slowestMs = 0;
   for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      auto start = std::chrono::steady_clock::now();
      RawClient caller;
      ASSERT_TRUE(Connect(caller));
      ASSERT_TRUE(caller.Send(RequestHead("POST", "/x/login", {"Host: 127.0.0.1", "Content-Length: 10"})));
      ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return table->CountIn(Lattix::Http::CONNECTION_ARRIVING) == 1; }));
      // Newcomers at the bound, each closing one, while the body is still to come.
      const uint64_t before = table->CountAdmitted();
      ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return table->CountAdmitted() >= before + 2 * kLimit; }));
      ASSERT_TRUE(caller.Send("0123456789"));
      Answer answer = caller.ReadAnswer();
      EXPECT_EQ("0123456789", answer.body) << answer.raw;
      slowestMs = std::max<int64_t>(
         slowestMs,
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
   }
   stop.store(true);
   flood.join();
   std::cout << "[ caller   ] the slowest answer under the flood took " << slowestMs << " ms" << std::endl;
   EXPECT_LE(service->GetConnectionCount(), kLimit);
}

// Within the grace a newcomer closes a stranger's connection that was
// answered already before an older one that has sent nothing yet: callers who
// come back with request after request do not close a new caller's connection
// on its way to its first answer.
TEST_F(ConnectionTableTest, ConnectionThatWasAnsweredGoesBeforeANewCallersOne)
{
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   service->SetMaxConnections(2);
   service->Start();
   std::shared_ptr<Lattix::Http::ConnectionTable> table = service->GetConnectionTable();
   RawClient fresh;
   ASSERT_TRUE(Connect(fresh));
   ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return table->Count() == 1; }));
   RawClient answered;
   ASSERT_TRUE(Connect(answered));
   ASSERT_TRUE(answered.Send(RequestHead("GET", "/x/again", {"Host: 127.0.0.1"})));
   EXPECT_EQ("/x/again", answered.ReadAnswer().body);
   ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return table->CountIn(Lattix::Http::CONNECTION_IDLE) == 2; }));

   RawClient newcomer;
   ASSERT_TRUE(Connect(newcomer));
   ASSERT_TRUE(newcomer.Send(RequestHead("GET", "/x/new", {"Host: 127.0.0.1"})));
   EXPECT_EQ("/x/new", newcomer.ReadAnswer().body);
   // The answered one was closed; the one that has sent nothing yet is still served.
   EXPECT_EQ(0, answered.ReadAnswer().status);
   ASSERT_TRUE(fresh.Send(RequestHead("GET", "/x/late", {"Host: 127.0.0.1"})));
   EXPECT_EQ("/x/late", fresh.ReadAnswer().body);
}

// Of the young connections whose caller has sent nothing the service read, a
// newcomer closes one whose caller sent nothing at all, not an older one
// whose caller's request is in and about to be read.
TEST_F(ConnectionTableTest, YoungConnectionWhoseRequestIsInButUnreadOutlastsOneThatNeverSent)
{
   Ref<Lattix::System::ServerSocket> listener = MakeListener(Transport::TCP);
   auto table = std::make_shared<Lattix::Http::ConnectionTable>(2, Lattix::Service::GetDefaultLogger());
   RawClient sending;
   ASSERT_TRUE(sending.ConnectTcp(servicePort));
   ASSERT_TRUE(sending.Send(RequestHead("GET", "/x", {"Host: 127.0.0.1"})));
   Ref<Lattix::System::Stream> sent;
   listener->Accept(sent);
   ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return Lattix::Http::HasCallerSent(sent.Get()); }));
   RawClient silent;
   ASSERT_TRUE(silent.ConnectTcp(servicePort));
   Ref<Lattix::System::Stream> neverSent;
   listener->Accept(neverSent);
   EXPECT_FALSE(Lattix::Http::HasCallerSent(neverSent.Get()));
   Ref<Lattix::System::Stream> first = table->Admit(sent);
   Ref<Lattix::System::Stream> second = table->Admit(neverSent);
   ASSERT_FALSE(first.IsNull());
   ASSERT_FALSE(second.IsNull());

   RawClient newcomer;
   ASSERT_TRUE(newcomer.ConnectTcp(servicePort));
   Ref<Lattix::System::Stream> accepted;
   listener->Accept(accepted);
   Ref<Lattix::System::Stream> third = table->Admit(accepted);
   EXPECT_FALSE(third.IsNull());
   EXPECT_TRUE(Lattix::Http::HasCallerGone(neverSent.Get()));
   EXPECT_FALSE(Lattix::Http::HasCallerGone(sent.Get()));
   EXPECT_EQ(2u, table->Count());
}

// A connection that carried a request of a signed-in session is never closed
// for a newcomer, however long it idles between requests; a stranger's idle
// connection is.
TEST_F(ConnectionTableTest, ConnectionOfASignedInCallerIsNeverClosedForANewcomer)
{
   Ref<Lattix::Session> signedIn;
   Lattix::CreateSession("connection-table-test-signed-in", -1, signedIn);
   signedIn->SetAuthData(new OvoTest::TestAuthData(nullptr, "member"));
   Ref<HttpTest::FunctionHandler> member(new HttpTest::FunctionHandler);
   member->onGet = [&signedIn](Lattix::Http::Request*, Lattix::Http::Response* response) {
      response->SetSession(signedIn);
      HttpTest::AnswerText(response, "member");
   };
   struct Case {
      const char* path;
      const char* answer;
      bool kept;
   };
   for (const Case& item : {Case{"/member", "member", true}, Case{"/x/stranger", "/x/stranger", false}}) {
      SCOPED_TRACE(item.path);
      HttpTest::LogWatch log;
      Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
      service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
      service->AddRequestHandler("/member", member);
      service->SetMaxConnections(1);
      service->Start();
      RawClient first;
      ASSERT_TRUE(Connect(first));
      ASSERT_TRUE(first.Send(RequestHead("GET", item.path)));
      EXPECT_EQ(item.answer, first.ReadAnswer().body);
      // Idle between requests now.
      ASSERT_TRUE(HttpSessionTest::WaitUntil(
         [&] { return service->GetConnectionTable()->CountIn(Lattix::Http::CONNECTION_IDLE) == 1; }));
      RawClient newcomer;
      ASSERT_TRUE(Connect(newcomer));
      ASSERT_TRUE(newcomer.Send(RequestHead("GET", "/x/new")));
      Answer answer = newcomer.ReadAnswer();
      EXPECT_EQ(item.kept ? "" : "/x/new", answer.body) << answer.raw;
      EXPECT_EQ(item.kept, !first.WaitForClose(nullptr, HttpTest::Milliseconds(item.kept ? 200 : 15000)));
      service->Stop();
   }
   std::string key = signedIn->GetKey();
   signedIn = nullptr;
   Lattix::Service::GetApp()->GetSessionPool()->UnregisterSession(key);
}

// Two services that share one table hold no more connections between them
// than its bound: a newcomer on one closes the oldest idle connection of the
// other.
TEST_F(ConnectionTableTest, ServicesSharingATableHoldItsBoundBetweenThem)
{
   HttpTest::LogWatch log;
   Ref<Lattix::Http::HttpSvc> bounded = StartBounded(3);
   uint16_t boundedPort = servicePort;
   Ref<Lattix::Http::HttpSvc> sharing = CreateService(Transport::TCP);
   sharing->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
   sharing->ShareConnectionTable(bounded->GetConnectionTable());
   sharing->Start();
   uint16_t sharingPort = servicePort;
   std::vector<std::unique_ptr<RawClient>> idle;
   for (size_t i = 1; i <= 3; ++i) {
      idle.emplace_back(new RawClient);
      ASSERT_TRUE(idle.back()->ConnectTcp(sharingPort));
      ASSERT_TRUE(log.WaitForText("Admitted connection; " + std::to_string(i) + " open"));
   }
   RawClient newcomer;
   ASSERT_TRUE(newcomer.ConnectTcp(boundedPort));
   ASSERT_TRUE(newcomer.Send(RequestHead("GET", "/x/new")));
   EXPECT_EQ("/x/new", newcomer.ReadAnswer().body);
   EXPECT_TRUE(idle.front()->WaitForClose());
   EXPECT_EQ(3u, bounded->GetConnectionCount());
   EXPECT_EQ(3u, sharing->GetConnectionCount());
   sharing->Stop();
   bounded->Stop();
}

// The read time-out re-arms with every read, so a head sent a byte at a time
// would last as long as its sender likes; its own deadline, from its first
// bytes, ends it whether it stops or trickles on.
TEST_F(ConnectionTableTest, RequestHeadThatDoesNotArriveWholeInTimeIsClosed)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/requestHeadTimeoutMs", "300");
   for (bool trickles : {false, true}) {
      SCOPED_TRACE(trickles ? "trickling head" : "half a head, then silence");
      HttpTest::LogWatch log;
      Ref<Lattix::Http::HttpSvc> service = StartBounded(8);
      RawClient slow;
      ASSERT_TRUE(Connect(slow));
      ASSERT_TRUE(slow.Send(std::string(kHalfHead) + "X-Pad: "));
      std::unique_ptr<Trickle> trickle(trickles ? new Trickle(slow) : nullptr);
      ExpectClosedAt("Request head not complete within 300 ms; closing ", log, slow, trickle.get());
      // A whole head goes on to its answer, and the connection to its next request.
      RawClient whole;
      ASSERT_TRUE(Connect(whole));
      ASSERT_TRUE(whole.Send(RequestHead("GET", "/x/first")));
      EXPECT_EQ("/x/first", whole.ReadAnswer().body);
      ASSERT_TRUE(whole.Send(RequestHead("GET", "/x/second")));
      EXPECT_EQ("/x/second", whole.ReadAnswer().body);
      service->Stop();
   }
}

// The read time-out re-arms with every read too, so a body that stops, or
// comes a byte now and then, would hold its connection; once the grace is over
// the body must keep the least rate. A body that comes in time is answered.
TEST_F(ConnectionTableTest, RequestBodySlowerThanTheLeastRateIsClosed)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/minBodyBytesPerSecond", "1000");
   config.Set("lattix/http/minBodyRateGraceMs", "300");
   struct Case {
      const char* name;
      std::vector<std::string> fields;
      std::vector<std::string> pieces;  // sent one after the other
      bool closed;
      bool trickles = false;  // then a byte every 50 ms
   };
   const Case cases[] = {
      {"a declared body that stops", {"Content-Length: 100000"}, {"0123456789"}, true},
      {"a chunked body that stops in its chunk", {"Transfer-Encoding: chunked"}, {"400\r\n", "abc"}, true},
      {"a chunked body that stops between chunks", {"Transfer-Encoding: chunked"}, {"3\r\nabc\r\n"}, true},
      {"a declared body whole", {"Content-Length: 10"}, {"01234", "56789"}, false},
      {"a chunked body whole", {"Transfer-Encoding: chunked"}, {"3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"}, false},
      // A byte every 50 ms: never idle for the grace, yet far below the rate.
      {"a declared body that trickles", {"Content-Length: 100000"}, {"0123456789"}, true, true},
      {"a chunked body that trickles in its chunk", {"Transfer-Encoding: chunked"}, {"100000\r\n"}, true, true},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      HttpTest::LogWatch log;
      Ref<Lattix::Http::HttpSvc> service = StartBounded(8);
      RawClient client;
      ASSERT_TRUE(Connect(client));
      std::vector<std::string> fields = item.fields;
      fields.push_back("Host: 127.0.0.1");
      ASSERT_TRUE(client.Send(RequestHead("POST", "/x/body", fields)));
      for (const std::string& piece : item.pieces) {
         ASSERT_TRUE(client.Send(piece));
      }
      std::unique_ptr<Trickle> trickle(item.trickles ? new Trickle(client) : nullptr);
      if (item.closed) {
         ExpectClosedAt("Request body slower than 1000 bytes a second", log, client, trickle.get());
      } else {
         Answer answer = client.ReadAnswer();
         EXPECT_EQ(200, answer.status) << answer.raw;
         // The watch ended with its response: the connection serves the next request.
         ASSERT_TRUE(client.Send(RequestHead("GET", "/x/next")));
         EXPECT_EQ("/x/next", client.ReadAnswer().body);
         EXPECT_TRUE(log.LinesWith("Request body slower than").empty());
      }
      service->Stop();
   }
}

// The rate counts the time a read of the body waits on the client, from the
// bytes that came with the head on: a body sent whole, with its head or after
// it, is answered however late its handler starts to read it.
TEST_F(ConnectionTableTest, RequestBodySentWholeIsReadWhenItsHandlerStartsAfterTheGrace)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/minBodyBytesPerSecond", "1000");
   config.Set("lattix/http/minBodyRateGraceMs", "300");
   struct Held {
      Ref<Lattix::Http::Request> request;
      Ref<Lattix::Http::Response> response;
   };
   std::mutex lock;
   std::condition_variable arrived;
   std::vector<Held> held;
   Ref<HttpTest::FunctionHandler> late(new HttpTest::FunctionHandler);
   late->onPost = [&](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      std::lock_guard<std::mutex> guard(lock);
      held.push_back({Ref<Lattix::Http::Request>(request), Ref<Lattix::Http::Response>(response)});
      arrived.notify_all();
   };
   Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
   service->AddRequestHandler("/late", late);
   service->SetMaxConnections(8);
   service->Start();
   const std::string body(2000, 'b');
   for (bool withTheHead : {true, false}) {
      SCOPED_TRACE(withTheHead ? "body with the head" : "body after the head");
      HttpTest::LogWatch log;
      RawClient client;
      ASSERT_TRUE(Connect(client));
      std::string head =
         RequestHead("POST", "/late", {"Host: 127.0.0.1", "Content-Length: " + std::to_string(body.size())});
      ASSERT_TRUE(client.Send(withTheHead ? head + body : head));
      Held taken;
      {
         std::unique_lock<std::mutex> guard(lock);
         ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(15), [&] { return !held.empty(); }));
         taken = held.back();
         held.clear();
      }
      if (!withTheHead) {
         ASSERT_TRUE(client.Send(body));
      }
      // Well past the grace before the handler asks for a byte.
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      HttpTest::ReadWholeBody(taken.request.Get(), [taken](const std::string& read, bool failed) {
         try {
            if (failed) {
               taken.response->SendStatus(Lattix::Http::GetHttpStatus(500), read);
            } else {
               HttpTest::AnswerText(taken.response.Get(), std::to_string(read.size()));
            }
         } catch (const Lattix::Exception&) {
         }
      });
      Answer answer = client.ReadAnswer();
      EXPECT_EQ(200, answer.status) << answer.raw << log.Text();
      EXPECT_EQ(std::to_string(body.size()), answer.body);
      EXPECT_TRUE(log.LinesWith("Request body slower than").empty()) << log.Text();
   }
   service->Stop();
}

} // namespace

namespace {

using HttpTest::ClosingStream;

// What a session would answer its table.
class FixedProbe : public Lattix::Http::ServingProbe {
public:
   FixedProbe(bool peerHolds, bool strangerOnly) : peerHolds_(peerHolds), strangerOnly_(strangerOnly) {}
   bool ServesOnlyWhatItsPeerHolds() override { return peerHolds_; }
   bool ServesOnlyAnswersToAStranger() override { return strangerOnly_; }

private:
   const bool peerHolds_;
   const bool strangerOnly_;
};

} // namespace

// At the bound a newcomer's place comes from, in this order: a serving
// connection whose answers wait only on its peer, else whose answers to a
// caller without credentials are on their way; one whose request waits for
// a thread of the callers without credentials, however young; a connection
// without credentials and no request under way, accepted more than the grace ago;
// the oldest one whose request is still arriving; of those within the grace,
// the oldest that answered a request before; the oldest serving one that
// answered its caller before, whatever its age; of those within the grace,
// the oldest without a request under way, then the oldest arriving. A
// connection that carried an
// authenticated request is never closed, nor one whose handler holds the
// answer to its first request: when every place is one of these, the
// newcomer is refused.
TEST_F(ConnectionTableTest, NewcomerAtTheBoundTakesThePlaceThatCostsTheLeastAndNeverASignedInOne)
{
   using Lattix::Http::ConnectionState;
   using Lattix::Http::CONNECTION_ARRIVING;
   using Lattix::Http::CONNECTION_IDLE;
   using Lattix::Http::CONNECTION_QUEUED;
   using Lattix::Http::CONNECTION_SERVING;
   constexpr int64_t kGrace = Lattix::Http::ConnectionTable::IDLE_GRACE_US;
   enum Probe { NONE, PEER_HELD, STRANGERS_ANSWERS, WORKING };
   struct Open {
      ConnectionState state;
      Probe probe;
      bool signedIn;
      int64_t ageUs;  // how long before the newcomer it was accepted
      bool answered = false;  // it answered a request before
   };
   struct Case {
      const char* name;
      std::vector<Open> open;  // oldest first
      int closed;              // the index closed for the newcomer; -1: refused
      const char* line;
   };
   const Open oldIdle{CONNECTION_IDLE, NONE, false, 5 * kGrace};
   const Open youngIdle{CONNECTION_IDLE, NONE, false, kGrace / 2};
   const Open arriving{CONNECTION_ARRIVING, NONE, false, 4 * kGrace};
   const Open youngArriving{CONNECTION_ARRIVING, NONE, false, kGrace / 2};
   const Open working{CONNECTION_SERVING, WORKING, false, 3 * kGrace};
   const Open peerHeld{CONNECTION_SERVING, PEER_HELD, false, kGrace / 4};
   const Open strangers{CONNECTION_SERVING, STRANGERS_ANSWERS, false, kGrace / 4};
   const Open answering{CONNECTION_SERVING, NONE, false, 3 * kGrace};
   const Open youngQueued{CONNECTION_QUEUED, NONE, false, kGrace / 4};
   const Open youngAnswered{CONNECTION_IDLE, NONE, false, kGrace / 4, true};
   const Open answeringAgain{CONNECTION_SERVING, NONE, false, kGrace / 4, true};
   const Open youngAnsweredArriving{CONNECTION_ARRIVING, NONE, false, kGrace / 4, true};
   const Open servingAgain{CONNECTION_SERVING, NONE, false, 3 * kGrace, true};
   auto signedIn = [](Open open) {
      open.signedIn = true;
      return open;
   };
   const Case cases[] = {
      {"a peer-held one goes before an older idle one", {oldIdle, strangers, peerHeld}, 2,
       "whose answers wait only on its peer"},
      {"strangers' answers go before an older idle one", {oldIdle, working, strangers}, 2,
       "whose answers to a caller without credentials are on their way"},
      {"strangers' answers go before a waiting request", {youngQueued, strangers, working}, 1,
       "whose answers to a caller without credentials are on their way"},
      {"a young waiting request goes before an older idle one", {oldIdle, youngQueued, youngQueued}, 1,
       "whose request waits for a thread"},
      {"a waiting request goes before a young idle one", {working, youngIdle, youngQueued}, 2,
       "whose request waits for a thread"},
      {"a young one that answered before goes before an idle one within its grace", {youngAnsweredArriving, working, youngIdle}, 0,
       "which answered a caller without credentials before"},
      {"a young one that answered before goes before an older young arriving one", {youngArriving, youngAnswered, working}, 1,
       "which answered a caller without credentials before"},
      {"an idle one past its grace goes before a young one that answered", {youngAnswered, oldIdle, working}, 1,
       "which has no request under way, for a new one"},
      {"an idle one past its grace goes before an older arriving one", {arriving, working, oldIdle}, 2,
       "which has no request under way, for a new one"},
      {"the oldest arriving one goes before an idle one within its grace", {youngIdle, arriving, arriving}, 1,
       "whose request is still arriving"},
      {"an idle one within its grace goes when nothing else may", {working, answering, youngIdle}, 2,
       "which has no request under way yet"},
      {"a young one whose request is arriving outlasts a younger idle one", {youngArriving, working, youngIdle}, 2,
       "which has no request under way yet"},
      {"a young one whose request is arriving goes last", {working, youngArriving, answering}, 1,
       "whose request is still arriving"},
      {"signed-in ones are never closed, whatever they serve",
       {signedIn(oldIdle), signedIn(peerHeld), signedIn(arriving)}, -1, "all 3 connections are serving requests"},
      {"a signed-in caller's request is never closed, even while it would wait", {signedIn(youngQueued), working, answering},
       -1, "all 3 connections are serving requests"},
      {"when every place serves, one that answered its caller before goes", {working, answeringAgain, answering}, 1,
       "which serves a caller without credentials it answered before"},
      {"one serving a caller it answered before goes before new callers' places", {servingAgain, youngArriving, youngIdle},
       0, "which serves a caller without credentials it answered before"},
      {"a young one that answered before and is idle goes before one serving again", {servingAgain, youngAnswered, working},
       1, "which answered a caller without credentials before"},
      {"an arriving one past its grace goes before one serving again", {arriving, servingAgain, working}, 0,
       "whose request is still arriving"},
      {"a signed-in caller's that answered before stays", {signedIn(answeringAgain), working, answering}, -1,
       "all 3 connections are serving requests"},
      {"handlers' answers keep every place", {working, answering, working}, -1,
       "all 3 connections are serving requests"},
   };
   const int64_t now = 100 * kGrace;
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      HttpTest::LogWatch log;
      auto table = std::make_shared<Lattix::Http::ConnectionTable>(3, Lattix::Service::GetDefaultLogger());
      std::vector<Ref<ClosingStream>> raw;
      std::vector<Ref<Lattix::System::Stream>> counted;
      std::vector<std::shared_ptr<FixedProbe>> probes;
      for (const Open& open : item.open) {
         raw.emplace_back(new ClosingStream);
         counted.push_back(table->Admit(Ref<Lattix::System::Stream>(raw.back().Get()), now - open.ageUs));
         ASSERT_FALSE(counted.back().IsNull());
         Lattix::Http::MarkConnectionState(counted.back().Get(), open.state);
         if (open.signedIn) {
            Lattix::Http::GetConnectionHold(counted.back().Get())->MarkAuthenticated();
         }
         if (open.answered) {
            Lattix::Http::GetConnectionHold(counted.back().Get())->MarkAnswered();
         }
         if (open.probe != NONE) {
            probes.push_back(std::make_shared<FixedProbe>(open.probe == PEER_HELD, open.probe == STRANGERS_ANSWERS));
            Lattix::Http::SetConnectionProbe(counted.back().Get(), probes.back());
         }
      }
      Ref<ClosingStream> newcomer(new ClosingStream);
      Ref<Lattix::System::Stream> admitted = table->Admit(Ref<Lattix::System::Stream>(newcomer.Get()), now);
      EXPECT_EQ(item.closed >= 0, !admitted.IsNull());
      EXPECT_EQ(item.closed >= 0 ? 0 : 1, newcomer->closes.load());
      for (size_t index = 0; index < raw.size(); ++index) {
         EXPECT_EQ(static_cast<int>(index) == item.closed ? 1 : 0, raw[index]->closes.load()) << index;
      }
      EXPECT_TRUE(log.WaitForText(item.line));
      EXPECT_LE(table->Count(), 3u);
   }
}
