#pragma once

#include "lattix/main/Lockable.h"

namespace Plexo {

class PropertyProviderMixin;

// A served object's read hold for a scope. A wait for the lock longer than
// "propertyProvider/lockWaitWarningThresholdUS" is logged as a warning with
// the pattern: %1 the microseconds, %2 the same as hh:mm:ss.us, %3 the
// object's reference.
class ProviderReadLock {
public:
   ProviderReadLock(PropertyProviderMixin& object, const char* slowWaitPattern);
   ~ProviderReadLock() { Release(); }
   ProviderReadLock(const ProviderReadLock&) = delete;
   ProviderReadLock& operator=(const ProviderReadLock&) = delete;

   // Lets the lock go before the end of the scope.
   void Release();

private:
   PropertyProviderMixin* object_;
};

} // namespace Plexo
