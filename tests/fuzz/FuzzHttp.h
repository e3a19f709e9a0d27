#pragma once

// What the HTTP fuzz targets share: a started thread pool, a client's bytes
// as an in-memory stream whose every completion is posted, a watch on the
// stream's release, and a request handler whose behaviour each request's
// path chooses.
#include <stdlib.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/http/Http.h"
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
#include "lattix/system/BindingInfo.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"

namespace OvoFuzz {

// A started pool with the fuzzing thread enlisted: the code under test posts
// its completions, dispatch jobs and timers there. Logging is off.
inline void StartHttpPool()
{
   Lattix::SetStaticInitCompleted();
   Lattix::Service::LogManager::Get()->SetLoggerLevel("", "none", true);
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateScratchConfig(config);
   Lattix::Ref<Lattix::Service::Config::View> view;
   config->GetView("lattix/threadPool", view);
   Lattix::Ref<Lattix::System::ThreadControl> control(new Lattix::System::ThreadControlPosix);
   static Lattix::Ref<Lattix::System::ThreadPoolFair> pool(
      new Lattix::System::ThreadPoolFair(view.Get(), control.Get()));
   pool->Init();
   pool->EnlistThread();
}

// The size of the stream's reads the option byte chooses: 1 to 128 bytes,
// else a multiple of 170; large inputs in at most about 256 reads, so that
// runs stay quick.
inline size_t ReadPieceSize(uint8_t option, size_t length)
{
   size_t piece = option < 128 ? 1 + static_cast<size_t>(option) : static_cast<size_t>(option - 127) * 170;
   return std::max(piece, length / 256);
}

// The service's settings as it reads them from the configuration text.
inline void ReadServerSettings(const char* text, const Lattix::Ref<Lattix::Service::Logger>& logger,
                               Lattix::Http::HttpSvcSettings& out)
{
   std::string copy = text;
   Lattix::Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateXmlConfigFromString(copy, config);
   config->Load();
   Lattix::Ref<Lattix::Service::Config::View> root;
   config->GetRootView(root);
   Lattix::Http::ReadHttpSvcSettings(root.Get(), logger.Get(), Lattix::Http::GetDefaultSecurityHeaders(), out);
}

// Set once the stream's last reference went: the connection, its requests
// and its timers let go of it.
class ReleaseWatch {
public:
   void Released()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      released_ = true;
      changed_.notify_all();
   }

   // Aborts unless released within the limit: a connection kept alive, or a
   // completion never delivered, holds its stream.
   void AwaitRelease()
   {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!changed_.wait_for(hold, std::chrono::seconds(20), [this]() { return released_; })) {
         abort();
      }
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   bool released_ = false;
};

class LoopbackBinding : public Lattix::System::TCPBindingInfo, public Lattix::ObjectImpl {
public:
   explicit LoopbackBinding(int port) : port_(port) {}

   std::string GetAddress() const override { return "127.0.0.1"; }
   int GetPort() const override { return port_; }

private:
   const int port_;
};

