#pragma once

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"
#include "lattix/main/Session.h"
#include "lattix/main/SessionPool.h"
#include "lattix/main/SessionServices.h"

namespace OvoTest {

// A manual clock and a delayed-callback queue that runs only when the test
// moves the clock. Installed for its lifetime; the services installed before
// (the application's, once a suite has started it) come back after.
class FakeSessionServices : public Lattix::SessionServices {
public:
   class Item : public Lattix::System::ScheduledItemMixin, public Lattix::ObjectImpl {
   public:
      bool Cancel() override
      {
         bool wasPending = pending;
         pending = false;
         return wasPending;
      }
      bool pending = true;
   };

   FakeSessionServices() : previous_(Lattix::GetSessionServices()) { Lattix::SetSessionServices(this); }
   ~FakeSessionServices() { Lattix::SetSessionServices(previous_); }
   FakeSessionServices(const FakeSessionServices&) = delete;
   FakeSessionServices& operator=(const FakeSessionServices&) = delete;

   int64_t GetMonotonicTimeMicros() override { return now; }

   bool Schedule(const Lattix::System::ThreadPool::ScheduledFunctor& callback,
                 int64_t delayMicros, Lattix::Ref<Lattix::System::ScheduledItem>& out) override
   {
      Lattix::Ref<Item> item(new Item);
      std::lock_guard<std::mutex> guard(queueLock_);
      // As the framework's timers do, a delay past the clock's end is due at its end.
      queue_.emplace(std::make_pair(Lattix::SaturatingAdd(now, delayMicros), nextSequence_++),
                     Queued{item, callback});
      out = item;
      return true;
   }

   void GetSessionPool(Lattix::Ref<Lattix::SessionPool>& out) override { out = pool; }
   void GetConfigRootView(Lattix::Ref<Lattix::Service::Config::View>& out) override
   {
      out = nullptr;
   }

   // Moves the clock and runs every callback that became due, in due order,
   // on the calling thread.
   void Advance(int64_t micros)
   {
      int64_t target = now + micros;
      for (;;) {
         Queued queued;
         {
            std::lock_guard<std::mutex> guard(queueLock_);
            if (queue_.empty() || queue_.begin()->first.first > target) {
               break;
            }
            auto next = queue_.begin();
            queued = next->second;
            now = std::max(now.load(), next->first.first);
            queue_.erase(next);
         }
         if (queued.item->pending) {
            queued.item->pending = false;
            queued.callback(queued.item.Get());
         }
      }
      now = target;
   }

   // Due times of the callbacks still pending.
   std::vector<int64_t> PendingDueTimes()
   {
      std::lock_guard<std::mutex> guard(queueLock_);
      std::vector<int64_t> due;
      for (auto& entry : queue_) {
         if (entry.second.item->pending) {
            due.push_back(entry.first.first);
         }
      }
      return due;
   }

   // Drops the queued callbacks, and with them their references to the pool.
   void Clear()
   {
      std::lock_guard<std::mutex> guard(queueLock_);
      queue_.clear();
   }

   std::atomic<int64_t> now{1000000000};
   Lattix::Ref<Lattix::SessionPool> pool;

private:
   struct Queued {
      Lattix::Ref<Item> item;
      Lattix::System::ThreadPool::ScheduledFunctor callback;
   };
   std::mutex queueLock_;
   std::map<std::pair<int64_t, int64_t>, Queued> queue_;
   int64_t nextSequence_ = 0;
   Lattix::SessionServices* previous_;
};

} // namespace OvoTest
