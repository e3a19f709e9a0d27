#pragma once

#include "lattix/posix/NativeCondition.h"
#include "lattix/system/NativeMutex.h"

#include <atomic>
#include <cstdint>

namespace Lattix {
namespace System {

// The cores of the reader/writer lock. The state word counts the readers; INT32_MIN means
// a writer holds the lock. The writer mutex is held for the whole write hold. These cores
// know nothing of threads' holdings: RWLockWithTls keeps them.

// Readers are never held back by waiting writers.
class UnfairRWLockImpl {
public:
   UnfairRWLockImpl();
   ~UnfairRWLockImpl();
   UnfairRWLockImpl(const UnfairRWLockImpl&) = delete;
   UnfairRWLockImpl& operator=(const UnfairRWLockImpl&) = delete;

   void LockRead();
   void UnlockRead();
   void LockWrite();
   void UnlockWrite();
   // Turns the caller's only read hold into a write hold; false when another upgrade runs.
   bool TryUpgrade();
   // Turns the caller's write hold into a read hold.
   void Downgrade();

private:
   void WakeOneWriter();

   std::atomic<int32_t> state_;
   NativeMutex writerMutex_;
   std::atomic<bool> upgrading_;
   NativeMutex upgradeMutex_;
   NativeCondition cond_;
   int32_t waitingWriters_;
};

// New readers queue behind waiting writers.
class FairRWLockImpl {
public:
   FairRWLockImpl();
   ~FairRWLockImpl();
   FairRWLockImpl(const FairRWLockImpl&) = delete;
   FairRWLockImpl& operator=(const FairRWLockImpl&) = delete;

   void LockRead();
   void UnlockRead();
   void LockWrite();
   void UnlockWrite();
   bool TryUpgrade();
   void Downgrade();

private:
   // Auto-reset: set by the last reader, taken by one waiting writer.
   class DrainEvent {
   public:
      DrainEvent();
      ~DrainEvent();
      void Set();
      void Wait();

   private:
      NativeMutex mutex_;
      NativeCondition cond_;
      bool signalled_;
      int32_t waiters_;
   };

   void LockReadSlow();

   std::atomic<int32_t> state_;
   NativeMutex writerMutex_;
   std::atomic<bool> upgrading_;
   NativeMutex upgradeMutex_;
   // Writers (and an upgrader) waiting; while above 0 new readers take the slow path.
   std::atomic<int32_t> writerGate_;
   DrainEvent drained_;
};

} // namespace System
} // namespace Lattix
