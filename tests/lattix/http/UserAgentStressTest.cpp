#include "lattix/http/UserAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/ClientRequest.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/Request.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/PythonHttpServer.h"

// Many threads through one user agent whose pool allows 4 connections to the
// server: every answer belongs to its request, and the server never sees more
// than 4 connections open.

namespace {

using Lattix::Ref;
using Lattix::Http::ClientRequest;
using Lattix::Http::ClientResponse;
using Lattix::Http::ConnectionSpec;
using Lattix::Http::UserAgent;
using OvoTest::PythonHttpServer;
using Kind = PythonHttpServer::Kind;

constexpr int kThreads = 16;
constexpr int kRequestsPerThread = 200;
constexpr int32_t kConnectionsPerServer = 4;
constexpr auto kRunLimit = std::chrono::seconds(60);
// Bounds one exchange; a reply that never comes fails the request instead of the run.
constexpr int64_t kExchangeLimitMicros = 30000000;

// Request number n of thread t: what to send and what must come back.
struct Expected {
   int32_t method;
   std::string path;
   std::string requestBody;
   std::string body;       // exact body, or the tail of it when echo
   bool echo;              // the server answers the request head and body
};

Expected RequestFor(int thread, int number)
{
   std::string tag = "t" + std::to_string(thread) + "n" + std::to_string(number);
   switch (number % 3) {
   case 0:
      return {Lattix::Http::METHOD_GET, "/s?body=" + tag, "", tag, false};
   case 1:
      return {Lattix::Http::METHOD_GET, "/s?framing=chunked&chunk=3&body=" + tag, "", tag, false};
   default: {
      std::string payload;
      for (int piece = 0; piece < 50; ++piece) {
         payload += tag + "-";
      }
      return {Lattix::Http::METHOD_POST, "/p/" + tag, payload, payload, true};
   }
   }
}

// "" when the answer is right, else what was wrong.
std::string SendOne(UserAgent* agent, const Expected& expected)
{
   Ref<ClientRequest> request;
   Lattix::Http::CreateClientRequest(expected.method, expected.path, request);
   if (!expected.requestBody.empty()) {
      request->Write(expected.requestBody.data(), static_cast<int32_t>(expected.requestBody.size()));
   }
   try {
      Ref<Lattix::Http::PendingRequestItem> pending;
      agent->AsyncSendRequest(request.Get(), {}, pending);
      Ref<ClientResponse> response;
      agent->WaitForResponse(pending.Get(), kExchangeLimitMicros, response);
      std::string body;
      char buffer[1000];
      for (int reads = 0; reads < 10000; ++reads) {
         int32_t count = response->Read(buffer, sizeof buffer);
         if (count < 0) {
            break;
         }
         body.append(buffer, static_cast<size_t>(count));
      }
      response->Close();
      if (response->GetStatus().code != 200) {
         return expected.path + ": status " + std::to_string(response->GetStatus().code);
      }
      bool right = expected.echo
                      ? body.compare(0, 5, "POST ") == 0 && body.size() >= expected.body.size() &&
                           body.compare(body.size() - expected.body.size(), std::string::npos, expected.body) == 0
                      : body == expected.body;
      return right ? "" : expected.path + ": body [" + body + "]";
   } catch (const Lattix::Exception& error) {
      return expected.path + ": " + error.what();
   }
}

class UserAgentStress : public HttpTest::HttpServiceSuite {
protected:
   void Run(Kind kind)
   {
      std::unique_ptr<PythonHttpServer> server;
      Ref<ConnectionSpec> spec;
      Ref<Lattix::Ssl::SSLContext> context;
      if (kind == Kind::UNIX) {
         server.reset(new PythonHttpServer(kind, socketDirectory_.File("stress.sock")));
         Lattix::Http::CreateNamedPipeConnectionSpec(server->UnixPath(), false, spec);
      } else if (kind == Kind::TLS) {
         server.reset(new PythonHttpServer(kind, "", files.Pem("server"), files.Key("server")));
         Ref<ConnectionSpec> tcp;
         Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", server->Port(), false, {}, tcp);
         context = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
         Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), "", files.Thumbprint("server"), spec);
      } else {
         server.reset(new PythonHttpServer(kind));
         Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", server->Port(), false, {}, spec);
      }
      ASSERT_TRUE(server->Started()) << server->Error();

      Ref<Lattix::Http::HttpConnectionPool> pool;
      Lattix::Http::CreateLayeredConnectionPool(20, 60000000, kConnectionsPerServer, pool);
      Ref<Lattix::Http::CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      Ref<UserAgent> agent = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool.Get());

      std::mutex lock;
      std::condition_variable finished;
      int running = kThreads;
      std::vector<std::string> failures;
      std::atomic<int> answered{0};
      std::vector<std::thread> threads;
      auto started = std::chrono::steady_clock::now();
      for (int thread = 0; thread < kThreads; ++thread) {
         threads.emplace_back([&, thread] {
            // Callers of the user agent are threads of the application's pool.
            Lattix::System::ThreadPool* appPool = Lattix::Service::GetApp()->GetThreadPool();
            appPool->EnlistThread();
            for (int number = 0; number < kRequestsPerThread; ++number) {
               std::string failure = SendOne(agent.Get(), RequestFor(thread, number));
               if (failure.empty()) {
                  ++answered;
               } else {
                  std::lock_guard<std::mutex> hold(lock);
                  failures.push_back(failure);
               }
            }
            appPool->DelistThread();
            std::lock_guard<std::mutex> hold(lock);
            --running;
            finished.notify_all();
         });
      }
      bool inTime;
      {
         std::unique_lock<std::mutex> hold(lock);
         inTime = finished.wait_for(hold, kRunLimit, [&] { return running == 0; });
      }
      auto elapsed = std::chrono::steady_clock::now() - started;
      OvoTest::PythonServerCounts counts = server->Counts();
      if (!inTime) {
         // Ending the server fails every read still waiting, so the threads end.
         server.reset();
      }
      for (std::thread& thread : threads) {
         thread.join();
      }

      EXPECT_TRUE(inTime) << "the run took over 60 s";
      EXPECT_EQ(kThreads * kRequestsPerThread, answered.load());
      EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
      EXPECT_GE(counts.maxOpen, 1);
      EXPECT_LE(counts.maxOpen, kConnectionsPerServer) << "accepted " << counts.accepted;
      RecordProperty("elapsedMs", static_cast<int>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
      RecordProperty("accepted", counts.accepted);
      agent->CloseIdleConnections();
   }

private:
   OvoTest::ShortTempDir socketDirectory_;
};

TEST_F(UserAgentStress, SixteenThreadsOverFourTcpConnections)
{
   Run(Kind::TCP);
}

TEST_F(UserAgentStress, SixteenThreadsOverFourUnixConnections)
{
   Run(Kind::UNIX);
}

TEST_F(UserAgentStress, SixteenThreadsOverFourTlsConnections)
{
   Run(Kind::TLS);
}

} // namespace
