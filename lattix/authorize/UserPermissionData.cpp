#include "lattix/authorize/UserPermissionData.h"

#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Authorize {

UserPermissionData::UserPermissionData(const std::string& userName, size_t cacheLimit,
                                       uint8_t entityKind)
   : userName_(userName), cacheLimit_(cacheLimit), entityKind_(entityKind)
{
   System::GetSystemFactory()->CreateMutex(0, cacheMutex_);
}

void UserPermissionData::SetPermission(const std::string& entityId, EntityAccess* entityOnly,
                                       EntityAccess* propagating)
{
   permissions_[entityId] = Permission{entityOnly, propagating};
}

const UserPermissionData::Permission* UserPermissionData::FindPermission(const std::string& entityId) const
{
   auto found = permissions_.find(entityId);
   return found != permissions_.end() ? &found->second : nullptr;
}

bool UserPermissionData::GetCachedAccess(const std::string& entityId, Ref<EntityAccess>& out)
{
   System::LockGuard guard(*cacheMutex_);
   auto found = cache_.find(entityId);
   if (found == cache_.end()) {
      return false;
   }
   out = found->second;
   return true;
}

void UserPermissionData::CacheAccess(const std::string& entityId, EntityAccess* access)
{
   System::LockGuard guard(*cacheMutex_);
   auto inserted = cache_.emplace(entityId, access);
   if (!inserted.second || cacheLimit_ == 0 || cache_.size() <= cacheLimit_) {
      return;
   }
   auto victim = std::next(inserted.first);
   if (victim == cache_.end()) {
      victim = cache_.begin();
   }
   cache_.erase(victim);
}

size_t UserPermissionData::GetCacheSize()
{
   System::LockGuard guard(*cacheMutex_);
   return cache_.size();
}

} // namespace Authorize
} // namespace Lattix
