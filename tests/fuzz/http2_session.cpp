// Feeds the HTTP/2 client preface and then arbitrary bytes, in reads of chosen
// sizes, to a server session over an in-memory transport. Requests reach a
// handler that answers GET and HEAD at once and POST and PUT with the length
// of the body it read. Whatever the bytes, the session must end: once the
// input is exhausted it shuts down, and its last reference goes within the
// time limit (a session kept alive, or a completion never delivered, aborts).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/http/Http2Session.h"
#include "lattix/http/Http2Support.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Request.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/http/Response.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/ThreadControlPosix.h"
#include "lattix/system/Stream.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::Http::Http2Session;

const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLength = 24;

// The client's bytes, handed out at most `piece` at a time and then the end;
// writes are taken whole. Every completion is posted, never run inside the call.
class MemoryTransport : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   MemoryTransport(const char* data, size_t length, size_t piece) : input_(data, length), piece_(piece) {}

   std::string ToString() const override { return "<memory transport>"; }
   void Write(const char*, int32_t) override { abort(); }
   void WriteV(const struct iovec*, uint64_t) override { abort(); }
   void AsyncWrite(const char*, int32_t, const WriteCallback&) override { abort(); }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      // One write at a time, as the layer promises.
      if (writing_.exchange(true)) {
         abort();
      }
      // Touch every byte: the buffers must be readable until the completion.
      uint8_t sum = 0;
      for (const struct iovec& buffer : buffers) {
         for (size_t i = 0; i < buffer.iov_len; ++i) {
            sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(buffer.iov_base)[i]);
         }
      }
      checksum_.fetch_add(sum);
      bool closed;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         closed = closed_;
      }
      Ref<MemoryTransport> self(this);
      Lattix::Http::Http2ThreadPool()->ScheduleIOCompletion(
         closed ? new Lattix::IOException("closed") : nullptr, 0, [self, callback](Exception* error, int32_t) {
            self->writing_.store(false);
            callback(self.Get(), error);
         });
   }
   int32_t Read(char*, int32_t) override { abort(); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      if (size <= 0 || reading_.exchange(true)) {
         abort();
      }
      Exception* error = nullptr;
      size_t count = 0;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         if (closed_) {
            error = new Lattix::IOException("closed");
         } else {
            count = std::min({static_cast<size_t>(size), piece_, input_.size() - offset_});
            memcpy(buffer, input_.data() + offset_, count);
            offset_ += count;
         }
      }
      Ref<MemoryTransport> self(this);
      Lattix::Http::Http2ThreadPool()->ScheduleIOCompletion(error, static_cast<int32_t>(count),
                                                            [self, callback](Exception* failure, int32_t got) {
                                                               self->reading_.store(false);
                                                               callback(self.Get(), failure, got);
                                                            });
   }
   void SetWriteTimeout(int64_t, int32_t, const char*) override {}
   void SetReadTimeout(int64_t, int32_t, const char*) override {}
   void Close() override
   {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
   }
   bool GetBindingInfo(const std::type_info&, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      local = nullptr;
      remote = nullptr;
      return false;
   }

protected:
   ~MemoryTransport() override = default;

private:
   std::string input_;
   size_t piece_;
   std::mutex mutex_;
   size_t offset_ = 0;
   bool closed_ = false;
   std::atomic<bool> reading_{false};
   std::atomic<bool> writing_{false};
   std::atomic<uint32_t> checksum_{0};
};

// Answers every request: GET and HEAD at once, POST and PUT once the body was
// read; answers the stream no longer takes are dropped.
class AnsweringHandler : public Lattix::Http::RequestHandlerMixin, public Lattix::ObjectImpl {
public:
   AnsweringHandler() : RequestHandlerMixin(nullptr) {}

