/*
 * Serves descriptor watches with dedicated threads, each polling one container's items plus a wake
 * pipe. Scheduling adds an item under the pool lock and writes to the pipe; the thread rebuilds
 * its descriptor set on every pass, polls, and posts the functors of ready items. Cancelling and
 * dispatching compete through MarkFired, and the winner alone lowers the container's count. Fired
 * items stay listed until the next BuildPollPass unlinks them. The container's mutex and condition
 * let a canceller wait for the end of a pass.
 */
#include "lattix/asio/ThreadPoolFairPoll.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

// After a failed poll the thread pauses, so that a lasting failure cannot spin.
const int64_t kPollErrorPauseMicros = 100000;

} // namespace

// The thread's closure and the cancel handles each hold a reference, so neither pipe end is
// closed, and its number reused, while one of them might still need it.
ThreadPoolFair::PollContainer::~PollContainer()
{
   close(readFd);
   close(writeFd);
}

void ThreadPoolFair::SchedulePollRead(const Functor& functor, WorkQueue* queue, int32_t fd,
                                      Ref<ScheduledItem>& out)
{
   SchedulePollableImpl(new PollableItem(fd, PollableItem::READ, queue, functor), out);
}

void ThreadPoolFair::SchedulePollReadAlt(const Functor& functor, WorkQueue* queue, int32_t fd,
                                         Ref<ScheduledItem>& out)
{
   SchedulePollableImpl(new PollableItem(fd, PollableItem::READ_ALT, queue, functor), out);
}

void ThreadPoolFair::SchedulePollWrite(const Functor& functor, WorkQueue* queue, int32_t fd,
                                       Ref<ScheduledItem>& out)
{
   SchedulePollableImpl(new PollableItem(fd, PollableItem::WRITE, queue, functor), out);
}

int32_t ThreadPoolFair::GetPollContainerCapacity()
{
   int32_t capacity = threadControl_->GetMaxPollDescriptors();
   // poll() refuses more descriptors than the process may open (EINVAL).
   struct rlimit limit;
   // For example, a maximum of 4096 and a limit of 1024 give 1024. A failed call or an unlimited
   // setting keeps the maximum.
   if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
       limit.rlim_cur < static_cast<rlim_t>(capacity)) {
      capacity = static_cast<int32_t>(limit.rlim_cur);
   }
   return capacity;
}

void ThreadPoolFair::SchedulePollableImpl(PollableItem* newItem, Ref<ScheduledItem>& out)
{
   // Declared ahead of the guard, so that on the shutdown path the item and its functor are
   // destroyed after the pool lock is released.
   Ref<PollableItem> item(newItem);
   Ref<PollContainer> container;
   {
      LockGuard guard(*this);
      if (IsShuttingDown()) {
         out = new CancellableItem([]() { return true; });
         return;
      }
      GetAvailablePollContainer(container);
      container->count += 1;
      container->items.push_back(item);
      // The item is in the list before the wake is written. Should the thread drain this wake
      // along with an older one, its next BuildPollPass still finds the item.
      threadControl_->Wake(container->writeFd);
   }
   Ref<ThreadPoolFair> self(this);
   out = new CancellableItem(
      [self, container, item]() { return self->CancelPollable(container.Get(), item.Get()); });
}

void ThreadPoolFair::GetAvailablePollContainer(Ref<PollContainer>& out)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   int32_t capacity = GetPollContainerCapacity();
   for (Ref<PollContainer>& container : pollContainers_) {
      // One place for the new item and one for the pipe: with a capacity of 1024, a count of 1022
      // still fits and 1023 does not.
      if (container->count.load() + 2 <= capacity) {
         out = container;
         return;
      }
   }
   Ref<LockableObject> mutex;
   GetSystemFactory()->CreateMutex(kPollContainerRank, mutex);
   Ref<Condition> condition;
   GetSystemFactory()->CreateCondition(condition);
   int32_t readFd;
   int32_t writeFd;
   threadControl_->CreateWakePipe(readFd, writeFd);
   Ref<PollContainer> container(new PollContainer(readFd, writeFd, mutex.Get(), condition.Get()));
   Ref<ThreadPoolFair> self(this);
   StartThread([self, container]() { self->RunPollThread(container.Get()); });
   pollContainers_.push_back(container);
   out = container;
}

