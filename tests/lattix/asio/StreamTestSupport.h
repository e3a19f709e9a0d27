#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"
#include "tests/lattix/asio/PoolTestSupport.h"

namespace OvoTest {
namespace StreamTest {

// A started pool with one queue of its own, on which the tests run their stream code.
class Pool {
public:
   Pool()
   {
      pool_ = MakePool({{"threadNamePrefix", "S"}});
      pool_->Init();
      Lattix::System::WorkQueueSpec spec;
      spec.name = "StreamTest";
      spec.priority = 8;
      pool_->CreateWorkQueue(spec, queue_);
      queue_->GetCompletionQueue(completionQueue_);
   }
   ~Pool()
   {
      ReleaseQueues();
      ShutdownAndWait(pool_.Get(), 0);
   }
   Pool(const Pool&) = delete;
   Pool& operator=(const Pool&) = delete;

   Lattix::System::ThreadPoolFair* Get() const { return pool_.Get(); }
   Lattix::System::WorkQueue* Queue() const { return queue_.Get(); }
   Lattix::System::WorkQueue* CompletionQueue() const { return completionQueue_.Get(); }

   // Runs the function as a work item of the queue and waits for it; its exception reaches the caller.
   void Run(const std::function<void()>& function)
   {
      auto done = std::make_shared<std::promise<void>>();
      queue_->Post([function, done]() {
         try {
            function();
            done->set_value();
         } catch (...) {
            done->set_exception(std::current_exception());
         }
      });
      done->get_future().get();
   }

   // The queues are released before the pool shuts down.
   void ReleaseQueues()
   {
      completionQueue_.Release();
      queue_.Release();
   }

private:
   Lattix::Ref<Lattix::System::ThreadPoolFair> pool_;
   Lattix::Ref<Lattix::System::WorkQueue> queue_;
   Lattix::Ref<Lattix::System::WorkQueue> completionQueue_;
};

inline std::string CurrentThreadName()
{
   char name[32] = {};
   pthread_getname_np(pthread_self(), name, sizeof(name));
   return name;
}

// Marks the calling thread while it is inside a stream call.
class CallScope {
public:
   CallScope() { Flag() = true; }
   ~CallScope() { Flag() = false; }
   CallScope(const CallScope&) = delete;
   CallScope& operator=(const CallScope&) = delete;

   static bool Active() { return Flag(); }

private:
   static bool& Flag()
   {
      static thread_local bool inside = false;
      return inside;
   }
};

// What one callback saw; the test waits for it.
class Outcome {
public:
   void Record(Lattix::Exception* exception, int32_t bytes, Lattix::System::ThreadPool* pool)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      if (exception != nullptr) {
         seenException.reset(exception->Clone());
      }
      seenBytes = bytes;
      seenThread = CurrentThreadName();
      seenQueue = pool != nullptr ? pool->GetCurrentWorkQueue() : nullptr;
      ++calls;
      changed_.notify_all();
   }
   bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&]() { return calls > 0; });
   }
   bool Called()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return calls > 0;
   }

   // The callback for reads and writes; the first form of a stream's pool.
   Lattix::System::Stream::ReadCallback ReadCallback(Lattix::System::ThreadPool* pool)
   {
      return [this, pool](Lattix::System::Stream*, Lattix::Exception* exception, int32_t bytes) {
         Note(exception, bytes, pool);
      };
   }
   Lattix::System::Stream::WriteCallback WriteCallback(Lattix::System::ThreadPool* pool)
   {
      return [this, pool](Lattix::System::Stream*, Lattix::Exception* exception) { Note(exception, 0, pool); };
   }

   std::shared_ptr<Lattix::Exception> seenException;
   int32_t seenBytes = -1;
   std::string seenThread;
   Lattix::System::WorkQueue* seenQueue = nullptr;
   int calls = 0;
   // The callback ran on the stack of a call marked by CallScope.
   bool ranInsideCall = false;

private:
   void Note(Lattix::Exception* exception, int32_t bytes, Lattix::System::ThreadPool* pool)
   {
      {
         std::lock_guard<std::mutex> guard(mutex_);
         ranInsideCall = CallScope::Active();
      }
      Record(exception, bytes, pool);
   }

   std::mutex mutex_;
   std::condition_variable changed_;
};

// The message of the recorded exception, "" for none.
inline std::string MessageOf(const Outcome& outcome)
{
   return outcome.seenException ? std::string(outcome.seenException->what()) : std::string();
}

// A connected TCP pair on 127.0.0.1 as plain descriptors.
struct TcpPair {
   int client = -1;
   int server = -1;

   TcpPair()
   {
      int listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 4) != 0 ||
          getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
         close(listener);
         return;
      }
      client = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
         server = accept(listener, nullptr, nullptr);
      }
      close(listener);
   }
   ~TcpPair()
   {
      CloseIfOpen(client);
      CloseIfOpen(server);
   }
   TcpPair(const TcpPair&) = delete;
   TcpPair& operator=(const TcpPair&) = delete;

   static void CloseIfOpen(int& fd)
   {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
};

inline bool IsOpenDescriptor(int fd)
{
   return fcntl(fd, F_GETFD) != -1;
}

inline bool IsNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   return flags != -1 && (flags & O_NONBLOCK) != 0;
}

} // namespace StreamTest
} // namespace OvoTest
