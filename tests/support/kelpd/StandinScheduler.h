#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace KelpdStandin {

// Work due at a time, run by one thread in order.
class Scheduler {
public:
   Scheduler() : thread_([this] { Loop(); }) {}
   ~Scheduler()
   {
      {
         std::lock_guard<std::mutex> hold(lock_);
         stopping_ = true;
      }
      wake_.notify_all();
      thread_.join();
   }

   void After(int64_t millis, std::function<void()> work)
   {
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
      {
         std::lock_guard<std::mutex> hold(lock_);
         queue_.emplace(due, std::make_pair(sequence_++, std::move(work)));
      }
      wake_.notify_all();
   }

private:
   using Due = std::chrono::steady_clock::time_point;

   void Loop()
   {
      std::unique_lock<std::mutex> hold(lock_);
      while (!stopping_) {
         if (queue_.empty()) {
            wake_.wait(hold);
            continue;
         }
         auto first = queue_.begin();
         if (first->first > std::chrono::steady_clock::now()) {
            wake_.wait_until(hold, first->first);
            continue;
         }
         std::function<void()> work = std::move(first->second.second);
         queue_.erase(first);
         hold.unlock();
         try {
            work();
         } catch (const std::exception& failure) {
            std::fprintf(stderr, "kelpd-standin: scheduled work failed: %s\n", failure.what());
         }
         hold.lock();
      }
   }

   std::mutex lock_;
   std::condition_variable wake_;
   std::multimap<Due, std::pair<uint64_t, std::function<void()>>> queue_;
   uint64_t sequence_ = 0;
   bool stopping_ = false;
   std::thread thread_;
};

} // namespace KelpdStandin
