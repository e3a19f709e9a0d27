#include "lattix/authorize/EntityAccess.h"

namespace Lattix {
namespace Authorize {

const char kAnonymousPrivilege[] = "System.Anonymous";

EntityAccess::EntityAccess(const std::vector<const Role*>& roles)
{
   for (const Role* role : roles) {
      roleIds_.insert(role->id);
      Merge(role->privileges);
   }
}

EntityAccess* GetEmptyEntityAccess()
{
   static EntityAccess* empty = [] {
      EntityAccess* made = new EntityAccess({});
      made->IncRef();
      return made;
   }();
   return empty;
}

} // namespace Authorize
} // namespace Lattix
