#pragma once

#include <cstdint>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

// Watches one resource of the process against a soft limit (a warning) and a
// hard limit (a panic) every intervalSecs seconds on the calling thread's
// pool, and can set the matching system limit. Limits of 0 or less are none.
class ResourceChecker : public LockableObjectImpl {
public:
   static const int32_t kLockRank = 1073741823;

   // A positive systemLimit is applied at once through SetSystemLimit.
   void Configure(int32_t intervalSecs, int32_t softLimit, int32_t hardLimit, int32_t systemLimit);
   // Logs the settings and, with an interval and a limit, starts the checks;
   // off a pool thread that would have to start them: WrongThreadException.
   void LogSettings();
   void Stop();
   // One check now; the scheduled item runs it and it schedules the next one.
   void Check();

   virtual void SetHardLimit(int32_t limit);
   virtual void SetSoftLimit(int32_t limit);
   virtual int32_t GetHardLimit();
   virtual int32_t GetSoftLimit();
   virtual void SetSystemLimit(int32_t limit) = 0;
   // -1 when the resource cannot be read.
   virtual int64_t GetCurrentUsage() = 0;

protected:
   explicit ResourceChecker(const std::string& loggerName);
   ~ResourceChecker() override;

   Service::Logger* GetLogger() const { return logger_.Get(); }
   // Stop with the checker's lock already held.
   void StopLocked();

private:
   void ScheduleLocked();

   Ref<Service::Logger> logger_;
   int32_t intervalSecs_;
   int32_t softLimit_;
   int32_t hardLimit_;
   Ref<ScheduledItem> timer_;
};

// "Memory checker": the process's virtual size in kilobytes; the system
// limit is the address-space limit.
void CreateMemoryChecker(Ref<ResourceChecker>& out);
// "Handle checker": the process's open descriptors; the system limit is the
// open-file limit.
void CreateHandleChecker(Ref<ResourceChecker>& out);

} // namespace System
} // namespace Lattix
