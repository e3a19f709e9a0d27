#include "common/YoxMutex.h"

#include <cstdio>

#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxTls.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/ThreadState.h"

namespace {

Lattix::Service::Logger* mutexLogger = nullptr;
int64_t toleranceThresholdMillis = 1000;

} // namespace

YoxMutex::YoxMutex(const char* name, int32_t rank) : YoxMutex(std::string(name), rank, 1, 0)
{
}

YoxMutex::YoxMutex(const std::string& name, int32_t rank) : YoxMutex(name, rank, 1, 0)
{
}

YoxMutex::YoxMutex(const std::string& name, int32_t rank, int32_t ownerFlag, int32_t noWait)
   : name_(name), waitable_(new Lattix::System::WaitableObjectImpl()), rank_(rank), noWait_(noWait),
     ownerFlag_(ownerFlag)
{
}

YoxMutex::~YoxMutex()
{
   if (IsAppThreadPoolRunning()) {
      LATTIX_ASSERT(!waitable_->IsLockedByCurrentThread());
   }
}

void YoxMutex::InitStatics()
{
   if (mutexLogger == nullptr) {
      mutexLogger = Lattix::Service::GetDefaultLogger()->CreateChild("YoxMutex").Detach();
   }
   toleranceThresholdMillis = YoxConfig::GetLong(1000, "trace.mutex.toleranceThresholdMS");
}

uint64_t YoxMutex::PushMarker(const char* state)
{
   char marker[256];
   snprintf(marker, sizeof marker, "%s_YOX_MUTEX::%s", state, name_.c_str());
   return Lattix::System::PushThreadStateMarker(marker);
}

void YoxMutex::Lock()
{
   Lattix::System::NoteLockAcquired();
   LATTIX_ASSERT(!waitable_->IsLockedByCurrentThread());
   uint64_t locking = PushMarker("LOCKING");
   waitable_->Lock();
   Lattix::System::PopThreadStateMarker(locking);
   MarkLocked();
}

void YoxMutex::Unlock()
{
   MarkUnlocked();
   waitable_->Unlock();
   Lattix::System::NoteLockReleased();
}

bool YoxMutex::Wait(int64_t timeoutMillis)
{
   LATTIX_ASSERT(noWait_ == 0);
   MarkUnlocked();
   uint64_t waiting = PushMarker("WAITING");
   bool woken = true;
   if (timeoutMillis == 0) {
      waitable_->Wait();
   } else {
      woken = GetYoxClock()->TimedWait(waitable_.Get(), timeoutMillis * 1000);
   }
   MarkLocked();
   Lattix::System::PopThreadStateMarker(waiting);
   return woken;
}

void YoxMutex::Signal()
{
   LATTIX_ASSERT(waitable_->IsLockedByCurrentThread());
   waitable_->Signal();
}

void YoxMutex::Broadcast()
{
   LATTIX_ASSERT(waitable_->IsLockedByCurrentThread());
   waitable_->Broadcast();
}

bool YoxMutex::IsLockedByCurrentThread()
{
   return waitable_->IsLockedByCurrentThread();
}

bool YoxMutex::NoneHeldByCurrentThread()
{
   return YoxTls::Get()->heldMutex == nullptr;
}

void YoxMutex::MarkLocked()
{
   LATTIX_ASSERT(waitable_->IsLockedByCurrentThread());
   YoxTls* context = YoxTls::Get();
   LATTIX_ASSERT(context->heldMutex == nullptr || rank_ < context->heldMutex->rank_);
   outer_ = context->heldMutex;
   context->heldMutex = this;
   markerIndex_ = PushMarker("LOCKED");
}

void YoxMutex::MarkUnlocked()
{
   LATTIX_ASSERT(waitable_->IsLockedByCurrentThread());
   YoxTls* context = YoxTls::Get();
   LATTIX_ASSERT(context->heldMutex == this);
   Lattix::System::PopThreadStateMarker(markerIndex_);
   context->heldMutex = outer_.Get();
   outer_ = nullptr;
}
