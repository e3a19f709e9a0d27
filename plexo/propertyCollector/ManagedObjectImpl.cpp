#include "plexo/propertyCollector/ManagedObjectImpl.h"

#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

ManagedObjectImpl::ManagedObjectImpl(const std::string& objectId, int32_t lockRank)
   : PropertyProviderMixin(objectId, false), RWLockableObjectImpl(lockRank)
{
}

ManagedObjectImpl::~ManagedObjectImpl()
{
}

void ManagedObjectImpl::Invoke(const ManagedMethod* method, const MethodArguments& arguments,
                               Lattix::Ref<Any>& result)
{
   // The method's Invoke comes back here through this mix-in; the binding itself is InvokeLocal.
   method->InvokeLocal(this, arguments, result);
}

void ManagedObjectImpl::Downgrade()
{
   RWLockableObjectImpl::Downgrade();
   BeforeWriteLockRelease();
}

void ManagedObjectImpl::Unlock()
{
   if (!IsWriteLocked()) {
      RWLockableObjectImpl::Unlock();
      return;
   }
   // The read hold the downgrade leaves goes also when handing on fails.
   struct ReleaseAtEnd {
      ManagedObjectImpl* object;
      ~ReleaseAtEnd() { object->RWLockableObjectImpl::Unlock(); }
   } release{this};
   Downgrade();
}

std::string ManagedObjectImpl::ToString() const
{
   // Made on first use, hence not const.
   Lattix::Ref<MoRef> moRef = const_cast<ManagedObjectImpl*>(this)->GetMoRef();
   return moRef.IsNull() ? ObjectImpl::ToString() : moRef->ToString();
}

} // namespace Plexo
