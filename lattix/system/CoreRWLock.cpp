#include "lattix/system/CoreRWLock.h"

#include "lattix/main/Panic.h"

#include <climits>

namespace Lattix {
namespace System {

namespace {

const int32_t kWriterHolds = INT32_MIN;

// A reader met a writer: take the increment back unless the writer left meanwhile
// (its store of the state word then already dropped it).
void TakeBackReadIncrement(std::atomic<int32_t>& state, int32_t old)
{
   LATTIX_ASSERT(old != -1);
   int32_t expected = old + 1;
   state.compare_exchange_strong(expected, kWriterHolds);
}

// The slow path of a reader: wait for the writer through its mutex.
void LockReadBehindWriter(std::atomic<int32_t>& state, NativeMutex& writerMutex)
{
   writerMutex.Lock();
   LATTIX_ASSERT(state.load() >= 0);
   state.fetch_add(1);
   writerMutex.Unlock();
}

// Lets a pending upgrade finish before this writer tries again.
void StepAsideForUpgrade(NativeMutex& writerMutex, NativeMutex& upgradeMutex)
{
   writerMutex.Unlock();
   upgradeMutex.Lock();
   upgradeMutex.Unlock();
}

} // namespace

UnfairRWLockImpl::UnfairRWLockImpl() : state_(0), upgrading_(false), waitingWriters_(0)
{
   cond_.Init();
}

UnfairRWLockImpl::~UnfairRWLockImpl()
{
   cond_.Destroy();
}

void UnfairRWLockImpl::LockRead()
{
   int32_t old = state_.fetch_add(1);
   if (old >= 0) {
      return;
   }
   TakeBackReadIncrement(state_, old);
   LockReadBehindWriter(state_, writerMutex_);
}

void UnfairRWLockImpl::UnlockRead()
{
   int32_t old = state_.fetch_sub(1);
   if (old != 1) {
      return;
   }
   // A placeholder reader keeps writers out while the last reader wakes one of them.
   int32_t expected = 0;
   if (!state_.compare_exchange_strong(expected, 1)) {
      return;
   }
   writerMutex_.Lock();
   WakeOneWriter();
   state_.fetch_sub(1);
   writerMutex_.Unlock();
}

void UnfairRWLockImpl::LockWrite()
{
   writerMutex_.Lock();
   for (;;) {
      int32_t expected = 0;
      if (state_.compare_exchange_strong(expected, kWriterHolds)) {
         return;
      }
      if (upgrading_.load()) {
         StepAsideForUpgrade(writerMutex_, upgradeMutex_);
         writerMutex_.Lock();
         continue;
      }
      ++waitingWriters_;
      cond_.Wait(writerMutex_);
      --waitingWriters_;
   }
}

void UnfairRWLockImpl::UnlockWrite()
{
   state_.store(0, std::memory_order_release);
   WakeOneWriter();
   writerMutex_.Unlock();
}

bool UnfairRWLockImpl::TryUpgrade()
{
   bool expectedFlag = false;
   if (!upgrading_.compare_exchange_strong(expectedFlag, true)) {
      return false;
   }
   upgradeMutex_.Lock();
   writerMutex_.Lock();
   state_.fetch_sub(1);
   for (;;) {
      int32_t expected = 0;
      if (state_.compare_exchange_strong(expected, kWriterHolds)) {
         break;
      }
      ++waitingWriters_;
      cond_.Wait(writerMutex_);
      --waitingWriters_;
   }
   upgrading_.store(false);
   upgradeMutex_.Unlock();
   return true;
}

void UnfairRWLockImpl::Downgrade()
{
   state_.store(1);
   WakeOneWriter();
   writerMutex_.Unlock();
}

// The caller owns the writer mutex.
void UnfairRWLockImpl::WakeOneWriter()
{
   LATTIX_ASSERT(writerMutex_.IsLocked());
   if (waitingWriters_ > 0) {
      cond_.Signal();
   }
}

FairRWLockImpl::DrainEvent::DrainEvent() : signalled_(false), waiters_(0)
{
   cond_.Init();
}

FairRWLockImpl::DrainEvent::~DrainEvent()
{
   cond_.Destroy();
}

void FairRWLockImpl::DrainEvent::Set()
{
   NativeMutex::ScopedLock guard(mutex_);
   signalled_ = true;
   if (waiters_ > 0) {
      cond_.Signal();
   }
}

void FairRWLockImpl::DrainEvent::Wait()
{
   NativeMutex::ScopedLock guard(mutex_);
   ++waiters_;
   while (!signalled_) {
      cond_.Wait(mutex_);
   }
   signalled_ = false;
   --waiters_;
}

FairRWLockImpl::FairRWLockImpl() : state_(0), upgrading_(false), writerGate_(0) {}

FairRWLockImpl::~FairRWLockImpl() = default;

void FairRWLockImpl::LockRead()
{
   if (writerGate_.load() > 0) {
      LockReadSlow();
      return;
   }
   int32_t old = state_.fetch_add(1);
   if (old >= 0) {
      return;
   }
   TakeBackReadIncrement(state_, old);
   LockReadSlow();
}

void FairRWLockImpl::LockReadSlow()
{
   LockReadBehindWriter(state_, writerMutex_);
}

void FairRWLockImpl::UnlockRead()
{
   if (state_.fetch_sub(1) == 1) {
      drained_.Set();
   }
}

void FairRWLockImpl::LockWrite()
{
   writerGate_.fetch_add(1);
   writerMutex_.Lock();
   for (;;) {
      int32_t expected = 0;
      if (state_.compare_exchange_strong(expected, kWriterHolds)) {
         writerGate_.fetch_sub(1);
         return;
      }
      if (upgrading_.load()) {
         StepAsideForUpgrade(writerMutex_, upgradeMutex_);
         writerMutex_.Lock();
         continue;
      }
      // Keeps the writer mutex, so that slow-path readers stay out.
      drained_.Wait();
   }
}

void FairRWLockImpl::UnlockWrite()
{
   state_.store(0, std::memory_order_release);
   writerMutex_.Unlock();
}

bool FairRWLockImpl::TryUpgrade()
{
   bool expectedFlag = false;
   if (!upgrading_.compare_exchange_strong(expectedFlag, true)) {
      return false;
   }
   upgradeMutex_.Lock();
   // A writer waiting for the drain while holding the writer mutex wakes and steps aside.
   drained_.Set();
   writerMutex_.Lock();
   state_.fetch_sub(1);
   writerGate_.fetch_add(1);
   for (;;) {
      int32_t expected = 0;
      if (state_.compare_exchange_strong(expected, kWriterHolds)) {
         break;
      }
      drained_.Wait();
   }
   writerGate_.fetch_sub(1);
   upgrading_.store(false);
   upgradeMutex_.Unlock();
   return true;
}

void FairRWLockImpl::Downgrade()
{
   state_.store(1);
   writerMutex_.Unlock();
}

} // namespace System
} // namespace Lattix
