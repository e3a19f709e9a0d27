// Feeds arbitrary bytes, as a client's stream in reads of chosen sizes, to the
// server request: the head parser, then the body readers (Content-Length and
// the chunk decoder). The same input is read once with Read and once with
// AsyncRead; both must see the same head, the same body bytes and the same end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/http/Request.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/ThreadControlPosix.h"
#include "lattix/system/Stream.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::RequestImpl;

// The completions of the memory stream, run by the fuzzing thread, and the
// wait for completions that the request posts to the pool.
class Driver {
public:
   void Push(std::function<void()> work)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      pending_.push_back(std::move(work));
      changed_.notify_all();
   }

   // Runs a function under the driver's lock and wakes the fuzzing thread.
   void Update(const std::function<void()>& change)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      change();
      changed_.notify_all();
   }

   // Runs stream completions until done holds (checked under the lock). A
   // completion that never comes is a lost completion: abort.
   void RunUntil(const std::function<bool()>& done)
   {
      std::unique_lock<std::mutex> hold(mutex_);
      while (!done()) {
         if (!pending_.empty()) {
            std::function<void()> work = std::move(pending_.front());
            pending_.pop_front();
            hold.unlock();
            work();
            hold.lock();
            continue;
         }
         if (!changed_.wait_for(hold, std::chrono::seconds(20), [&]() { return done() || !pending_.empty(); })) {
            abort();
         }
      }
   }

   bool Idle()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return pending_.empty();
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::deque<std::function<void()>> pending_;
};

// The client's bytes, handed out at most `piece` at a time. Asynchronous reads
// complete through the driver, never inside the call.
class MemoryStream : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   MemoryStream(Driver& driver, const char* data, size_t length, size_t piece)
      : driver_(driver), data_(data), length_(length), piece_(piece)
   {
   }

   std::string ToString() const override { return "<memory stream>"; }
   void Write(const char*, int32_t) override {}
   void WriteV(const struct iovec*, uint64_t) override {}
   void AsyncWrite(const char*, int32_t, const WriteCallback&) override { abort(); }
   void AsyncWriteV(const std::vector<struct iovec>&, const WriteCallback&) override { abort(); }
   int32_t Read(char* buffer, int32_t size) override
   {
      if (size < 0 || pendingRead_) {
         abort();
      }
      return static_cast<int32_t>(Take(buffer, static_cast<size_t>(size)));
   }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      // One read at a time, and never of nothing: the request always asks for bytes.
      if (size <= 0 || pendingRead_) {
         abort();
      }
      pendingRead_ = true;
      Ref<MemoryStream> self(this);
      driver_.Push([self, buffer, size, callback]() {
         size_t count = self->Take(buffer, static_cast<size_t>(size));
         self->pendingRead_ = false;
         callback(self.Get(), nullptr, static_cast<int32_t>(count));
      });
   }
   void SetWriteTimeout(int64_t, int32_t, const char*) override {}
   void SetReadTimeout(int64_t, int32_t, const char*) override {}
   void Close() override {}
   bool GetBindingInfo(const std::type_info&, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      local = nullptr;
      remote = nullptr;
      return false;
   }

private:
   size_t Take(char* buffer, size_t size)
   {
      size_t count = std::min({size, piece_, length_ - offset_});
      memcpy(buffer, data_ + offset_, count);
      offset_ += count;
      return count;
   }

   Driver& driver_;
   const char* data_;
   size_t length_;
   size_t piece_;
   size_t offset_ = 0;
   bool pendingRead_ = false;
};

// What one pass saw.
struct Seen {
   bool headDone = false;
   bool complete = false;
   std::string headError;
   std::string body;
   bool bodyDone = false;
   std::string bodyError;
   bool bodyComplete = false;
};

struct Options {
   size_t piece;
   int32_t readSize;
   size_t prefetched;
};

void ReadHead(Driver& driver, RequestImpl* request, const char* data, const Options& options, Seen& seen)
{
   auto completion = [&driver, &seen](RequestImpl*, Exception* error, bool complete) {
      std::string text = error != nullptr ? error->what() : "";
      driver.Update([&]() {
         seen.headDone = true;
         seen.complete = complete;
         seen.headError = text;
      });
   };
   if (options.prefetched > 0) {
      request->AsyncReadHeader(data, static_cast<uint32_t>(options.prefetched), completion);
   } else {
      request->AsyncReadHeader(completion);
   }
   driver.RunUntil([&]() { return seen.headDone; });
   if (seen.complete && !seen.headError.empty()) {
      abort();
   }
}

