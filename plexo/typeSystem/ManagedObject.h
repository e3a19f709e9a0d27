#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {

class ManagedObjectType;
class MoRef;

// What every served managed object and every client stub answers.
class ManagedObject : public virtual Lattix::Object {
public:
   virtual ManagedObjectType* GetManagedType() = 0;
   // The object's reference, made on first use.
   virtual Lattix::Ref<MoRef> GetMoRef() = 0;
   // The object is taken out of service: whoever follows its changes is told.
   virtual void ReleaseChangeListeners() = 0;
};

} // namespace Plexo