   void HandleGet(Lattix::Http::Request*, Lattix::Http::Response* response) override { Answer(response, "get"); }
   void HandleHead(Lattix::Http::Request*, Lattix::Http::Response* response) override { Answer(response, ""); }
   void HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      ReadBody(request, response);
   }
   void HandlePut(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      ReadBody(request, response);
   }
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }

private:
   struct Reading {
      Ref<Lattix::Http::Request> request;
      Ref<Lattix::Http::Response> response;
      char piece[1024];
      size_t total = 0;
   };

   static void Answer(Lattix::Http::Response* response, const std::string& text)
   {
      try {
         if (!text.empty()) {
            response->Write(text.data(), static_cast<int32_t>(text.size()));
         }
         response->Complete();
      } catch (const Exception&) {
      }
   }

   static void ReadBody(Lattix::Http::Request* request, Lattix::Http::Response* response)
   {
      auto reading = std::make_shared<Reading>();
      reading->request = request;
      reading->response = response;
      Next(reading);
   }

   static void Next(const std::shared_ptr<Reading>& reading)
   {
      reading->request->AsyncRead(
         reading->piece, sizeof reading->piece, [reading](Lattix::Http::Request*, Exception* error, int32_t count) {
            if (error != nullptr || count <= 0) {
               Answer(reading->response.Get(), std::to_string(reading->total));
               return;
            }
            reading->total += static_cast<size_t>(count);
            Next(reading);
         });
   }
};

struct Options {
   size_t piece;
   int32_t maxPooledStreams;
   int32_t outputBufferSize;
   int32_t flushWatermark;
};

Ref<Lattix::Http::Http2SvcConfig> MakeConfig(const Options& options)
{
   return Ref<Lattix::Http::Http2SvcConfig>(new Lattix::Http::Http2SvcConfig(
      900000000, -1, 65536, options.flushWatermark, 16344, 8096, 100, options.maxPooledStreams,
      options.outputBufferSize, 0, {}));
}

// A started pool with the fuzzing thread enlisted: the session posts its
// completions and dispatch jobs there. Logging is off.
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
   static Ref<AnsweringHandler> handler(new AnsweringHandler);
   (void)ready;
   if (size < 2) {
      return 0;
   }
   // Two option bytes: the transport's read size, and the pool, output
   // buffer and flush sizes, the default handler and an empty handler
   // table; the rest follows the preface.
   Options options;
   options.piece = data[0] < 128 ? 1 + static_cast<size_t>(data[0]) : static_cast<size_t>(data[0] - 127) * 160;
   // Large inputs in at most about 64 reads, so that runs stay quick.
   options.piece = std::max(options.piece, (size - 2) / 64);
   options.maxPooledStreams = (data[1] & 0x3) == 0 ? 0 : 4;
   options.outputBufferSize = (data[1] & 0x4) != 0 ? 64 : 65536;
   options.flushWatermark = (data[1] & 0x8) != 0 ? 1 : 65536;

   auto handlers = std::make_shared<Lattix::Http::RequestHandlerMap>();
   (*handlers)["/"] = Ref<Lattix::Http::RequestHandler>(handler.Get());
   Ref<Lattix::Http::RequestHandler> defaultHandler((data[1] & 0x10) != 0 ? handler.Get() : nullptr);
   Ref<MemoryTransport> transport(
      new MemoryTransport(reinterpret_cast<const char*>(data) + 2, size - 2, options.piece));
   std::weak_ptr<Http2Session> watched;
   {
      std::shared_ptr<Http2Session> session = Http2Session::Create(
         Ref<Lattix::System::Stream>(transport.Get()), MakeConfig(options), nullptr,
         (data[1] & 0x20) != 0 ? std::make_shared<Lattix::Http::RequestHandlerMap>() : handlers, defaultHandler);
      watched = session;
      session->ProcessInput(kPreface, kPrefaceLength);
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (!watched.expired()) {
      if (std::chrono::steady_clock::now() > deadline) {
         abort();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
   return 0;
}
