#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WaitableObjectImpl.h"

// A named, ranked, non-recursive mutex with a condition. A thread takes
// YoxMutex objects in falling rank and releases them in reverse order; every
// broken rule is fatal. Each thread's state towards a mutex is published as a
// thread-state marker: "LOCKING_YOX_MUTEX::<name>", "LOCKED_YOX_MUTEX::<name>",
// "WAITING_YOX_MUTEX::<name>".
class YoxMutex : public Lattix::ObjectImpl {
public:
   YoxMutex(const char* name, int32_t rank);
   YoxMutex(const std::string& name, int32_t rank);
   YoxMutex(const std::string& name, int32_t rank, int32_t ownerFlag, int32_t noWait);

   void Lock();
   void Unlock();
   // Milliseconds, 0 without a limit; the mutex is held again on return. False
   // when the time ran out.
   bool Wait(int64_t timeoutMillis);
   // The caller holds the mutex.
   void Signal();
   void Broadcast();
   bool IsLockedByCurrentThread();
   // The calling thread holds no YoxMutex at all.
   static bool NoneHeldByCurrentThread();
   // Once, during early initialisation.
   static void InitStatics();

   const std::string& GetName() const { return name_; }
   int32_t GetRank() const { return rank_; }
   int32_t GetOwnerFlag() const { return ownerFlag_; }

   // Holds the mutex for a scope.
   class ScopedLock {
   public:
      explicit ScopedLock(YoxMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
      ~ScopedLock() { Release(); }
      // Lets the mutex go before the end of the scope.
      void Release()
      {
         if (mutex_ != nullptr) {
            mutex_->Unlock();
            mutex_ = nullptr;
         }
      }
      ScopedLock(const ScopedLock&) = delete;
      ScopedLock& operator=(const ScopedLock&) = delete;

   private:
      YoxMutex* mutex_;
   };

protected:
   ~YoxMutex() override;

private:
   void MarkLocked();
   void MarkUnlocked();
   uint64_t PushMarker(const char* state);

   std::string name_;
   Lattix::Ref<Lattix::System::WaitableObjectImpl> waitable_;
   int32_t rank_;
   int32_t noWait_;
   // Kept only; the mutex does not consult it.
   int32_t ownerFlag_;
   // While held: the thread's innermost YoxMutex before this one.
   Lattix::Ref<YoxMutex> outer_;
   uint64_t markerIndex_ = 0;
};
