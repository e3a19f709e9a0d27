/*
 * Delivers finished log bytes to a named set of writers under a shared/exclusive lock built from
 * one mutex, two conditions and holder counts. The state mutex guards just the counts and the
 * pending flag, and record delivery does not take it for its whole length; how deep each thread
 * holds the locks lives in a thread-local vector, which makes both locks re-entrant. Changes to
 * the writer map take the exclusive lock themselves, while Write and FlushWriters rely on the
 * caller for it. HoldForFork comes first on the panic path, followed by the function that fits the
 * fork's outcome.
 */
#include "lattix/main/LogOutputImpl.h"

#include <algorithm>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/TraceHistory.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace Service {

namespace {

// How deep the calling thread holds each output's locks.
struct LockDepth {
   const LogOutputImpl* output;
   int32_t shared;
   int32_t exclusive;
};

// A short vector: a thread rarely uses more than one or two outputs, and
// entries come and go with every record.
thread_local std::vector<LockDepth>* threadDepths = nullptr;

// Its destructor runs at thread exit. The pointer is cleared so that a lock taken later in the
// same exit builds a fresh vector instead of touching freed memory.
struct ThreadDepthsCleanup {
   ~ThreadDepthsCleanup()
   {
      delete threadDepths;
      threadDepths = nullptr;
   }
};
thread_local ThreadDepthsCleanup threadDepthsCleanup;

// The reference points into the vector, so a later GetDepth for another output or a
// DropDepthIfUnused may invalidate it; fetch it again after either.
LockDepth& GetDepth(const LogOutputImpl* output)
{
   if (threadDepths == nullptr) {
      threadDepths = new std::vector<LockDepth>();
      threadDepths->reserve(4);
      (void)&threadDepthsCleanup;
   }
   for (LockDepth& depth : *threadDepths) {
      if (depth.output == output) {
         return depth;
      }
   }
   threadDepths->push_back({output, 0, 0});
   return threadDepths->back();
}

void DropDepthIfUnused(const LogOutputImpl* output)
{
   std::vector<LockDepth>& depths = *threadDepths;
   for (size_t i = 0; i < depths.size(); ++i) {
      if (depths[i].output == output) {
         if (depths[i].shared == 0 && depths[i].exclusive == 0) {
            // Order does not matter, so the last entry fills the gap; for the last entry itself
            // this is a self-assignment before the pop.
            depths[i] = depths.back();
            depths.pop_back();
         }
         return;
      }
   }
}

// Holds the exclusive lock for a scope.
class ExclusiveScope {
public:
   explicit ExclusiveScope(LogOutputImpl& output) : output_(output) { output_.LockExclusive(); }
   ~ExclusiveScope() { output_.UnlockExclusive(); }
   ExclusiveScope(const ExclusiveScope&) = delete;
   ExclusiveScope& operator=(const ExclusiveScope&) = delete;

private:
   LogOutputImpl& output_;
};

} // namespace

LogOutputImpl::LogOutputImpl(const std::map<std::string, Ref<LogWriter>>& writers, bool noPrefix)
   : writers_(writers), traceHistory_(new TraceHistory(1024)), noPrefix_(noPrefix)
{
   sharedWait_.Init();
   exclusiveWait_.Init();
}

Ref<TraceHistory> LogOutputImpl::GetTraceHistory()
{
   return traceHistory_;
}

LogOutputImpl::~LogOutputImpl()
{
   for (auto& entry : writers_) {
      try {
         entry.second->Close();
      } catch (...) {
      }
   }
   exclusiveWait_.Destroy();
   sharedWait_.Destroy();
}

// Each writer stands alone: one that throws while testing, locking or writing is passed over and
// the next still gets the record. Unlock runs even after a failed Write, or the writer's mutex
// would stay held.
void LogOutputImpl::Deliver(int32_t level, const void* data, int32_t length)
{
   if (length <= 0) {
      return;
   }
   for (auto& entry : writers_) {
      LogWriter* writer = entry.second.Get();
      try {
         if (!writer->IsEnabled(level)) {
            continue;
         }
         writer->Lock();
      } catch (...) {
         continue;
      }
      try {
         writer->Write(level, data, length);
      } catch (...) {
      }
      try {
         writer->Unlock();
      } catch (...) {
      }
   }
}

