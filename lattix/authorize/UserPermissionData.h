#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "lattix/authorize/EntityAccess.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Authorize {

// One user's roles on entities, and the accesses worked out for entities.
class UserPermissionData : public ObjectImpl {
public:
   struct Permission {
      Ref<EntityAccess> entityOnly;
      Ref<EntityAccess> propagating;
   };

   // cacheLimit 0: no limit.
   UserPermissionData(const std::string& userName, size_t cacheLimit, uint8_t entityKind = 0);

   const std::string& GetUserName() const { return userName_; }
   uint8_t GetEntityKind() const { return entityKind_; }
   void SetPermission(const std::string& entityId, EntityAccess* entityOnly, EntityAccess* propagating);
   // Null when the user has no permission on the entity itself.
   const Permission* FindPermission(const std::string& entityId) const;

   bool GetCachedAccess(const std::string& entityId, Ref<EntityAccess>& out);
   // Beyond the limit one other entry goes: the one after the new entry, or the first.
   void CacheAccess(const std::string& entityId, EntityAccess* access);
   size_t GetCacheSize();

protected:
   ~UserPermissionData() override = default;

private:
   std::string userName_;
   std::unordered_map<std::string, Permission> permissions_;
   std::unordered_map<std::string, Ref<EntityAccess>> cache_;
   size_t cacheLimit_;
   Ref<System::LockableObject> cacheMutex_;
   uint8_t entityKind_;
};

} // namespace Authorize
} // namespace Lattix
