#include "lattix/http/StrangerWriteWaits.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/http/HttpTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::Response;
using Lattix::Http::StrangerWriteWaits;
using HttpTest::RequestHead;

// Larger than what the kernel keeps for a peer that reads nothing.
constexpr int64_t kBodyBytes = 16 << 20;
constexpr size_t kBlockBytes = 64 * 1024;
constexpr auto kEventLimit = std::chrono::seconds(30);

// What the handlers of the answers tell the test.
struct Outcomes {
   std::mutex lock;
   std::condition_variable changed;
   int started = 0;
   int failed = 0;
   int completed = 0;

   void Note(int Outcomes::*count)
   {
      {
         std::lock_guard<std::mutex> guard(lock);
         ++(this->*count);
      }
      changed.notify_all();
   }
   bool WaitFor(int Outcomes::*count, int expected)
   {
      std::unique_lock<std::mutex> guard(lock);
      return changed.wait_for(guard, kEventLimit, [&] { return this->*count >= expected; });
   }
};

// Answers kBodyBytes, signed in when the request says so ("X-Signed-In").
Ref<HttpTest::FunctionHandler> LargeAnswers(const std::shared_ptr<Outcomes>& outcomes)
{
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onGet = [outcomes](Request* request, Response* response) {
      std::string signedIn;
      if (request->GetHeader("X-Signed-In", signedIn)) {
         response->MarkAuthenticated();
      }
      outcomes->Note(&Outcomes::started);
      const std::string block(kBlockBytes, 'b');
      try {
         response->SetContentLength(kBodyBytes);
         for (int64_t written = 0; written < kBodyBytes; written += static_cast<int64_t>(block.size())) {
            response->Write(block.data(), static_cast<int32_t>(block.size()));
         }
      } catch (const Lattix::Exception&) {
         response->Close();
         outcomes->Note(&Outcomes::failed);
         return;
      }
      outcomes->Note(&Outcomes::completed);
   };
   return handler;
}

// A connection to the port with a receive buffer of a few KB, that sends one
// request for /large and reads nothing unless told to.
class UnreadCaller {
public:
   UnreadCaller(uint16_t port, bool signedIn)
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(port);
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
      std::string head = RequestHead("GET", "/large", signedIn ? std::vector<std::string>{"X-Signed-In: 1"}
                                                               : std::vector<std::string>{});
      connected_ = connected_ && send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
   }
   ~UnreadCaller() { Close(); }
   UnreadCaller(const UnreadCaller&) = delete;
   UnreadCaller& operator=(const UnreadCaller&) = delete;

   bool Connected() const { return connected_; }
   void Close()
   {
      if (fd_ >= 0) {
         close(fd_);
         fd_ = -1;
      }
   }

   // The server's end of this connection, in this process; -1 when not found.
   int ServerEnd() const
   {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
      DIR* descriptors = opendir("/proc/self/fd");
      int found = -1;
      for (dirent* entry = readdir(descriptors); entry != nullptr && found < 0; entry = readdir(descriptors)) {
         int fd = atoi(entry->d_name);
         sockaddr_in peer{};
         length = sizeof peer;
         if (fd != fd_ && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
             peer.sin_family == AF_INET && peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) {
            found = fd;
         }
      }
      closedir(descriptors);
      return found;
   }

   // Reads the answer to its end: the body bytes that came after the head.
   int64_t ReadAll()
   {
      std::string head;
      int64_t body = 0;
      char buffer[65536];
      for (;;) {
         pollfd ready{fd_, POLLIN, 0};
         if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kEventLimit).count())) != 1) {
            return body;
         }
         ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
         if (count <= 0) {
            return body;
         }
         size_t offset = 0;
         if (head.find("\r\n\r\n") == std::string::npos) {
            size_t before = head.size();
            head.append(buffer, static_cast<size_t>(count));
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
               continue;
            }
            offset = end + 4 - before;
         }
         body += count - static_cast<ssize_t>(offset);
         if (body >= kBodyBytes) {
            return body;
         }
      }
   }

private:
   int fd_ = -1;
   bool connected_ = false;
};

// Whether the server's end of a connection can take no more bytes now: a
// handler writing to it waits on its peer. Polled until true or the limit.
bool WaitUntilFull(int serverEnd)
{
   const auto end = std::chrono::steady_clock::now() + kEventLimit;
   while (std::chrono::steady_clock::now() < end) {
      pollfd writable{serverEnd, POLLOUT, 0};
      if (poll(&writable, 1, 0) == 0) {
         return true;
      }
      std::this_thread::yield();
   }
   return false;
}

class StrangerWriteWaitsTest : public HttpTest::HttpServiceSuite {};

// Callers without credentials that never read their answers hold at most the
// gate's threads; the write of any more fails at once and frees its thread,
// while a signed-in answer to a peer that reads nothing yet waits and is
// delivered whole once its peer reads.
TEST_F(StrangerWriteWaitsTest, AnUnreadAnswerToAStrangerBeyondTheWaitsFreesItsThreadWhileASignedInOneWaits)
{
   HttpTest::ScopedConfig config;
   // No time-out ends a wait within the test.
   config.Set("lattix/http/writeTimeoutMs", "600000");
   std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
   StartService(HttpTest::Transport::TCP, {{"/large", LargeAnswers(outcomes)}});

   constexpr int kBeyond = 2;
   const int strangers = StrangerWriteWaits::DEFAULT_LIMIT + kBeyond;
   std::vector<std::unique_ptr<UnreadCaller>> callers;
   for (int index = 0; index < strangers; ++index) {
      callers.emplace_back(new UnreadCaller(servicePort, false));
      ASSERT_TRUE(callers.back()->Connected());
   }
   EXPECT_TRUE(outcomes->WaitFor(&Outcomes::failed, kBeyond)) << outcomes->failed << " failed";
   {
      std::lock_guard<std::mutex> guard(outcomes->lock);
      EXPECT_EQ(kBeyond, outcomes->failed);
      EXPECT_EQ(0, outcomes->completed);
   }

   // Every wait is taken: the signed-in answer still waits for its peer.
   UnreadCaller signedIn(servicePort, true);
   ASSERT_TRUE(signedIn.Connected());
   ASSERT_TRUE(outcomes->WaitFor(&Outcomes::started, strangers + 1));
   const int serverEnd = signedIn.ServerEnd();
   ASSERT_GE(serverEnd, 0);
   EXPECT_TRUE(WaitUntilFull(serverEnd));
   EXPECT_EQ(kBodyBytes, signedIn.ReadAll());
   EXPECT_TRUE(outcomes->WaitFor(&Outcomes::completed, 1));

   // The waiting strangers' writes end with their peers.
   for (std::unique_ptr<UnreadCaller>& caller : callers) {
      caller->Close();
   }
   EXPECT_TRUE(outcomes->WaitFor(&Outcomes::failed, strangers));
   std::lock_guard<std::mutex> guard(outcomes->lock);
   EXPECT_EQ(1, outcomes->completed);
}

} // namespace
