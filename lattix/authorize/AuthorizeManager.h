#pragma once

#include <functional>
#include <string>

#include "lattix/authorize/EntityProvider.h"
#include "lattix/authorize/PrivilegeTable.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {

class Session;

namespace Authorize {

// The privilege and role tables under a reader/writer lock. The embedding
// program fills the tables (under the write lock) and sets the service.
class AuthorizeManager : public ObjectImpl {
public:
   AuthorizeManager();

   PrivilegeTable& GetPrivilegeTable() { return table_; }
   System::RWLockableObject& GetLock() { return *lock_; }
   bool IsReadLocked() { return lock_->IsReadLocked(); }
   bool IsWriteLocked() { return lock_->IsWriteLocked(); }

   // Must be set before checks are made for sessions.
   void SetService(Object* service) { service_ = service; }
   bool HasService() const { return !service_.IsNull(); }

protected:
   ~AuthorizeManager() override = default;

private:
   PrivilegeTable table_;
   Ref<System::RWLockableObject> lock_;
   Ref<Object> service_;
};

// Gives the session of the calling thread.
class CurrentSessionProvider : public virtual Object {
public:
   virtual void GetCurrentSession(Ref<Session>& out) = 0;
};

using AuditHook = std::function<void(Session* session, const std::string& entityId,
                                     const std::string& privilegeId)>;

// The process-wide slots, empty until the embedding program fills them.
void SetAuthorizeManager(AuthorizeManager* manager);
void GetAuthorizeManager(Ref<AuthorizeManager>& out);
void SetEntityProvider(EntityProvider* provider);
void GetEntityProvider(Ref<EntityProvider>& out);
void SetCurrentSessionProvider(CurrentSessionProvider* provider);
void GetCurrentSessionProvider(Ref<CurrentSessionProvider>& out);
void SetAuditHook(AuditHook hook);
AuditHook GetAuditHook();
// Null: the default logger.
void SetAuthorizeLogger(Service::Logger* logger);
Ref<Service::Logger> GetAuthorizeLogger();
// Empties every slot (at exit).
void ClearAuthorizeSlots();

} // namespace Authorize
} // namespace Lattix
