#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/HttpCnx.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/TCPClientSocket.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/TestConnectionSpecs.h"

// Pool tests: a primary and secondary pools built directly over real loopback
// connections, a listener that keeps what it accepted, and fetch results a
// test waits for with a bound.

namespace PoolTest {

using Lattix::Ref;
using Lattix::Http::ConnectionSpec;
using Lattix::Http::HttpCnx;
using Lattix::Http::HttpTransaction;
using Lattix::Http::PrimaryHttpConnectionPool;
using Lattix::Http::SecondaryHttpConnectionPool;
using Milliseconds = std::chrono::milliseconds;

constexpr Milliseconds kLimit{10000};

// Listens on 127.0.0.1; a thread accepts and keeps every connection, so a
// test can count them and see the client close one.
class AcceptLoop {
public:
   AcceptLoop()
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
      EXPECT_EQ(0, listen(fd_, 64));
      socklen_t length = sizeof(address);
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { Run(); });
   }
   ~AcceptLoop()
   {
      stop_ = true;
      thread_.join();
      close(fd_);
      for (int fd : accepted_) {
         close(fd);
      }
   }
   AcceptLoop(const AcceptLoop&) = delete;
   AcceptLoop& operator=(const AcceptLoop&) = delete;

   uint16_t Port() const { return port_; }

   size_t Accepted()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return accepted_.size();
   }

   bool WaitAccepted(size_t count, Milliseconds limit = kLimit)
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&] { return accepted_.size() >= count; });
   }

   // True once the client has closed accepted connection index (end of stream).
   bool WaitClosedByClient(size_t index, Milliseconds limit = kLimit)
   {
      int fd = FdAt(index, limit);
      if (fd < 0) {
         return false;
      }
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (true) {
         auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
         if (left.count() <= 0) {
            return false;
         }
         pollfd entry{fd, POLLIN | POLLRDHUP, 0};
         if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
         }
         char buffer[256];
         ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
         if (got <= 0) {
            return true;
         }
      }
   }

   // Whether the client end of connection index is still open now; waits for
   // the accept, which may lag behind the client's connect.
   bool IsOpenNow(size_t index)
   {
      int fd = FdAt(index, kLimit);
      if (fd < 0) {
         return false;
      }
      pollfd entry{fd, POLLIN | POLLRDHUP, 0};
      if (poll(&entry, 1, 0) <= 0) {
         return true;
      }
      char byte;
      return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
   }

private:
   int FdAt(size_t index, Milliseconds limit)
   {
      std::unique_lock<std::mutex> guard(mutex_);
      if (!changed_.wait_for(guard, limit, [&] { return accepted_.size() > index; })) {
         return -1;
      }
      return accepted_[index];
   }

   void Run()
   {
      while (!stop_) {
         pollfd entry{fd_, POLLIN, 0};
         if (poll(&entry, 1, 50) <= 0) {
            continue;
         }
         int accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
         if (accepted >= 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            accepted_.push_back(accepted);
            changed_.notify_all();
         }
      }
   }

   int fd_ = -1;
   uint16_t port_ = 0;
   std::atomic<bool> stop_{false};
   std::thread thread_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<int> accepted_;
};

// What the completion of one fetch delivered.
class FetchResult {
public:
   void Set(bool completedAsynchronously, HttpTransaction* transaction, Lattix::Exception* error)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      ++calls_;
      async_ = completedAsynchronously;
      transaction_ = transaction;
      error_ = OvoTest::Describe(error);
      thread_ = std::this_thread::get_id();
      changed_.notify_all();
   }

   bool Wait(Milliseconds limit = kLimit)
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&] { return calls_ > 0; });
   }
   int Calls()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return calls_;
   }
   bool Async()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return async_;
   }
   OvoTest::SeenError Error()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return error_;
   }
   std::thread::id Thread()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return thread_;
   }
   HttpCnx* Peek()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return dynamic_cast<HttpCnx*>(transaction_.Get());
   }
   // Moves the delivered connection out: the result keeps no reference.
   Ref<HttpCnx> Take()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      Ref<HttpCnx> cnx(dynamic_cast<HttpCnx*>(transaction_.Get()));
      transaction_ = nullptr;
      return cnx;
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   int calls_ = 0;
   bool async_ = false;
   Ref<HttpTransaction> transaction_;
   OvoTest::SeenError error_;
   std::thread::id thread_;
};

