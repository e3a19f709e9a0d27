#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/YoxClock.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"
#include "lattix/posix/Time.h"

namespace OvoTest {

// A clock the test moves. Timed waits end, and delayed work runs (on the thread
// that calls Advance, in due order), only when the clock passes their time.
// Installed as the library's clock for its lifetime.
class TestClock : public YoxClock {
public:
   class Item : public Lattix::System::ScheduledItemMixin, public Lattix::ObjectImpl {
   public:
      bool Cancel() override
      {
         std::lock_guard<std::mutex> guard(lock_);
         bool wasPending = pending_;
         pending_ = false;
         return wasPending;
      }
      // True once: the item was still pending and is now taken.
      bool Take() { return Cancel(); }

   private:
      std::mutex lock_;
      bool pending_ = true;
   };

   TestClock() { Forwarder::Get().Install(this); }
   // Work that read the clock seam just before the test ended may still be on
   // its way in: the installed clock is a process-wide forwarder, and this waits
   // for the calls in flight (timed waits end as expired) before it goes.
   ~TestClock()
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         closing_ = true;
         for (auto& waiter : waiters_) {
            waiter->deadline = monotonic_;
         }
      }
      ExpireWaits();
      Forwarder::Get().Remove();
   }
   TestClock(const TestClock&) = delete;
   TestClock& operator=(const TestClock&) = delete;

   int64_t GetMonotonicTimeMicros() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      return monotonic_;
   }

   int64_t GetUtcTimeMicros() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      return utc_;
   }

   bool TimedWait(Lattix::System::WaitableObject* waitable, int64_t timeoutMicros) override
   {
      if (timeoutMicros < 0) {
         return false;
      }
      auto waiter = std::make_shared<Waiter>();
      waiter->waitable = waitable;
      {
         std::lock_guard<std::mutex> guard(lock_);
         waiter->deadline = monotonic_ + timeoutMicros;
         if (closing_ || waiter->deadline <= monotonic_) {
            return false;
         }
         waiters_.push_back(waiter);
      }
      // The caller holds the waitable's lock, and Advance takes it before it wakes
      // anyone, so an expiry cannot slip in between this check and the wait.
      if (!IsExpired(*waiter)) {
         waitable->Wait();
      }
      std::lock_guard<std::mutex> guard(lock_);
      for (auto position = waiters_.begin(); position != waiters_.end(); ++position) {
         if (*position == waiter) {
            waiters_.erase(position);
            break;
         }
      }
      return !waiter->expired;
   }

   void ScheduleIoWork(const Lattix::System::ThreadPool::ScheduledFunctor& functor, int64_t delayMicros,
                       Lattix::Ref<Lattix::System::ScheduledItem>& out) override
   {
      Lattix::Ref<Item> item(new Item);
      std::lock_guard<std::mutex> guard(lock_);
      queue_.emplace(std::make_pair(monotonic_ + delayMicros, nextSequence_++), Queued{item, functor});
      out = item;
      scheduled_.notify_all();
   }

   // Moves both readings by micros; runs the work that became due and ends the
   // timed waits whose time passed.
   void Advance(int64_t micros)
   {
      int64_t target = 0;
      {
         std::lock_guard<std::mutex> guard(lock_);
         target = monotonic_ + micros;
      }
      for (;;) {
         Queued next;
         {
            std::lock_guard<std::mutex> guard(lock_);
            if (queue_.empty() || queue_.begin()->first.first > target) {
               break;
            }
            MoveTo(queue_.begin()->first.first);
            next = queue_.begin()->second;
            queue_.erase(queue_.begin());
         }
         ExpireWaits();
         if (next.item->Take()) {
            next.functor(next.item.Get());
         }
      }
      {
         std::lock_guard<std::mutex> guard(lock_);
         MoveTo(target);
      }
      ExpireWaits();
   }

   // Sets the wall clock alone, also backwards, as a time adjustment does;
   // monotonic time, waits and due work stay as they are.
   void SetUtcTimeMicros(int64_t micros)
   {
      std::lock_guard<std::mutex> guard(lock_);
      utc_ = micros;
   }

   // Timed waits in progress, so a test can move the clock once a waiter waits.
   size_t WaitingCount()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return waiters_.size();
   }

   // Timed waits that Advance ended but whose threads have not woken yet: they
   // still count in WaitingCount.
   size_t EndedWaitingCount()
   {
      std::lock_guard<std::mutex> guard(lock_);
      size_t ended = 0;
      for (const auto& waiter : waiters_) {
         ended += waiter->expired ? 1 : 0;
      }
      return ended;
   }

   // The earliest end of a timed wait not ended yet; -1 without one.
   int64_t NextWaitDeadline()
   {
      std::lock_guard<std::mutex> guard(lock_);
      int64_t next = -1;
      for (const auto& waiter : waiters_) {
         if (!waiter->expired && (next < 0 || waiter->deadline < next)) {
            next = waiter->deadline;
         }
      }
      return next;
   }

   // Due times of the work not yet run or cancelled.
   std::vector<int64_t> PendingDueTimes()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return DueTimesLocked();
   }

   // Waits, bounded, until the pending due times satisfy done: work that other
   // threads schedule wakes it.
   bool WaitForPending(const std::function<bool(const std::vector<int64_t>&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock_);
      return scheduled_.wait_for(guard, limit, [&]() { return done(DueTimesLocked()); });
   }

