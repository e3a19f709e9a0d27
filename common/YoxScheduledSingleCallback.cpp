#include "common/YoxScheduledSingleCallback.h"

#include <algorithm>

#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Panic.h"

namespace {

int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

} // namespace

YoxScheduledSingleCallback::YoxScheduledSingleCallback(const Function& function)
   : function_(function), mutex_(new YoxMutex("YoxScheduledSingleCallback", -10))
{
}

YoxScheduledSingleCallback::~YoxScheduledSingleCallback() = default;

bool YoxScheduledSingleCallback::Request(int64_t delayMicros, bool respectInterval)
{
   if (stopped_) {
      return false;
   }
   YoxMutex::ScopedLock hold(mutex_.Get());
   if (pending_) {
      return false;
   }
   int64_t now = NowMicros();
   if (respectInterval && lastStart_ && now < *lastStart_ + minimumInterval_) {
      return false;
   }
   pending_ = true;
   if (running_) {
      requestedAt_ = now + delayMicros;
      return true;
   }
   ScheduleRef(delayMicros);
   return true;
}

bool YoxScheduledSingleCallback::IsPending()
{
   YoxMutex::ScopedLock hold(mutex_.Get());
   return pending_;
}

void YoxScheduledSingleCallback::SetMinimumInterval(int64_t micros)
{
   YoxMutex::ScopedLock hold(mutex_.Get());
   minimumInterval_ = micros;
}

void YoxScheduledSingleCallback::ScheduleRef(int64_t delayMicros)
{
   Lattix::Ref<YoxScheduledSingleCallback> self(this);
   Lattix::Ref<Lattix::System::ScheduledItem> timer;
   // A framework exception from the function is logged there, so that later
   // requests are still served.
   ScheduleTimedWorkItem([self]() { self->Run(); }, static_cast<uint64_t>(delayMicros), timer, false);
}

void YoxScheduledSingleCallback::Run()
{
   if (stopped_) {
      return;
   }
   Function function;
   {
      YoxMutex::ScopedLock hold(mutex_.Get());
      LATTIX_ASSERT(!running_);
      LATTIX_ASSERT(pending_);
      pending_ = false;
      running_ = true;
      lastStart_ = NowMicros();
      function = function_;
   }
   struct Completion {
      YoxScheduledSingleCallback* callback;
      ~Completion() { callback->OnComplete(); }
   } completion{this};
   function();
}

void YoxScheduledSingleCallback::OnComplete()
{
   YoxMutex::ScopedLock hold(mutex_.Get());
   LATTIX_ASSERT(running_);
   running_ = false;
   if (!pending_) {
      return;
   }
   LATTIX_ASSERT(requestedAt_);
   int64_t delay = std::max<int64_t>(0, *requestedAt_ - NowMicros());
   requestedAt_.reset();
   ScheduleRef(delay);
}