struct Fetch {
   std::shared_ptr<FetchResult> result = std::make_shared<FetchResult>();
   Ref<Lattix::Http::PendingRequestItem> pending;
};

inline Fetch StartFetch(SecondaryHttpConnectionPool* pool, bool direct = false)
{
   Fetch fetch;
   std::shared_ptr<FetchResult> result = fetch.result;
   pool->AsyncGetConnection(
      direct,
      [result](bool completedAsynchronously, HttpTransaction* transaction, Lattix::Exception* error) {
         result->Set(completedAsynchronously, transaction, error);
      },
      fetch.pending);
   return fetch;
}

inline Ref<ConnectionSpec> TcpSpec(uint16_t port)
{
   Ref<ConnectionSpec> spec;
   Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false,
                                         Lattix::Http::TCPConnectionSpec::SocketSetup(), spec);
   return spec;
}

// A connected client socket to the loopback port.
inline Ref<Lattix::System::Stream> ConnectedStream(uint16_t port)
{
   Ref<Lattix::System::TCPClientSocket> client = OvoTest::MakeClient();
   client->Connect("127.0.0.1", port);
   return Ref<Lattix::System::Stream>(client.Get());
}

// The openings a custom spec was asked for, in order.
class Openings {
public:
   OvoTest::TestCustomSpec::Opener Opener()
   {
      return [this](OvoTest::TestOpening* opening) {
         std::lock_guard<std::mutex> guard(mutex_);
         openings_.emplace_back(opening);
         changed_.notify_all();
      };
   }
   // The opening index, once asked for; null when it did not come in time.
   Ref<OvoTest::TestOpening> Wait(size_t index, Milliseconds limit = kLimit)
   {
      std::unique_lock<std::mutex> guard(mutex_);
      if (!changed_.wait_for(guard, limit, [&] { return openings_.size() > index; })) {
         return nullptr;
      }
      return openings_[index];
   }
   size_t Count()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return openings_.size();
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<Ref<OvoTest::TestOpening>> openings_;
};

// The started test application; pools built directly, shut down after each
// test the way the pool front does it.
class PoolSuite : public HttpTest::HttpServiceSuite {
protected:
   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      Lattix::Service::GetDefaultLogger()->CreateChild("PoolTest", logger_);
      logger_->level = Lattix::Service::LOG_TRIVIA;
   }

   void TearDown() override
   {
      for (const Ref<SecondaryHttpConnectionPool>& secondary : secondaries_) {
         secondary->Shutdown();
      }
      if (!primary_.IsNull()) {
         primary_->CloseRemaining();
      }
      secondaries_.clear();
      primary_ = nullptr;
      Lattix::Http::SetPoolClockForTests({});
      HttpServiceSuite::TearDown();
   }

   PrimaryHttpConnectionPool* MakePrimary(int64_t maxPoolConnections, int32_t maxOpenConnections,
                                          bool detectRemoteClose = false, int64_t idleTimeout = 900000000)
   {
      primary_ = new PrimaryHttpConnectionPool(maxPoolConnections, maxOpenConnections, detectRemoteClose,
                                               logger_.Get(), idleTimeout);
      return primary_.Get();
   }

   SecondaryHttpConnectionPool* MakeSecondary(ConnectionSpec* spec)
   {
      Ref<SecondaryHttpConnectionPool> secondary(new SecondaryHttpConnectionPool(spec, primary_.Get()));
      secondaries_.push_back(secondary);
      return secondary.Get();
   }

   // A fetch that must end in a connection.
   Ref<HttpCnx> FetchConnection(SecondaryHttpConnectionPool* pool)
   {
      Fetch fetch = StartFetch(pool);
      EXPECT_TRUE(fetch.result->Wait());
      EXPECT_FALSE(fetch.result->Error().failed) << fetch.result->Error().message;
      return fetch.result->Take();
   }

   Ref<Lattix::Service::Logger> logger_;
   Ref<PrimaryHttpConnectionPool> primary_;
   std::vector<Ref<SecondaryHttpConnectionPool>> secondaries_;
};

} // namespace PoolTest