void LogOutputImpl::Write(int32_t level, const void* data, int32_t length)
{
   Deliver(level, data, length);
}

void LogOutputImpl::WriteShared(int32_t level, const void* data, int32_t length)
{
   if (length <= 0) {
      return;
   }
   LockShared();
   Deliver(level, data, length);
   UnlockShared();
}

void LogOutputImpl::FlushWriters()
{
   for (auto& entry : writers_) {
      LogWriter* writer = entry.second.Get();
      try {
         writer->Lock();
      } catch (...) {
         continue;
      }
      try {
         writer->GetWriter()->Flush();
      } catch (...) {
      }
      try {
         writer->Unlock();
      } catch (...) {
      }
   }
}

void LogOutputImpl::CloseWriters()
{
   ExclusiveScope scope(*this);
   for (auto& entry : writers_) {
      try {
         entry.second->Close();
      } catch (...) {
      }
   }
}

void LogOutputImpl::Clear()
{
   // The map is emptied into this outer variable so that its references are dropped after the lock
   // is released, and no writer's destructor runs under it.
   std::map<std::string, Ref<LogWriter>> removed;
   {
      ExclusiveScope scope(*this);
      for (auto& entry : writers_) {
         try {
            entry.second->Close();
         } catch (...) {
         }
      }
      removed.swap(writers_);
   }
}

void LogOutputImpl::AddWriter(const std::string& name, const Ref<LogWriter>& writer)
{
   ExclusiveScope scope(*this);
   if (!writers_.emplace(name, writer).second) {
      throw AlreadyExistsException();
   }
}

bool LogOutputImpl::RemoveWriter(const std::string& name, Ref<LogWriter>& out)
{
   Ref<LogWriter> removed;
   {
      ExclusiveScope scope(*this);
      auto found = writers_.find(name);
      if (found == writers_.end()) {
         return false;
      }
      removed = std::move(found->second);
      writers_.erase(found);
   }
   out = std::move(removed);
   return true;
}

std::map<std::string, Ref<LogWriter>> LogOutputImpl::GetWriters()
{
   ExclusiveScope scope(*this);
   return writers_;
}

void LogOutputImpl::LockShared()
{
   LockDepth& depth = GetDepth(this);
   if (depth.shared > 0) {
      ++depth.shared;
      return;
   }
   System::NativeMutex::ScopedLock lock(stateMutex_);
   // A thread that already holds the exclusive lock passes without waiting, as it would otherwise
   // wait for itself.
   if (depth.exclusive == 0) {
      while (exclusiveHolders_ > 0 || forkHoldPending_) {
         sharedWait_.Wait(stateMutex_);
      }
   }
   ++sharedHolders_;
   ++depth.shared;
}

void LogOutputImpl::UnlockShared()
{
   LockDepth& depth = GetDepth(this);
   LATTIX_ASSERT(depth.shared > 0);
   if (--depth.shared == 0) {
      {
         System::NativeMutex::ScopedLock lock(stateMutex_);
         if (--sharedHolders_ == 0) {
            WakeExclusiveWaiter();
         }
      }
      DropDepthIfUnused(this);
   }
}

void LogOutputImpl::LockExclusive()
{
   LockDepth& depth = GetDepth(this);
   if (depth.exclusive > 0) {
      ++depth.exclusive;
      return;
   }
   System::NativeMutex::ScopedLock lock(stateMutex_);
   // A record written from inside a writer already holds the shared lock.
   if (depth.shared == 0) {
      // Waiting ends only with both counts at zero; with one shared holder and no exclusive one
      // the sum is 1 and the thread sleeps.
      while (sharedHolders_ + exclusiveHolders_ > 0 || forkHoldPending_) {
         exclusiveWait_.Wait(stateMutex_);
      }
   }
   ++exclusiveHolders_;
   ++depth.exclusive;
}

