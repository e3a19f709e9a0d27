#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/http/HttpSvc.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/LineThrottle.h"
#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/HttpSessionTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/ThrottledLines.h"

// A caller floods each cause of a line the HTTP server writes: a connection
// that ends before its first byte, an ill-formed head, a path without a
// handler, a newcomer refused or closing another at the bound, HTTP/2 streams
// reset at once and answered afterwards, sessions that end with streams open.
// However many times it comes, each reason writes at most its burst in an
// interval, and a caller's own reset or close writes no error.

namespace {

using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::Response;

constexpr int kFlood = 40;

// GET holds its response until Release; Release then answers each as a
// handler would that never learnt of the caller's reset.
struct Holder {
   std::mutex lock;
   std::vector<Ref<Response>> held;
   Ref<HttpTest::FunctionHandler> handler{new HttpTest::FunctionHandler};
   Http2Test::Notes notes;

   Holder()
   {
      handler->onGet = [this](Request*, Response* response) {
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
         try {
            response->SetContentType("text/plain", "utf-8");
            response->Complete();
         } catch (const Lattix::Exception&) {
         }
      }
   }
};

class LogFloodTest : public Http2Test::Http2Suite {
protected:
   Ref<Lattix::Http::HttpSvc> StartBounded(size_t limit, Holder& holder)
   {
      Ref<Lattix::Http::HttpSvc> service = CreateService(Transport::TCP);
      service->AddRequestHandler("/x", HttpTest::MakeEchoHandler());
      service->AddRequestHandler("/hold", holder.handler);
      service->SetMaxConnections(limit);
      service->Start();
      return service;
   }

   // The lines holding text, and whether one of them is at error level.
   static void ExpectThrottled(HttpTest::LogWatch& log, const std::string& text,
                               std::chrono::steady_clock::time_point start, bool errorAllowed)
   {
      SCOPED_TRACE(text);
      EXPECT_TRUE(log.WaitForText(text)) << log.Text();
      // Trivia lines are not written at the agent's level.
      std::vector<std::string> lines;
      for (const std::string& line : log.LinesWith(text)) {
         if (line.find("Z trivia ") == std::string::npos) {
            lines.push_back(line);
         }
      }
      EXPECT_LE(lines.size(), OvoTest::ThrottledLinesSince(start));
      if (errorAllowed) {
         return;
      }
      for (const std::string& line : lines) {
         EXPECT_EQ(std::string::npos, line.find("Z error ")) << line;
      }
   }
};

TEST_F(LogFloodTest, EachCauseWritesAtMostItsBurstAndACallersResetNoError)
{
   struct Cause {
      const char* name;
      size_t limit;
      // Brings the cause about kFlood times.
      std::function<void(Holder&)> flood;
      std::vector<std::pair<std::string, bool>> lines;  // text, error allowed
   };
   const Cause causes[] = {
      {"connections that close before their first byte", 0,
       [this](Holder&) {
          for (int i = 0; i < kFlood; ++i) {
             RawClient client;
             ASSERT_TRUE(Connect(client));
          }
       },
       {{"while prefetching 24 initial octets", false}}},
      {"ill-formed heads", 0,
       [this](Holder&) {
          for (int i = 0; i < kFlood; ++i) {
             RawClient client;
             ASSERT_TRUE(Connect(client));
             ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nno colon here\r\n\r\n"));
             EXPECT_EQ(400, client.ReadAnswer().status);
          }
       },
       {{"Failed to read header", true}}},
      {"paths without a handler", 0,
       [this](Holder&) {
          for (int i = 0; i < kFlood; ++i) {
             RawClient client;
             ASSERT_TRUE(Connect(client));
             ASSERT_TRUE(client.Send(RequestHead("GET", "/nowhere")));
             EXPECT_EQ(404, client.ReadAnswer().status);
          }
       },
       {{"ProcessRequest: Handler not found", true}}},
      {"newcomers refused at the bound", 1,
       [this](Holder& holder) {
          RawClient served;
          ASSERT_TRUE(Connect(served));
          ASSERT_TRUE(served.Send(RequestHead("GET", "/hold")));
          ASSERT_TRUE(holder.notes.WaitFor(1));
          for (int i = 0; i < kFlood; ++i) {
             RawClient newcomer;
             ASSERT_TRUE(Connect(newcomer));
             EXPECT_TRUE(newcomer.WaitForClose());
          }
          holder.Release();
       },
       {{"Refusing connection", true}}},
      {"newcomers closing another at the bound", 1,
       [this](Holder&) {
          std::unique_ptr<RawClient> previous;
          for (int i = 0; i < kFlood; ++i) {
             std::unique_ptr<RawClient> newcomer(new RawClient);
             ASSERT_TRUE(Connect(*newcomer));
             // A head that stays incomplete: the next newcomer closes it.
             ASSERT_TRUE(newcomer->Send("GET /x/" + std::to_string(i) + " HTTP/1.1\r\n"));
             if (previous) {
                EXPECT_TRUE(previous->WaitForClose());
             }
             previous = std::move(newcomer);
          }
       },
       {{"At 1 connections: closing", true}}},
      {"HTTP/2 streams reset at once, their answers coming after", 0,
       [this](Holder& holder) {
          std::unique_ptr<Http2Test::Peer> peer = OpenPeer();
          ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/hold"), true, 0, kFlood));
          ASSERT_TRUE(holder.notes.WaitFor(kFlood));
          for (int i = 0; i < kFlood; ++i) {
             ASSERT_TRUE(peer->Rst(1 + 2 * static_cast<uint32_t>(i), 8));
          }
          ASSERT_TRUE(peer->Headers(1 + 2 * kFlood, Http2Test::Request("GET", "/x/after"), true));
          ASSERT_TRUE(peer->WaitForLine("body " + std::to_string(1 + 2 * kFlood) + " "));
          holder.Release();
       },
       {{"Stream has been reset", false},
        {"called after Complete()", false},
        {"OnStreamClose on stream", false},
        {"Releasing stream", false}}},
      {"HTTP/2 sessions that end with a stream open", 0,
       [this](Holder& holder) {
          for (int i = 0; i < kFlood / 2; ++i) {
             std::unique_ptr<Http2Test::Peer> peer = OpenPeer();
             ASSERT_TRUE(peer->Headers(1, Http2Test::Request("GET", "/hold"), true));
             ASSERT_TRUE(holder.notes.WaitFor(i + 1));
             ASSERT_TRUE(peer->Close());
          }
          holder.Release();
       },
       {{"LocalShutdown called with", false},
        {"Starting a Http2Session", false},
        {"Max concurrent streams set to", false}}},
   };
   for (const Cause& cause : causes) {
      SCOPED_TRACE(cause.name);
      Holder holder;
      HttpTest::LogWatch log;
      Ref<Lattix::Http::HttpSvc> service = StartBounded(cause.limit > 0 ? cause.limit : 64, holder);
      // Each reason's interval starts afresh: an earlier cause may have spent some of its burst.
      const auto start = std::chrono::steady_clock::now() - std::chrono::microseconds(
                                                              Lattix::Service::LineThrottle::INTERVAL_US);
      cause.flood(holder);
      for (const auto& line : cause.lines) {
         ExpectThrottled(log, line.first, start, line.second);
      }
      service->Stop();
   }
}

} // namespace
