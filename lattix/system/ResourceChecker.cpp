/*
 * Compares a usage reading supplied by the subclass with a soft and a hard limit, and repeats the
 * check through the thread pool. Configure stores the settings, LogSettings starts the timer, and
 * a check schedules its successor for as long as timer_ is set. After construction, settings and
 * timer_ are used under the checker's own lock; the methods ending in Locked rely on the caller
 * holding it.
 */
#include "lattix/system/ResourceChecker.h"

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Exception.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

using Service::Logger;

ResourceChecker::ResourceChecker(const std::string& loggerName)
   : LockableObjectImpl(kLockRank),
     logger_(Service::CreateLogger(loggerName)),
     intervalSecs_(0),
     softLimit_(0),
     hardLimit_(0)
{
}

ResourceChecker::~ResourceChecker()
{
   Stop();
}

void ResourceChecker::Configure(int32_t intervalSecs, int32_t softLimit, int32_t hardLimit, int32_t systemLimit)
{
   LockGuard guard(*this);
   intervalSecs_ = intervalSecs;
   softLimit_ = softLimit;
   hardLimit_ = hardLimit;
   if (systemLimit > 0) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
         Logger::Log(logger_.Get(), Service::LOG_INFO, "Setting system limit of %1", systemLimit);
      }
      // The override runs with the checker's lock held.
      SetSystemLimit(systemLimit);
   }
}

void ResourceChecker::LogSettings()
{
   LockGuard guard(*this);
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Logger::Log(logger_.Get(), Service::LOG_INFO, "Check resources every %1 secs, soft limit %2, hard limit %3.",
                  intervalSecs_, softLimit_, hardLimit_);
   }
   if (intervalSecs_ > 0 && (softLimit_ > 0 || hardLimit_ > 0)) {
      ScheduleLocked();
   }
}

void ResourceChecker::Stop()
{
   LockGuard guard(*this);
   StopLocked();
}

void ResourceChecker::StopLocked()
{
   // A null timer_ means nothing is scheduled, so stopping twice, or destroying a stopped checker,
   // does nothing here.
   if (!timer_) {
      return;
   }
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Logger::Log(logger_.Get(), Service::LOG_INFO, "Resource checker stopped.");
   }
   timer_->Cancel();
   // Also tells a Check already waiting for the lock not to schedule another one.
   timer_ = nullptr;
}

void ResourceChecker::Check()
{
   LockGuard guard(*this);
   int64_t value = GetCurrentUsage();
   // Reaching a limit exactly is allowed. A reading of -1 passes both tests, because only limits
   // above 0 are compared.
   if (hardLimit_ > 0 && value > hardLimit_) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_ERROR)) {
         Logger::Log(logger_.Get(), Service::LOG_ERROR,
                     "Current value %1 exceeds hard limit %2. Shutting down process.", value, hardLimit_);
      }
      SystemPanic("Memory exceeds hard limit. Panic");
   }
   if (softLimit_ > 0 && value > softLimit_) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
         Logger::Log(logger_.Get(), Service::LOG_WARNING, "Current value %1 exceeds soft limit %2.", value,
                     softLimit_);
      }
   } else if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Current usage is %1. Hardlimit %2", value, hardLimit_);
   }
   if (timer_) {
      ScheduleLocked();
   }
}

void ResourceChecker::ScheduleLocked()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   // The handler captures this reference, so the checker stays alive for as long as the handler
   // exists.
   Ref<ResourceChecker> self(this);
   Ref<ScheduledItem> next;
   // Widened before multiplying: 3600 seconds is 3600000000 microseconds, more than an int32_t can
   // hold.
   pool->Schedule([self](ScheduledItem*) { self->Check(); }, static_cast<int64_t>(intervalSecs_) * 1000000, next);
   timer_ = next;
}

void ResourceChecker::SetHardLimit(int32_t limit)
{
   LockGuard guard(*this);
   hardLimit_ = limit;
}

void ResourceChecker::SetSoftLimit(int32_t limit)
{
   LockGuard guard(*this);
   softLimit_ = limit;
}

int32_t ResourceChecker::GetHardLimit()
{
   LockGuard guard(*this);
   return hardLimit_;
}

int32_t ResourceChecker::GetSoftLimit()
{
   LockGuard guard(*this);
   return softLimit_;
}

} // namespace System
} // namespace Lattix
