#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/RWLockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {

// The base of the managed objects the server publishes: the property
// provider, the invocation of the object's methods, and a read/write lock
// whose write release hands the changes recorded under it to the listeners
// while the writer still holds the object for reading, so that no other
// writer comes in between. Listeners may read the object then, but must not
// take its write lock.
class ManagedObjectImpl : public PropertyProviderMixin,
                          public InvokeMixin,
                          public Lattix::System::RWLockableObjectImpl {
public:
   // Runs the method's own binding on this object.
   void Invoke(const ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) override;

   // The writer's hold becomes a read hold, then the recorded changes are
   // handed on.
   void Downgrade() override;
   // A write hold is downgraded (and its changes handed on) before the
   // remaining hold is released.
   void Unlock() override;
   // Changes recorded under the write lock wait for its release.
   bool NotifiesBeforeWriteLockRelease() override { return true; }

   // The text form of the object's reference, else the default one.
   std::string ToString() const override;

protected:
   // Values are not cached; the lock has the given rank.
   ManagedObjectImpl(const std::string& objectId, int32_t lockRank);
   ~ManagedObjectImpl() override;
};

} // namespace Plexo