// The client's bytes, handed out at most `piece` at a time and then the end.
// Writes are taken (every byte touched) until writeLimit bytes went, then
// fail, as a client that stops reading and resets would. One read and one
// asynchronous write at a time; every completion is posted, never run inside
// the call, and a read's bytes are copied only when it completes.
class MemoryStream : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   static constexpr uint64_t NO_LIMIT = UINT64_MAX;

   MemoryStream(std::string input, size_t piece, uint64_t writeLimit, const std::shared_ptr<ReleaseWatch>& watch)
      : input_(std::move(input)), piece_(std::max<size_t>(piece, 1)), writeLimit_(writeLimit), watch_(watch)
   {
   }

   std::string ToString() const override { return "<memory stream>"; }

   // For a transport written and read only asynchronously: a blocking call aborts.
   void RefuseBlockingCalls() { blockingRefused_ = true; }

   void Write(const char* data, int32_t length) override
   {
      if (blockingRefused_) {
         abort();
      }
      struct iovec buffer = {const_cast<char*>(data), static_cast<size_t>(std::max(length, 0))};
      if (length < 0) {
         abort();
      }
      Lattix::Exception* failure = Take(&buffer, 1);
      if (failure != nullptr) {
         std::unique_ptr<Lattix::Exception> owned(failure);
         owned->Throw();
      }
   }
   void WriteV(const struct iovec* buffers, uint64_t count) override
   {
      if (blockingRefused_) {
         abort();
      }
      Lattix::Exception* failure = Take(buffers, static_cast<size_t>(count));
      if (failure != nullptr) {
         std::unique_ptr<Lattix::Exception> owned(failure);
         owned->Throw();
      }
   }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      if (length < 0) {
         abort();
      }
      AsyncWriteV({{const_cast<char*>(data), static_cast<size_t>(length)}}, callback);
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      // One write at a time, as every writer promises.
      if (writing_.exchange(true)) {
         abort();
      }
      Lattix::Exception* failure = Take(buffers.data(), buffers.size());
      Lattix::Ref<MemoryStream> self(this);
      Lattix::Http::Http2ThreadPool()->ScheduleIOCompletion(failure, 0,
                                                            [self, callback](Lattix::Exception* error, int32_t) {
                                                               self->writing_.store(false);
                                                               callback(self.Get(), error);
                                                            });
   }

   int32_t Read(char* buffer, int32_t size) override
   {
      if (size < 0 || reading_.load() || blockingRefused_) {
         abort();
      }
      size_t count = 0;
      Lattix::Exception* failure = Give(buffer, static_cast<size_t>(size), count);
      if (failure != nullptr) {
         std::unique_ptr<Lattix::Exception> owned(failure);
         owned->Throw();
      }
      return static_cast<int32_t>(count);
   }
   // A read of nothing waits for readability, as the accept path's does.
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      if (size < 0 || (size > 0 && buffer == nullptr) || reading_.exchange(true)) {
         abort();
      }
      Lattix::Ref<MemoryStream> self(this);
      Lattix::Http::Http2ThreadPool()->Post([self, buffer, size, callback]() {
         size_t count = 0;
         Lattix::Exception* failure = self->Give(buffer, static_cast<size_t>(size), count);
         std::unique_ptr<Lattix::Exception> owned(failure);
         self->reading_.store(false);
         callback(self.Get(), owned.get(), static_cast<int32_t>(count));
      });
   }
   void SetWriteTimeout(int64_t, int32_t, const char*) override {}
   void SetReadTimeout(int64_t, int32_t, const char*) override {}
   void Close() override
   {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
   }
   // A loopback TCP connection, as the agent's ports have.
   bool GetBindingInfo(const std::type_info& type, Lattix::Ref<Lattix::System::BindingInfo>& local,
                       Lattix::Ref<Lattix::System::BindingInfo>& remote) override
   {
      local = nullptr;
      remote = nullptr;
      if (type != typeid(Lattix::System::TCPBindingInfo)) {
         return false;
      }
      local = new LoopbackBinding(9089);
      remote = new LoopbackBinding(40000);
      return true;
   }

   bool IsClosed()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return closed_;
   }

protected:
   ~MemoryStream() override { watch_->Released(); }

private:
   // A failure to hand back (owned by the caller), or null.
   Lattix::Exception* Take(const struct iovec* buffers, size_t count)
   {
      // The buffers must be readable until the write completes.
      uint8_t sum = 0;
      size_t total = 0;
      for (size_t i = 0; i < count; ++i) {
         for (size_t j = 0; j < buffers[i].iov_len; ++j) {
            sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(buffers[i].iov_base)[j]);
         }
         total += buffers[i].iov_len;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      checksum_ = static_cast<uint8_t>(checksum_ + sum);
      if (closed_) {
         return new Lattix::IOException("closed");
      }
      if (writeLimit_ != NO_LIMIT && written_ + total > writeLimit_) {
         return new Lattix::IOException("connection reset by peer");
      }
      written_ += total;
      return nullptr;
   }

   Lattix::Exception* Give(char* buffer, size_t size, size_t& count)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (closed_) {
         return new Lattix::IOException("closed");
      }
      count = std::min({size, piece_, input_.size() - offset_});
      if (count > 0) {
         memcpy(buffer, input_.data() + offset_, count);
      }
      offset_ += count;
      return nullptr;
   }

   const std::string input_;
   const size_t piece_;
   const uint64_t writeLimit_;
   std::shared_ptr<ReleaseWatch> watch_;
   std::mutex mutex_;
   size_t offset_ = 0;
   bool closed_ = false;
   uint64_t written_ = 0;
   uint8_t checksum_ = 0;
   std::atomic<bool> reading_{false};
   std::atomic<bool> writing_{false};
   bool blockingRefused_ = false;
};

