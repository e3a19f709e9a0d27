#include "plexo/service/ServedObjectBase.h"

namespace Plexo {

ServedObjectBase::ServedObjectBase(const std::string& objectId, int32_t lockRank)
   : objectId_(objectId), lockRank_(lockRank)
{
}

void ServedObjectBase::Invoke(const ManagedMethod* method, const MethodArguments& arguments,
                              Lattix::Ref<Any>& result)
{
   // The method's Invoke comes back here through this mix-in; the binding itself is InvokeLocal.
   method->InvokeLocal(this, arguments, result);
}

Lattix::Ref<MoRef> ServedObjectBase::MakeMoRef(ManagedObjectType* type) const
{
   return MoRef::CreateForType(type, objectId_);
}

} // namespace Plexo
