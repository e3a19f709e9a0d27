#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Writer.h"

namespace OvoTest {

// Collects what the default logger writes while it lives, and lets a test wait
// (at most ten seconds) for a text that a pool thread is about to log.
class WatchedLog {
public:
   WatchedLog() : sink_(new Sink), writer_(Lattix::Service::CreateFileLogWriter(sink_, 7))
   {
      Output()->AddWriter(kName, writer_);
   }
   ~WatchedLog()
   {
      Lattix::Ref<Lattix::Service::LogWriter> removed;
      Output()->RemoveWriter(kName, removed);
   }
   WatchedLog(const WatchedLog&) = delete;
   WatchedLog& operator=(const WatchedLog&) = delete;

   std::string Text()
   {
      std::lock_guard<std::mutex> guard(sink_->lock);
      return sink_->text;
   }

   bool WaitForText(const std::string& text)
   {
      std::unique_lock<std::mutex> guard(sink_->lock);
      return sink_->written.wait_for(guard, std::chrono::seconds(10),
                                     [&] { return sink_->text.find(text) != std::string::npos; });
   }

   // The first whole line holding text; empty when there is none.
   std::string LineWith(const std::string& text)
   {
      std::string all = Text();
      size_t at = all.find(text);
      if (at == std::string::npos) {
         return std::string();
      }
      size_t start = all.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      size_t end = all.find('\n', at);
      return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
   }

private:
   static constexpr const char* kName = "test-watch";

   class Sink : public Lattix::Writer, public Lattix::ObjectImpl {
   public:
      void Write(const void* data, int32_t length) override
      {
         std::lock_guard<std::mutex> guard(lock);
         text.append(static_cast<const char*>(data), static_cast<size_t>(length));
         written.notify_all();
      }
      void Close() override {}

      std::mutex lock;
      std::condition_variable written;
      std::string text;
   };

   static Lattix::Ref<Lattix::Service::LogOutput> Output()
   {
      return Lattix::Service::GetDefaultLoggerSafe()->GetOutput();
   }

   Lattix::Ref<Sink> sink_;
   Lattix::Ref<Lattix::Service::LogWriter> writer_;
};

} // namespace OvoTest