void ThreadPoolFair::BuildPollPass(PollContainer* container, size_t limit,
                                   std::vector<Ref<PollableItem>>& items,
                                   std::vector<PollEntry>& descriptors,
                                   std::vector<Ref<PollableItem>>& unlinked)
{
   LATTIX_ASSERT(items.empty() && descriptors.empty());
   LockGuard guard(*this);
   int32_t armed = container->count.load();
   items.reserve(static_cast<size_t>(std::max(armed, 0)));
   descriptors.reserve(static_cast<size_t>(std::max(armed, 0)) + 1);
   for (auto entry = container->items.begin(); entry != container->items.end();) {
      if ((*entry)->fired.load() != 0) {
         unlinked.push_back(*entry);
         entry = container->items.erase(entry);
         continue;
      }
      if (items.size() < limit) {
         items.push_back(*entry);
         descriptors.push_back(PollEntry{(*entry)->fd, (*entry)->kind});
      }
      ++entry;
   }
   // Last, so that positions below items.size() match in both vectors. With three items the pipe
   // is entry 3, which DispatchPollPass skips as out of range.
   descriptors.push_back(PollEntry{container->readFd, 0});
   // Additions need the pool lock held here, while dispatch and cancel lower the count without it,
   // so meanwhile it can only fall.
   LATTIX_ASSERT(container->count.load() <= armed);
}

void ThreadPoolFair::DispatchPollPass(PollContainer* container,
                                      const std::vector<Ref<PollableItem>>& items,
                                      const std::vector<int32_t>& ready)
{
   for (int32_t index : ready) {
      if (index < 0 || static_cast<size_t>(index) >= items.size()) {
         continue;
      }
      PollableItem* item = items[static_cast<size_t>(index)].Get();
      if (!item->MarkFired()) {
         continue;
      }
      int32_t before = container->count.fetch_sub(1);
      LATTIX_ASSERT(before > 0);
      item->queue->Post(item->functor);
   }
}

void ThreadPoolFair::RunPollThread(PollContainer* container)
{
   EnlistThread();
   struct Delist {
      ~Delist() { pool->DelistThread(); }
      ThreadPoolFair* pool;
   } delist{this};
   threadControl_->SetThreadName(threadNamePrefix_ + "poll");
   std::vector<Ref<PollableItem>> items;
   std::vector<PollEntry> descriptors;
   std::vector<Ref<PollableItem>> unlinked;
   std::vector<int32_t> ready;
   // Halved after each failed poll, so that a set the system refuses shrinks.
   size_t errorLimit = std::numeric_limits<size_t>::max();
   for (;;) {
      items.clear();
      descriptors.clear();
      unlinked.clear();
      int32_t capacity = GetPollContainerCapacity();
      size_t limit = std::min(static_cast<size_t>(std::max(capacity - 1, 0)), errorLimit);
      BuildPollPass(container, limit, items, descriptors, unlinked);
      // Drops the list's references here, after the lock is released, because destroying a functor
      // can run arbitrary code.
      unlinked.clear();
      LATTIX_ASSERT(descriptors.size() <= static_cast<size_t>(threadControl_->GetMaxPollDescriptors()));
      bool polled = true;
      try {
         threadControl_->Poll(descriptors, ready);
      } catch (const std::exception& error) {
         polled = false;
         if (LATTIX_LOG_ENABLED(logger_, Service::LOG_ERROR)) {
            Service::Logger::Log(logger_.Get(), Service::LOG_ERROR,
                                 "Polling %1 descriptors failed: %2",
                                 static_cast<int32_t>(descriptors.size()), error);
         }
      }
      {
         LockGuard guard(*container->mutex);
         // Done after failed passes too, and before the stop check, so that no canceller is left
         // waiting on a thread that has ended.
         container->condition->Broadcast();
         if (container->stopping.load()) {
            break;
         }
         threadControl_->DrainWake(container->readFd);
      }
      if (!polled) {
         // For example, 8 items shrink to 4, 2, 1 and then none, which leaves the pipe alone. The
         // failed pass is not dispatched, since ready may still hold positions from an earlier
         // one.
         errorLimit = items.size() / 2;
         SleepMicros(kPollErrorPauseMicros);
         continue;
      }
      errorLimit = std::numeric_limits<size_t>::max();
      DispatchPollPass(container, items, ready);
   }
}

bool ThreadPoolFair::CancelPollable(PollContainer* container, PollableItem* item)
{
   if (!item->MarkFired()) {
      return false;
   }
   int32_t before = container->count.fetch_sub(1);
   LATTIX_ASSERT(before > 0);
   LockGuard guard(*container->mutex);
   // Once stopping is set the thread may be gone and nobody would broadcast, so the wait is
   // skipped.
   if (!container->stopping.load()) {
      // The poll thread may still report the item in the pass it is polling.
      threadControl_->Wake(container->writeFd);
      container->condition->Wait(container->mutex.Get());
   }
   return true;
}

void ThreadPoolFair::StopPollContainer(PollContainer* container)
{
   // Holding the mutex keeps the flag from changing between a canceller's check and its wait;
   // otherwise the last broadcast could be missed.
   LockGuard guard(*container->mutex);
   container->stopping.store(true);
   threadControl_->Wake(container->writeFd);
}

} // namespace System
} // namespace Lattix