void LogOutputImpl::UnlockExclusive()
{
   LockDepth& depth = GetDepth(this);
   LATTIX_ASSERT(depth.exclusive > 0);
   if (--depth.exclusive == 0) {
      {
         System::NativeMutex::ScopedLock lock(stateMutex_);
         if (--exclusiveHolders_ == 0) {
            // With the exclusive lock free, waiters of both kinds are woken, and their wait loops
            // decide who gets in.
            WakeExclusiveWaiter();
            sharedWait_.Broadcast();
         }
      }
      DropDepthIfUnused(this);
   }
}

void LogOutputImpl::WakeExclusiveWaiter()
{
   // One waiter suffices, unless the panic path waits among others that may not go first.
   if (forkHoldPending_) {
      exclusiveWait_.Broadcast();
   } else {
      exclusiveWait_.Signal();
   }
}

// On success it returns with the state mutex still locked and the exclusive depth raised by one.
// The result records just what was obtained: both flags false if the mutex timed out, only state
// if the holders did not leave in time.
LogOutputImpl::ForkHold LogOutputImpl::HoldForFork(int64_t micros)
{
   ForkHold hold;
   LockDepth& depth = GetDepth(this);
   // One deadline covers both waits: with micros 500000 and 200000 spent on the mutex, about
   // 300000 remain for the holders.
   int64_t deadline = System::GetMonotonicTimeMicros() + micros;
   if (!stateMutex_.TryLockFor(micros)) {
      return hold;
   }
   hold.state = true;
   if (depth.exclusive > 0) {
      ++depth.exclusive;
      hold.exclusive = true;
      return hold;
   }
   // A panic inside a writer's record holds the shared lock already: it goes
   // ahead, as a record written from inside a writer does.
   if (depth.shared == 0) {
      forkHoldPending_ = true;
      while (sharedHolders_ + exclusiveHolders_ > 0) {
         int64_t left = deadline - System::GetMonotonicTimeMicros();
         if (left <= 0) {
            break;
         }
         exclusiveWait_.TimedWait(stateMutex_, left);
      }
      forkHoldPending_ = false;
      if (sharedHolders_ + exclusiveHolders_ > 0) {
         // A holder that does not let go: the copy ends at its alarm.
         exclusiveWait_.Broadcast();
         sharedWait_.Broadcast();
         return hold;
      }
   }
   ++exclusiveHolders_;
   ++depth.exclusive;
   hold.exclusive = true;
   return hold;
}

void LogOutputImpl::ReleaseForkHold(const ForkHold& hold)
{
   if (!hold.state) {
      return;
   }
   // The state mutex goes first because UnlockExclusive locks it again itself.
   stateMutex_.Unlock();
   if (hold.exclusive) {
      UnlockExclusive();
   }
}

// Marking state false turns a later ReleaseForkHold with this hold into a no-op; the exclusive
// lock then ends with an UnlockExclusive of its own.
void LogOutputImpl::KeepExclusiveOfForkHold(ForkHold& hold)
{
   if (hold.state) {
      stateMutex_.Unlock();
      hold.state = false;
   }
}

void LogOutputImpl::ReleaseInForkedCopy(const ForkHold& hold)
{
   if (!hold.state) {
      return;
   }
   // The parent's waiters did not come into the copy; waking them could wait
   // for them for ever.
   sharedWait_.Init();
   exclusiveWait_.Init();
   if (hold.exclusive) {
      LockDepth& depth = GetDepth(this);
      // Done by hand instead of through UnlockExclusive, which would lock the state mutex this
      // thread still holds and signal waiters.
      if (--depth.exclusive == 0) {
         --exclusiveHolders_;
      }
   }
   stateMutex_.Unlock();
}

} // namespace Service
} // namespace Lattix