void ReadBodySync(RequestImpl* request, const Options& options, Seen& seen)
{
   std::vector<char> buffer(static_cast<size_t>(options.readSize));
   for (;;) {
      int32_t count = 0;
      try {
         count = request->Read(buffer.data(), options.readSize);
      } catch (const Exception& error) {
         seen.bodyError = error.what();
         break;
      }
      if (count == -1) {
         break;
      }
      if (count <= 0 || count > options.readSize) {
         abort();
      }
      seen.body.append(buffer.data(), static_cast<size_t>(count));
   }
   seen.bodyDone = true;
   seen.bodyComplete = request->IsBodyComplete();
   // The end stays the end; a failure stays that failure.
   try {
      if (request->Read(buffer.data(), options.readSize) != -1 || !seen.bodyError.empty()) {
         abort();
      }
   } catch (const Exception& error) {
      if (seen.bodyError != error.what()) {
         abort();
      }
   }
}

void ReadBodyAsync(Driver& driver, RequestImpl* request, const Options& options, Seen& seen)
{
   std::vector<char> buffer(static_cast<size_t>(options.readSize));
   bool finished = false;
   while (!finished) {
      bool called = false;
      int32_t count = 0;
      std::string error;
      request->AsyncRead(buffer.data(), options.readSize,
                         [&](Request*, Exception* failure, int32_t got) {
                            std::string text = failure != nullptr ? failure->what() : "";
                            driver.Update([&]() {
                               called = true;
                               count = got;
                               error = text;
                            });
                         });
      driver.RunUntil([&]() { return called; });
      if (!error.empty()) {
         seen.bodyError = error;
         finished = true;
      } else if (count == 0) {
         finished = true;
      } else if (count < 0 || count > options.readSize) {
         abort();
      } else {
         seen.body.append(buffer.data(), static_cast<size_t>(count));
      }
   }
   seen.bodyDone = true;
   seen.bodyComplete = request->IsBodyComplete();
}

void Pass(const char* data, size_t length, const Options& options, bool synchronous, Seen& seen)
{
   Driver driver;
   Ref<MemoryStream> stream = new MemoryStream(driver, data + options.prefetched,
                                               length - options.prefetched, options.piece);
   Ref<RequestImpl> request = new RequestImpl;
   request->SetStream(stream.Get());
   ReadHead(driver, request.Get(), data, options, seen);
   request->ToString();
   if (seen.complete) {
      if (synchronous) {
         ReadBodySync(request.Get(), options, seen);
      } else {
         ReadBodyAsync(driver, request.Get(), options, seen);
      }
      if (seen.bodyComplete != seen.bodyError.empty()) {
         abort();
      }
   }
   if (!driver.Idle()) {
      abort();
   }
}

// A started pool with the fuzzing thread enlisted: the request posts its
// early completions there. Logging is off.
bool Setup()
{
   Lattix::SetStaticInitCompleted();
   Lattix::Service::LogManager::Get()->SetLoggerLevel("", "none", true);
   Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Ref<Lattix::Service::Config::View> view;
   config->GetView("lattix/threadPool", view);
   Ref<Lattix::System::ThreadControl> control(new Lattix::System::ThreadControlPosix);
   static Ref<Lattix::System::ThreadPoolFair> pool(new Lattix::System::ThreadPoolFair(view.Get(), control.Get()));
   pool->Init();
   pool->EnlistThread();
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool ready = Setup();
   (void)ready;
   if (size < 2) {
      return 0;
   }
   // Two option bytes: the stream's read size, the body read size and
   // whether the first octets come prefetched; the rest is the client's stream.
   Options options;
   options.piece = data[0] < 128 ? 1 + static_cast<size_t>(data[0]) : static_cast<size_t>(data[0] - 127) * 170;
   options.readSize = 1 + (data[1] & 0x7f) * 13;
   const char* stream = reinterpret_cast<const char*>(data) + 2;
   size_t length = size - 2;
   options.prefetched = (data[1] & 0x80) != 0 ? std::min<size_t>(24, length) : 0;
   if (length > 3 * RequestImpl::HEAD_LIMIT) {
      return 0;
   }
   Seen synchronous;
   Seen asynchronous;
   Pass(stream, length, options, true, synchronous);
   Pass(stream, length, options, false, asynchronous);
   if (synchronous.complete != asynchronous.complete || synchronous.headError != asynchronous.headError ||
       synchronous.body != asynchronous.body || synchronous.bodyError != asynchronous.bodyError ||
       synchronous.bodyComplete != asynchronous.bodyComplete) {
      abort();
   }
   return 0;
}
