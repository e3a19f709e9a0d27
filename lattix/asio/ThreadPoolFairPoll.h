#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Condition.h"

namespace Lattix {
namespace System {

// A one-shot watch of a descriptor: when it is ready, functor is posted once to queue.
class ThreadPoolFair::PollableItem : public ObjectImpl {
public:
   enum Kind : int32_t {
      READ = 0,
      READ_ALT = 1,
      WRITE = 2,
   };

   PollableItem(int32_t watchedFd, int32_t watchKind, WorkQueue* targetQueue,
                const WorkQueue::Functor& postedFunctor)
      : fd(watchedFd), kind(watchKind), queue(targetQueue), functor(postedFunctor), fired(0)
   {
   }

   // True for the one caller that changes fired from 0 to 1: dispatch or cancel.
   bool MarkFired()
   {
      int32_t expected = 0;
      return fired.compare_exchange_strong(expected, 1);
   }

   const int32_t fd;
   const int32_t kind;
   const Ref<WorkQueue> queue;
   const WorkQueue::Functor functor;
   std::atomic<int32_t> fired;
};

// Watches served by one poll thread, which blocks in poll on all of them plus a wake pipe.
class ThreadPoolFair::PollContainer : public ObjectImpl {
public:
   PollContainer(int32_t wakeReadFd, int32_t wakeWriteFd, LockableObject* passMutex,
                 Condition* passCondition)
      : readFd(wakeReadFd),
        writeFd(wakeWriteFd),
        mutex(passMutex),
        condition(passCondition),
        count(0),
        stopping(false)
   {
   }

   // Guarded by the pool lock.
   std::list<Ref<PollableItem>> items;
   const int32_t readFd;
   const int32_t writeFd;
   // The handshake between a canceller and the poll thread.
   const Ref<LockableObject> mutex;
   const Ref<Condition> condition;
   // Armed watches: registered and not yet fired or cancelled.
   std::atomic<int32_t> count;
   std::atomic<bool> stopping;

protected:
   // Closes the wake pipe.
   ~PollContainer() override;
};

// A handle whose Cancel runs a functor.
class CancellableItem : public ScheduledItemMixin, public ObjectImpl {
public:
   explicit CancellableItem(const std::function<bool()>& cancel) : cancel_(cancel) {}

   bool Cancel() override { return cancel_(); }

protected:
   ~CancellableItem() override = default;

private:
   std::function<bool()> cancel_;
};

} // namespace System
} // namespace Lattix
