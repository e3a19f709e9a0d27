#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {

// The base of served objects that hold neither state nor properties: their
// identity (object id and managed type) and the invocation of their methods.
// The lock rank is kept for the object's lock, which such objects do not need yet.
class ServedObjectBase : public InvokeMixin, public Lattix::ObjectImpl {
public:
   // Runs the method's own binding on this object.
   void Invoke(const ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result) override;

   const std::string& GetObjectId() const { return objectId_; }
   int32_t GetLockRank() const { return lockRank_; }

protected:
   ServedObjectBase(const std::string& objectId, int32_t lockRank);
   ~ServedObjectBase() override = default;

   // The reference of this object under its managed type.
   Lattix::Ref<MoRef> MakeMoRef(ManagedObjectType* type) const;

private:
   std::string objectId_;
   int32_t lockRank_;
};

} // namespace Plexo
