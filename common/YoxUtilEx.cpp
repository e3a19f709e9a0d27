#include "common/YoxUtilEx.h"

#include "common/YoxMoBase.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace {

bool IsManagedEntity(const Plexo::ManagedObjectType* type)
{
   return type != nullptr && type->IsSubtypeOf(Zeb::ManagedEntity::GetStaticType());
}

// The entity a served object of the library's base belongs to: none of the
// objects the agent serves belongs to one.
Lattix::Ref<Plexo::MoRef> EntityOf(YoxMoBase* /*object*/)
{
   return nullptr;
}

} // namespace

namespace YoxUtilEx {

void GetEntityMoRef(Plexo::MoRef* moRef, Lattix::Ref<Plexo::MoRef>& out)
{
   if (moRef == nullptr) {
      out = nullptr;
      return;
   }
   if (IsManagedEntity(moRef->GetManagedType())) {
      out = moRef;
      return;
   }
   Lattix::Ref<Plexo::ManagedObject> object;
   ResolveServedObject(moRef, object);
   YoxMoBase* served = dynamic_cast<YoxMoBase*>(object.Get());
   if (served == nullptr) {
      out = nullptr;
      return;
   }
   Lattix::Ref<Plexo::MoRef> entity = EntityOf(served);
   LATTIX_ASSERT(entity.IsNull() || IsManagedEntity(entity->GetManagedType()));
   out = entity;
}

void ResolveServedObject(Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out)
{
   LATTIX_ASSERT(moRef != nullptr);
   YoxPlexo::GetObjectOrThrow(moRef, out);
   if (!out.IsNull()) {
      return;
   }
   Lattix::Ref<Plexo::Fault::InvalidType> fault(Plexo::Fault::InvalidType::Create());
   fault->SetArgument(moRef->GetManagedType() != nullptr ? moRef->GetManagedType()->GetName() : "");
   fault->Throw();
}

} // namespace YoxUtilEx