// Answers every request, as its path's first segment says:
//   /           GET and HEAD at once, other methods once the body was read
//               asynchronously to its end (the answer is its length);
//   /sync       the body read with blocking reads;
//   /part       at most 100 bytes of the body read, the rest left;
//   /continue   "100 Continue" first, then as /;
//   /status     403 at once, the body unread;
//   /big?n=N    N KB (at most 1024) in 1000-byte writes, with a preset
//               length when the query also says "length";
//   /async?n=N  the same with asynchronous writes;
//   /reset      a server error once part of the body was read;
//   /drop       no answer: the response is let go unfinished;
//   /throw      the handler throws.
// Any failure of the response (the client gone) ends the answer.
class FuzzHandler : public Lattix::Http::RequestHandlerMixin, public Lattix::ObjectImpl {
public:
   FuzzHandler() : RequestHandlerMixin(nullptr) {}

   void HandleGet(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Serve(request, response, false);
   }
   void HandleHead(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Serve(request, response, false);
   }
   void HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Serve(request, response, true);
   }
   void HandlePut(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Serve(request, response, true);
   }
   void HandleDelete(Lattix::Http::Request* request, Lattix::Http::Response* response) override
   {
      Serve(request, response, true);
   }
   void OnAttached() override {}
   void OnDetached() override {}
   bool IsExclusive() override { return false; }

