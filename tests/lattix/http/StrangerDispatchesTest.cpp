#include "lattix/http/StrangerDispatches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/http/Request.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/Response.h"
#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/HttpSessionTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::Response;
using Lattix::Http::StrangerDispatches;
using HttpTest::RawClient;
using HttpTest::RequestHead;

constexpr auto kEventLimit = std::chrono::seconds(30);

// Two places; each dispatch notes itself and, while it holds its place,
// runs what the case nests inside it. Posts are kept for the test to run.
TEST(StrangerDispatchesTest, APlaceGoesToTheFirstWaitingDispatchWhenOneReturns)
{
   std::deque<std::function<void()>> posted;
   bool postFails = false;
   auto gate = std::make_shared<StrangerDispatches>(2, [&](const std::function<void()>& work) {
      if (postFails) {
         throw std::runtime_error("the pool is stopping");
      }
      posted.push_back(work);
   });
   std::vector<std::string> ran;
   auto note = [&](const std::string& name) {
      return [&ran, name](bool waited) { ran.push_back(name + (waited ? " after a wait" : "")); };
   };

   gate->Run([&](bool) {
      ran.push_back("a");
      gate->Run([&](bool) {
         ran.push_back("b");
         gate->Run(note("c"));
         gate->Run(note("d"));
         EXPECT_EQ(2, gate->GetRunning());
         EXPECT_EQ(2u, gate->GetWaiting());
      });
      // b's place went to c, which is posted; d waits on.
      EXPECT_EQ(2, gate->GetRunning());
      EXPECT_EQ(1u, gate->GetWaiting());
      ASSERT_EQ(1u, posted.size());
   });
   // a's place went to d.
   EXPECT_EQ(2, gate->GetRunning());
   EXPECT_EQ(0u, gate->GetWaiting());
   ASSERT_EQ(2u, posted.size());
   for (; !posted.empty(); posted.pop_front()) {
      posted.front()();
   }
   EXPECT_EQ((std::vector<std::string>{"a", "b", "c after a wait", "d after a wait"}), ran);
   EXPECT_EQ(0, gate->GetRunning());

   // What a dispatch run at once throws leaves Run, and its place is free.
   EXPECT_THROW(gate->Run([](bool) { throw std::runtime_error("handler failed"); }), std::runtime_error);
   EXPECT_EQ(0, gate->GetRunning());

   // A pool that takes no more work: what waits is let go and no place stays taken.
   std::shared_ptr<int> held = std::make_shared<int>(0);
   gate->Run([&](bool) {
      gate->Run([&](bool) {
         gate->Run([held](bool) { ++*held; });
         postFails = true;
      });
   });
   EXPECT_EQ(0, gate->GetRunning());
   EXPECT_EQ(0u, gate->GetWaiting());
   EXPECT_EQ(0, *held);
   EXPECT_EQ(1, held.use_count());
}

// The handlers of /hold, each held until the test lets one go.
struct Holds {
   std::mutex lock;
   std::condition_variable changed;
   int started = 0;
   int released = 0;
   // For each handler that started: how many had been let go then.
   std::vector<int> releasedAtStart;

   void Hold()
   {
      std::unique_lock<std::mutex> guard(lock);
      const int mine = started++;
      releasedAtStart.push_back(released);
      changed.notify_all();
      changed.wait(guard, [&] { return released > mine; });
   }
   bool WaitForStarted(int count)
   {
      std::unique_lock<std::mutex> guard(lock);
      return changed.wait_for(guard, kEventLimit, [&] { return started >= count; });
   }
   void Release(int count)
   {
      {
         std::lock_guard<std::mutex> guard(lock);
         released += count;
      }
      changed.notify_all();
   }
};

class StrangerDispatchesServiceTest : public HttpTest::HttpServiceSuite {};

// Requests without credentials for what needs no login take at most the
// service's places: one more waits, holding no thread, until a held one
// returns, while a POST (a login) is served at once.
TEST_F(StrangerDispatchesServiceTest, AStrangerBeyondThePlacesWaitsWhileAPostIsServed)
{
   std::shared_ptr<Holds> holds = std::make_shared<Holds>();
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onGet = [holds](Request*, Response* response) {
      holds->Hold();
      response->SendStatus(Lattix::Http::GetHttpStatus(204));
   };
   handler->onPost = [](Request*, Response* response) { response->SendStatus(Lattix::Http::GetHttpStatus(204)); };
   StartService(HttpTest::Transport::TCP, {{"/hold", handler}});

   const int places = StrangerDispatches::DEFAULT_LIMIT;
   std::vector<std::unique_ptr<RawClient>> callers;
   auto ask = [&](const std::string& method) {
      callers.emplace_back(new RawClient);
      EXPECT_TRUE(callers.back()->ConnectTcp(servicePort));
      EXPECT_TRUE(callers.back()->Send(RequestHead(method, "/hold", {"Host: 127.0.0.1", "Content-Length: 0"})));
   };
   for (int index = 0; index < places; ++index) {
      ask("GET");
   }
   ASSERT_TRUE(holds->WaitForStarted(places));
   ask("GET");
   ask("POST");
   EXPECT_EQ(204, callers.back()->ReadAnswer().status);

   holds->Release(1);
   ASSERT_TRUE(holds->WaitForStarted(places + 1));
   holds->Release(places);
   for (int index = 0; index <= places; ++index) {
      EXPECT_EQ(204, callers[static_cast<size_t>(index)]->ReadAnswer().status) << index;
   }
   std::lock_guard<std::mutex> guard(holds->lock);
   // The one beyond the places started only once a held one was let go.
   EXPECT_EQ(1, holds->releasedAtStart.back());
}

