/*
 * Keeps each thread's membership in a pool, together with a process-wide mark for the main thread.
 * A thread calls Enter, Activate, Deactivate and Leave in that order, and the asserts on state
 * hold it to this. The sequence may nest within one pool, and depth counts the levels. The
 * outermost Enter takes a reference on the pool, which the matching Leave gives back.
 */
#include "lattix/asio/ThreadPoolTls.h"

#include <atomic>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

namespace {

thread_local ThreadPoolTls threadRecord = {nullptr, 0, false, ThreadPoolTls::OUTSIDE};
thread_local WorkQueue* currentQueue = nullptr;
thread_local WorkInfo* currentItem = nullptr;
std::atomic<bool> mainThreadMarked(false);

} // namespace

ThreadPoolTls& ThreadPoolTls::Current()
{
   return threadRecord;
}

bool ThreadPoolTls::Enter(ThreadPoolFair* pool)
{
   ThreadPoolTls& record = Current();
   if (record.depth > 0) {
      // Nesting is allowed only from an active thread and into the same pool.
      LATTIX_ASSERT(IsActive());
      LATTIX_ASSERT(record.pool == pool);
      record.depth += 1;
      return false;
   }
   LATTIX_ASSERT(record.state == OUTSIDE);
   LATTIX_ASSERT(record.pool == nullptr);
   pool->IncRef();
   record.pool = pool;
   record.state = ENTERED;
   record.depth = 1;
   return true;
}

void ThreadPoolTls::Activate(ThreadPoolFair* pool)
{
   ThreadPoolTls& record = Current();
   LATTIX_ASSERT(record.depth > 0);
   LATTIX_ASSERT(record.depth != 1 || record.state == ENTERED);
   LATTIX_ASSERT(record.pool == pool);
   record.state = ACTIVE;
}

bool ThreadPoolTls::IsActive()
{
   ThreadPoolTls& record = Current();
   if (record.state != ACTIVE) {
      return false;
   }
   LATTIX_ASSERT(record.depth > 0 && record.pool != nullptr);
   return true;
}

bool ThreadPoolTls::Deactivate(ThreadPoolFair* pool)
{
   ThreadPoolTls& record = Current();
   LATTIX_ASSERT(IsActive());
   LATTIX_ASSERT(record.pool == pool);
   // An inner level stays ACTIVE. At depth 2 this returns false and Leave goes down to 1; the next
   // Deactivate returns true and sets LEAVING.
   if (record.depth > 1) {
      return false;
   }
   record.state = LEAVING;
   return true;
}

void ThreadPoolTls::Leave(ThreadPoolFair* pool)
{
   ThreadPoolTls& record = Current();
   LATTIX_ASSERT(record.pool == pool);
   LATTIX_ASSERT(record.depth != 1 || record.state == LEAVING);
   record.depth -= 1;
   if (record.depth == 0) {
      ThreadPoolFair* held = record.pool;
      // The record is cleared before DecRef, which may destroy the pool, so code run by that
      // destruction already finds the thread outside.
      record.pool = nullptr;
      record.state = OUTSIDE;
      held->DecRef();
   }
}

WorkQueue*& ThreadPoolTls::CurrentQueue()
{
   return currentQueue;
}

WorkInfo*& ThreadPoolTls::CurrentItem()
{
   return currentItem;
}

void MarkMainThread()
{
   LATTIX_ASSERT(!mainThreadMarked.load());
   ThreadPoolTls::Current().isMainThread = true;
   LATTIX_ASSERT(!mainThreadMarked.exchange(true));
}

void UnmarkMainThreadForTests()
{
   LATTIX_ASSERT(IsMarkedMainThread());
   ThreadPoolTls::Current().isMainThread = false;
   mainThreadMarked.store(false);
}

bool IsMainThreadMarked()
{
   return mainThreadMarked.load();
}

bool IsMarkedMainThread()
{
   return mainThreadMarked.load() && ThreadPoolTls::Current().isMainThread;
}

ThreadPoolFair* GetCurrentPool()
{
   if (!ThreadPoolTls::IsActive()) {
      throw WrongThreadException();
   }
   // No reference is added: the pointer is good while the thread stays enlisted.
   return ThreadPoolTls::Current().pool;
}

ThreadPoolFair* GetThreadPoolOfThread()
{
   return ThreadPoolTls::Current().pool;
}

} // namespace System
} // namespace Lattix