private:
   std::vector<int64_t> DueTimesLocked()
   {
      std::vector<int64_t> due;
      for (auto& entry : queue_) {
         due.push_back(entry.first.first);
      }
      return due;
   }

   // Installed in the seam while a test clock lives; forwards each call to it,
   // and to the system's clock once it is gone. Remove waits for the calls in
   // flight; no lock is held across a call.
   class Forwarder : public YoxClock {
   public:
      static Forwarder& Get()
      {
         static Forwarder* forwarder = new Forwarder;
         return *forwarder;
      }

      void Install(TestClock* clock)
      {
         {
            std::lock_guard<std::mutex> guard(lock_);
            current_ = clock;
         }
         SetYoxClock(this);
      }

      void Remove()
      {
         SetYoxClock(nullptr);
         std::unique_lock<std::mutex> guard(lock_);
         current_ = nullptr;
         idle_.wait(guard, [this]() { return inFlight_ == 0; });
      }

      int64_t GetMonotonicTimeMicros() override
      {
         Call call(*this);
         return call.clock != nullptr ? call.clock->GetMonotonicTimeMicros()
                                      : Lattix::System::GetMonotonicTimeMicros();
      }

      int64_t GetUtcTimeMicros() override
      {
         Call call(*this);
         return call.clock != nullptr ? call.clock->GetUtcTimeMicros() : Lattix::System::GetSystemTimeMicros();
      }

      bool TimedWait(Lattix::System::WaitableObject* waitable, int64_t timeoutMicros) override
      {
         Call call(*this);
         return call.clock != nullptr ? call.clock->TimedWait(waitable, timeoutMicros)
                                      : waitable->TimedWait(timeoutMicros);
      }

      void ScheduleIoWork(const Lattix::System::ThreadPool::ScheduledFunctor& functor, int64_t delayMicros,
                          Lattix::Ref<Lattix::System::ScheduledItem>& out) override
      {
         Call call(*this);
         if (call.clock != nullptr) {
            call.clock->ScheduleIoWork(functor, delayMicros, out);
            return;
         }
         // Scheduled after the test's end: never runs.
         Lattix::Ref<Item> item(new Item);
         item->Cancel();
         out = item;
      }

   private:
      struct Call {
         explicit Call(Forwarder& owner) : forwarder(owner)
         {
            std::lock_guard<std::mutex> guard(forwarder.lock_);
            clock = forwarder.current_;
            if (clock != nullptr) {
               ++forwarder.inFlight_;
            }
         }
         ~Call()
         {
            if (clock == nullptr) {
               return;
            }
            std::lock_guard<std::mutex> guard(forwarder.lock_);
            if (--forwarder.inFlight_ == 0) {
               forwarder.idle_.notify_all();
            }
         }
         Forwarder& forwarder;
         TestClock* clock = nullptr;
      };

      std::mutex lock_;
      std::condition_variable idle_;
      TestClock* current_ = nullptr;
      int inFlight_ = 0;
   };

   struct Waiter {
      Lattix::Ref<Lattix::System::WaitableObject> waitable;
      int64_t deadline = 0;
      bool expired = false;
   };
   struct Queued {
      Lattix::Ref<Item> item;
      Lattix::System::ThreadPool::ScheduledFunctor functor;
   };

   bool IsExpired(const Waiter& waiter)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return waiter.expired;
   }

   // With lock_ held.
   void MoveTo(int64_t monotonic)
   {
      if (monotonic > monotonic_) {
         utc_ += monotonic - monotonic_;
         monotonic_ = monotonic;
      }
   }

   void ExpireWaits()
   {
      std::vector<Lattix::Ref<Lattix::System::WaitableObject>> woken;
      {
         std::lock_guard<std::mutex> guard(lock_);
         for (auto& waiter : waiters_) {
            if (!waiter->expired && waiter->deadline <= monotonic_) {
               waiter->expired = true;
               woken.push_back(waiter->waitable);
            }
         }
      }
      for (auto& waitable : woken) {
         waitable->Lock();
         waitable->Broadcast();
         waitable->Unlock();
      }
   }

   std::mutex lock_;
   bool closing_ = false;
   int64_t monotonic_ = 1000000000;
   int64_t utc_ = 1700000000000000;
   std::vector<std::shared_ptr<Waiter>> waiters_;
   std::map<std::pair<int64_t, int64_t>, Queued> queue_;
   std::condition_variable scheduled_;
   int64_t nextSequence_ = 0;
};

} // namespace OvoTest