// At the connection bound, a connection whose request waits for a place is
// the first a newcomer (a login) closes, while the connections whose requests
// run keep theirs; the request that waited never reaches its handler.
TEST_F(StrangerDispatchesServiceTest, AtTheBoundANewcomerTakesThePlaceOfAWaitingStranger)
{
   std::shared_ptr<Holds> holds = std::make_shared<Holds>();
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onGet = [holds](Request*, Response* response) {
      holds->Hold();
      response->SendStatus(Lattix::Http::GetHttpStatus(204));
   };
   handler->onPost = [](Request*, Response* response) { response->SendStatus(Lattix::Http::GetHttpStatus(204)); };
   const int places = StrangerDispatches::DEFAULT_LIMIT;
   Ref<Lattix::Http::HttpSvc> service = CreateService(HttpTest::Transport::TCP);
   service->AddRequestHandler("/hold", handler);
   service->SetMaxConnections(static_cast<size_t>(places) + 1);
   service->Start();

   std::vector<std::unique_ptr<RawClient>> callers;
   auto ask = [&](const std::string& method) {
      callers.emplace_back(new RawClient);
      EXPECT_TRUE(callers.back()->ConnectTcp(servicePort));
      EXPECT_TRUE(callers.back()->Send(RequestHead(method, "/hold", {"Host: 127.0.0.1", "Content-Length: 0"})));
   };
   for (int index = 0; index < places; ++index) {
      ask("GET");
   }
   ASSERT_TRUE(holds->WaitForStarted(places));
   ask("GET");
   auto table = service->GetConnectionTable();
   ASSERT_TRUE(HttpSessionTest::WaitUntil([&] {
      return table->CountIn(Lattix::Http::CONNECTION_QUEUED) == 1 && table->Count() == callers.size();
   }));
   ask("POST");
   EXPECT_EQ(204, callers.back()->ReadAnswer().status);
   // The waiting one was closed for it.
   EXPECT_EQ(0, callers[static_cast<size_t>(places)]->ReadAnswer().status);

   holds->Release(places + 1);
   for (int index = 0; index < places; ++index) {
      EXPECT_EQ(204, callers[static_cast<size_t>(index)]->ReadAnswer().status) << index;
   }
   // The one closed while it waited never reached its handler.
   ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return service->GetConnectionTable()->Count() <= 1; }));
   std::lock_guard<std::mutex> guard(holds->lock);
   EXPECT_EQ(places, holds->started);
}

class StrangerDispatchesHttp2Test : public Http2Test::Http2Suite {};

// Over HTTP/2 as over HTTP/1.1: a session's GETs beyond the places wait
// without a handler while a POST on another session is served, and a session
// whose streams only wait gives its place to a newcomer at the bound.
TEST_F(StrangerDispatchesHttp2Test, StreamsBeyondThePlacesWaitAndTheirSessionMakesRoomForANewcomer)
{
   HttpTest::ScopedConfig config;
   config.Set("lattix/http/minBodyRateGraceMs", "600000");
   std::shared_ptr<Holds> holds = std::make_shared<Holds>();
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onGet = [holds](Request*, Response* response) {
      holds->Hold();
      HttpTest::AnswerText(response, "held");
   };
   handler->onPost = [](Request*, Response* response) { HttpTest::AnswerText(response, "posted"); };
   const int places = StrangerDispatches::DEFAULT_LIMIT;
   Ref<Lattix::Http::HttpSvc> service = CreateService(HttpTest::Transport::TCP);
   service->AddRequestHandler("/hold", handler);
   service->SetMaxConnections(2);
   service->Start();

   std::unique_ptr<Http2Test::Peer> running = OpenPeer();
   ASSERT_TRUE(running->Headers(1, Http2Test::Request("GET", "/hold"), true, 0, places));
   ASSERT_TRUE(holds->WaitForStarted(places));
   ASSERT_TRUE(running->Headers(1 + 2 * places, Http2Test::Request("GET", "/hold"), true));
   ASSERT_TRUE(running->Headers(3 + 2 * places, Http2Test::Request("POST", "/hold"), true));
   std::string body;
   ASSERT_TRUE(running->WaitForLine("body " + std::to_string(3 + 2 * places) + " "));
   ASSERT_TRUE(running->BodyOf(3 + 2 * places, body));
   EXPECT_EQ("posted", body);
   {
      std::lock_guard<std::mutex> guard(holds->lock);
      EXPECT_EQ(places, holds->started);
   }

   // A second session whose one GET waits; the newcomer at the bound of two
   // closes it, not the session whose handlers hold their answers.
   std::unique_ptr<Http2Test::Peer> stranger = OpenPeer();
   ASSERT_TRUE(stranger->Headers(1, Http2Test::Request("GET", "/hold"), true));
   auto table = service->GetConnectionTable();
   ASSERT_TRUE(HttpSessionTest::WaitUntil([&] { return table->CountIn(Lattix::Http::CONNECTION_SERVING) == 2; }));
   std::unique_ptr<Http2Test::Peer> newcomer = OpenPeer();
   ASSERT_TRUE(newcomer->Headers(1, Http2Test::Request("POST", "/hold"), true));
   ASSERT_TRUE(newcomer->WaitForLine("body 1 "));
   ASSERT_TRUE(newcomer->BodyOf(1, body));
   EXPECT_EQ("posted", body);
   EXPECT_TRUE(stranger->WaitForLine("closed"));
   EXPECT_TRUE(running->EventsStartingWith("closed").empty());

   holds->Release(places + 2);
   ASSERT_TRUE(running->WaitForLine("body " + std::to_string(1 + 2 * places) + " "));
   ASSERT_TRUE(running->BodyOf(1 + 2 * places, body));
   EXPECT_EQ("held", body);
}

} // namespace
