/*
 * Takes a provider object's read lock, times the wait on the monotonic clock and gives the lock
 * back once, at Release or at the end of the scope. The wait is measured around LockRead alone,
 * and a slow one is logged while the lock is already held.
 */
#include "plexo/propertyCollector/ProviderReadLock.h"

#include "lattix/main/Logger.h"
#include "lattix/posix/Time.h"
#include "lattix/system/DateTime.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/propertyCollector/PropertyProviderSettings.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

ProviderReadLock::ProviderReadLock(PropertyProviderMixin& object, const char* slowWaitPattern) : object_(&object)
{
   int64_t start = Lattix::System::GetMonotonicTimeMicros();
   object.LockRead();
   int64_t waited = Lattix::System::GetMonotonicTimeMicros() - start;
   Lattix::Service::Logger* logger = GetPropertyProviderLogger();
   if (waited > GetLockWaitWarningThresholdMicros() && LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING, slowWaitPattern, waited,
                                   Lattix::System::FormatDuration(waited), object.GetMoRefText());
   }
}

void ProviderReadLock::Release()
{
   // The null pointer records that the lock is gone, so the destructor after an early Release does
   // nothing.
   if (object_ != nullptr) {
      object_->Unlock();
      object_ = nullptr;
   }
}

} // namespace Plexo
