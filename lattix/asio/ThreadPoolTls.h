#pragma once

#include <cstdint>

namespace Lattix {
namespace System {

class ThreadPoolFair;
class WorkInfo;
class WorkQueue;

// The calling thread's membership in a pool. Touched only by its own thread.
struct ThreadPoolTls {
   enum State : int32_t {
      OUTSIDE = 0,
      ENTERED = 1,
      LEAVING = 2,
      ACTIVE = 3,
   };

   // Counted: holding it keeps the pool alive while the thread is enlisted.
   ThreadPoolFair* pool;
   int32_t depth;
   bool isMainThread;
   int32_t state;

   static ThreadPoolTls& Current();

   // True on the first (not nested) enlistment.
   static bool Enter(ThreadPoolFair* pool);
   static void Activate(ThreadPoolFair* pool);
   static bool IsActive();
   // True on the last delistment.
   static bool Deactivate(ThreadPoolFair* pool);
   static void Leave(ThreadPoolFair* pool);

   // The queue and item the thread is running, or null.
   static WorkQueue*& CurrentQueue();
   static WorkInfo*& CurrentItem();
};

// Once, by the application on its main thread after it enlisted in the pool.
void MarkMainThread();
bool IsMainThreadMarked();
// The calling thread is the marked main thread.
bool IsMarkedMainThread();
// Takes the mark back, on the thread that holds it, so that a test program that plays the main
// thread itself can still start an application later in the same process.
void UnmarkMainThreadForTests();

// The thread's pool when it is active there, else WrongThreadException.
ThreadPoolFair* GetCurrentPool();

// The pool the calling thread holds, whatever its state; null when none.
ThreadPoolFair* GetThreadPoolOfThread();

} // namespace System
} // namespace Lattix