private:
   struct Reading {
      Lattix::Ref<Lattix::Http::Request> request;
      Lattix::Ref<Lattix::Http::Response> response;
      char piece[1024];
      size_t total = 0;
      size_t limit = SIZE_MAX;
      bool reset = false;
   };

   struct Writing {
      Lattix::Ref<Lattix::Http::Response> response;
      std::string block;
      size_t left = 0;
   };

   // Blocking reads and writes hold a pool thread each until the peer moves:
   // two at a time at most, so that they never hold every thread the
   // completions they wait for need. Past that the forms without blocking serve.
   class BlockingTurn {
   public:
      BlockingTurn() : taken_(Count().fetch_add(1) < 2) {}
      ~BlockingTurn() { Count().fetch_sub(1); }
      BlockingTurn(const BlockingTurn&) = delete;
      BlockingTurn& operator=(const BlockingTurn&) = delete;
      bool Taken() const { return taken_; }

   private:
      static std::atomic<int32_t>& Count()
      {
         static std::atomic<int32_t> count{0};
         return count;
      }

      const bool taken_;
   };

   static std::string Segment(const std::string& uri)
   {
      size_t end = uri.find_first_of("/?#", 1);
      return uri.substr(0, end);
   }

   // N of "n=N" in the query, at most 1024; 64 without one.
   static size_t Kilobytes(const std::string& uri)
   {
      size_t at = uri.find("n=");
      if (at == std::string::npos) {
         return 64;
      }
      size_t value = 0;
      for (size_t i = at + 2; i < uri.size() && i < at + 6 && uri[i] >= '0' && uri[i] <= '9'; ++i) {
         value = value * 10 + static_cast<size_t>(uri[i] - '0');
      }
      return std::min<size_t>(value, 1024);
   }

   static void Serve(Lattix::Http::Request* request, Lattix::Http::Response* response, bool withBody)
   {
      std::string uri = request->GetUri();
      std::string segment = Segment(uri);
      if (segment == "/throw") {
         throw Lattix::InvalidStateException("handler failed");
      }
      if (segment == "/drop") {
         return;
      }
      try {
         BlockingTurn turn;
         if (segment == "/status") {
            response->SendStatus(Lattix::Http::GetHttpStatus(403));
         } else if (segment == "/big" || segment == "/async") {
            auto writing = std::make_shared<Writing>();
            writing->response = response;
            writing->block.assign(1000, 'b');
            writing->left = Kilobytes(uri) * 1024;
            if (uri.find("length") != std::string::npos) {
               response->SetContentLength(static_cast<int64_t>(writing->left));
            }
            if (segment == "/big" && turn.Taken()) {
               WriteAll(writing);
            } else {
               WriteNext(writing);
            }
         } else if (segment == "/sync" && turn.Taken()) {
            ReadSync(request, response);
         } else if (!withBody) {
            Answer(response, request->GetMethod() == Lattix::Http::METHOD_HEAD ? "" : "get");
         } else {
            if (segment == "/continue") {
               response->SendContinue();
            }
            auto reading = std::make_shared<Reading>();
            reading->request = request;
            reading->response = response;
            if (segment == "/part" || segment == "/reset") {
               reading->limit = 100;
            }
            reading->reset = segment == "/reset";
            ReadNext(reading);
         }
      } catch (const Lattix::Exception&) {
      }
   }

   static void Answer(Lattix::Http::Response* response, const std::string& text)
   {
      try {
         if (!text.empty()) {
            response->Write(text.data(), static_cast<int32_t>(text.size()));
         }
         response->Complete();
      } catch (const Lattix::Exception&) {
      }
   }

   static void ReadSync(Lattix::Http::Request* request, Lattix::Http::Response* response)
   {
      char piece[700];
      size_t total = 0;
      try {
         for (;;) {
            int32_t count = request->Read(piece, sizeof piece);
            if (count <= 0) {
               break;
            }
            if (count > static_cast<int32_t>(sizeof piece)) {
               abort();
            }
            total += static_cast<size_t>(count);
         }
      } catch (const Lattix::Exception&) {
      }
      Answer(response, std::to_string(total));
   }

   static void ReadNext(const std::shared_ptr<Reading>& reading)
   {
      if (reading->total >= reading->limit) {
         Finish(reading);
         return;
      }
      reading->request->AsyncRead(reading->piece, sizeof reading->piece,
                                  [reading](Lattix::Http::Request*, Lattix::Exception* error, int32_t count) {
                                     if (count > static_cast<int32_t>(sizeof reading->piece)) {
                                        abort();
                                     }
                                     if (error != nullptr || count <= 0) {
                                        Finish(reading);
                                        return;
                                     }
                                     reading->total += static_cast<size_t>(count);
                                     try {
                                        ReadNext(reading);
                                     } catch (const Lattix::Exception&) {
                                        Finish(reading);
                                     }
                                  });
   }

   static void Finish(const std::shared_ptr<Reading>& reading)
   {
      if (!reading->reset) {
         Answer(reading->response.Get(), std::to_string(reading->total));
         return;
      }
      try {
         reading->response->ResetWithServerErrorAndClose();
         reading->response->Complete();
      } catch (const Lattix::Exception&) {
      }
   }

   static void WriteAll(const std::shared_ptr<Writing>& writing)
   {
      while (writing->left > 0) {
         size_t count = std::min(writing->left, writing->block.size());
         writing->response->Write(writing->block.data(), static_cast<int32_t>(count));
         writing->left -= count;
      }
      writing->response->Complete();
   }

   static void WriteNext(const std::shared_ptr<Writing>& writing)
   {
      if (writing->left == 0) {
         writing->response->Complete();
         return;
      }
      size_t count = std::min(writing->left, writing->block.size());
      writing->left -= count;
      writing->response->AsyncWrite(writing->block.data(), static_cast<int32_t>(count),
                                    [writing](Lattix::Http::Response*, Lattix::Exception* error) {
                                       if (error != nullptr) {
                                          return;
                                       }
                                       try {
                                          WriteNext(writing);
                                       } catch (const Lattix::Exception&) {
                                       }
                                    });
   }
};

// The handler under each of its paths.
inline std::shared_ptr<Lattix::Http::RequestHandlerMap> FuzzHandlerMap(const Lattix::Ref<Lattix::Http::RequestHandler>& handler)
{
   auto handlers = std::make_shared<Lattix::Http::RequestHandlerMap>();
   for (const char* path : {"/", "/sync", "/part", "/continue", "/status", "/big", "/async", "/reset", "/drop",
                            "/throw"}) {
      (*handlers)[path] = handler;
   }
   return handlers;
}

} // namespace OvoFuzz
