#include "lattix/authorize/AuthorizeCheck.h"

#include <memory>
#include <vector>

#include "lattix/authorize/AuthorizeSessionObject.h"
#include "lattix/authorize/EntityProvider.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Session.h"
#include "lattix/main/Tracing.h"

namespace Lattix {
namespace Authorize {

namespace {

// Takes the manager's lock for reading unless the calling thread holds it already.
class ReadLockUnlessHeld {
public:
   explicit ReadLockUnlessHeld(AuthorizeManager* manager)
      : manager_(manager), taken_(!manager->IsReadLocked() && !manager->IsWriteLocked())
   {
      if (taken_) {
         manager_->GetLock().LockRead();
      }
   }
   ~ReadLockUnlessHeld()
   {
      if (taken_) {
         manager_->GetLock().Unlock();
      }
   }
   ReadLockUnlessHeld(const ReadLockUnlessHeld&) = delete;
   ReadLockUnlessHeld& operator=(const ReadLockUnlessHeld&) = delete;

private:
   AuthorizeManager* manager_;
   bool taken_;
};

EntityLineage FillLineage(const std::string& entityId, uint8_t entityKind)
{
   std::vector<EntityLineage> lineages(1);
   lineages[0].entityId = entityId;
   lineages[0].entityKind = entityKind;
   Ref<EntityProvider> provider;
   GetEntityProvider(provider);
   LATTIX_ASSERT(provider);
   provider->FillLineage(lineages);
   return lineages[0];
}

// The first parent whose propagating access carries a role.
Ref<EntityAccess> WalkParents(UserPermissionData* userData, const std::vector<std::string>& parents)
{
   for (const std::string& parent : parents) {
      const UserPermissionData::Permission* permission = userData->FindPermission(parent);
      if (permission != nullptr && permission->propagating &&
          !permission->propagating->GetRoleIds().empty()) {
         return permission->propagating;
      }
   }
   return nullptr;
}

Ref<EntityAccess> MergeAccesses(AuthorizeManager* manager, const EntityAccess& first,
                                const EntityAccess& second)
{
   std::set<int32_t> roleIds = first.GetRoleIds();
   roleIds.insert(second.GetRoleIds().begin(), second.GetRoleIds().end());
   const std::map<int32_t, Role>& roles = manager->GetPrivilegeTable().roles;
   std::vector<const Role*> found;
   for (int32_t id : roleIds) {
      auto role = roles.find(id);
      if (role != roles.end()) {
         found.push_back(&role->second);
      }
   }
   return new EntityAccess(found);
}

// The user's access to the entity; the manager's lock is held.
bool ComputeAccess(AuthorizeManager* manager, UserPermissionData* userData, const EntityLineage& lineage,
                   Ref<EntityAccess>& out)
{
   LATTIX_ASSERT(manager->IsReadLocked() || manager->IsWriteLocked());
   if (userData->GetCachedAccess(lineage.entityId, out)) {
      return true;
   }
   if (const UserPermissionData::Permission* own = userData->FindPermission(lineage.entityId)) {
      out = own->entityOnly ? own->entityOnly : Ref<EntityAccess>(GetEmptyEntityAccess());
      userData->CacheAccess(lineage.entityId, out.Get());
      return true;
   }
   if (lineage.primaryParents.empty() && lineage.secondaryParents.empty()) {
      return false;
   }
   Ref<EntityAccess> primary = WalkParents(userData, lineage.primaryParents);
   Ref<EntityAccess> secondary = WalkParents(userData, lineage.secondaryParents);
   bool found = primary || secondary;
   if (!primary) {
      primary = GetEmptyEntityAccess();
   }
   out = secondary ? MergeAccesses(manager, *primary, *secondary) : primary;
   userData->CacheAccess(lineage.entityId, out.Get());
   return found;
}

bool HoldsOn(AuthorizeManager* manager, UserPermissionData* userData, const std::string& entityId,
             const PrivilegeDef& privilege)
{
   Ref<EntityAccess> access;
   EntityLineage lineage = FillLineage(entityId, userData->GetEntityKind());
   return ComputeAccess(manager, userData, lineage, access) && access->Test(privilege.bit);
}

bool FindPrivilege(AuthorizeManager* manager, const std::string& privilegeId, PrivilegeDef& out)
{
   // The tables may change under the write lock, so they are read under the lock.
   ReadLockUnlessHeld lock(manager);
   const PrivilegeTable& table = manager->GetPrivilegeTable();
   auto found = table.privileges.find(privilegeId);
   if (found == table.privileges.end()) {
      auto ordered = table.orderedPrivileges.find(privilegeId);
      if (ordered == table.orderedPrivileges.end()) {
         return false;
      }
      out = ordered->second;
      return true;
   }
   out = found->second;
   return true;
}

bool Decide(AuthorizeManager* manager, UserPermissionData* userData, const AuthEntity& entity,
            const std::string& privilegeId, bool skipParent)
{
   if (privilegeId == kAnonymousPrivilege) {
      return true;
   }
   if (userData == nullptr) {
      return false;
   }
   PrivilegeDef privilege;
   if (!FindPrivilege(manager, privilegeId, privilege)) {
      throw AuthPrivilegeNotFoundException("Authorize Exception", privilegeId);
   }
   std::string entityId = entity.GetId();
   bool onParentRule = privilege.onParent && !entity.IsRoot() && !skipParent;
   if (!onParentRule) {
      Ref<EntityAccess> cached;
      if (userData->GetCachedAccess(entityId, cached)) {
         return cached->Test(privilege.bit);
      }
   }
   EntityLineage lineage = FillLineage(entityId, userData->GetEntityKind());
   ReadLockUnlessHeld lock(manager);
   if (onParentRule) {
      const std::string* primary = lineage.primaryParents.empty() ? nullptr : &lineage.primaryParents[0];
      const std::string* secondary =
         lineage.secondaryParents.empty() ? nullptr : &lineage.secondaryParents[0];
      bool held = primary != nullptr && HoldsOn(manager, userData, *primary, privilege);
      if (!held && secondary != nullptr && (primary == nullptr || *secondary != *primary)) {
         held = HoldsOn(manager, userData, *secondary, privilege);
      }
      if (!held) {
         return false;
      }
   }
   Ref<EntityAccess> access;
   return ComputeAccess(manager, userData, lineage, access) && access->Test(privilege.bit);
}

// A child span of the current one for the check, current while it runs.
class CheckSpan {
public:
   CheckSpan() : previous_(nullptr)
   {
      opentracing::Tracer* tracer = Kwl::GetGlobalTracer2();
      if (tracer == nullptr) {
         return;
      }
      Kwl::TransparentSpan* parent = Kwl::GetCurrentSpan();
      opentracing::SpanReference reference = opentracing::ChildOf(parent ? &parent->context() : nullptr);
      span_ = Kwl::StartSpan(*tracer, "CheckEntityPrivilegeByUserData", &reference, parent ? 1 : 0);
      Kwl::SwapCurrentSpan(previous_, span_.get());
   }
   ~CheckSpan()
   {
      if (span_) {
         Kwl::SetCurrentSpan(previous_);
      }
   }
   CheckSpan(const CheckSpan&) = delete;
   CheckSpan& operator=(const CheckSpan&) = delete;

   void Finish(const std::string& entityId, const std::string& privilegeId, bool result,
               const std::string& user)
   {
      if (!span_) {
         return;
      }
      Kwl::TagSpanEntity(span_.get(), entityId);
      span_->SetTag("privilege.id", privilegeId);
      span_->SetTag("result", result);
      span_->SetTag("user", user);
      span_->Finish();
   }

private:
   std::unique_ptr<Kwl::TransparentSpan> span_;
   Kwl::TransparentSpan* previous_;
};

} // namespace

bool CheckEntityPrivByUD(AuthorizeManager* manager, UserPermissionData* userData,
                         const AuthEntity& entity, const std::string& privilegeId, bool skipParent,
                         bool audit, Session* session)
{
   CheckSpan span;
   bool result = Decide(manager, userData, entity, privilegeId, skipParent);
   std::string entityId = entity.GetId();
   std::string userName = userData != nullptr ? userData->GetUserName() : "";
   if (!result && audit && userData != nullptr) {
      Ref<EntityProvider> provider;
      GetEntityProvider(provider);
      LATTIX_ASSERT(provider);
      provider->ReportRefusal(userName, entity, privilegeId);
   }
   span.Finish(entityId, privilegeId, result, userName);

   Ref<Service::Logger> logger = GetAuthorizeLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger.Get(), Service::LOG_TRIVIA,
                           "[CheckEntityPrivByUD] entity=%1, priv = %2, res = %3, user = %4", entityId,
                           privilegeId, result, userName);
   }

   Ref<Session> current(session);
   if (!current) {
      Ref<CurrentSessionProvider> sessions;
      GetCurrentSessionProvider(sessions);
      if (sessions) {
         sessions->GetCurrentSession(current);
      }
   }
   if (!current) {
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Exception trace("Privilege check in null session");
         Service::Logger::Log(logger.Get(), Service::LOG_WARNING,
                              "Privilege check for entity %1, privilege %2 made on null session. "
                              "Backtrace %3",
                              entityId, privilegeId, trace.GetBacktraceText());
      }
      return result;
   }
   if (AuditHook hook = GetAuditHook()) {
      hook(current.Get(), entityId, privilegeId);
   }
   return result;
}

bool HasPrivilege(AuthorizeManager* manager, Session* session, const AuthEntity& entity,
                  const std::string& privilegeId)
{
   if (privilegeId == kAnonymousPrivilege) {
      return true;
   }
   Ref<UserPermissionData> userData;
   if (session != nullptr) {
      LATTIX_ASSERT(manager->HasService());
      Ref<SessionAuthData> authData;
      session->GetAuthData(authData);
      if (AuthorizeSessionObject* object = dynamic_cast<AuthorizeSessionObject*>(authData.Get())) {
         if (object->HasAllAccess()) {
            return true;
         }
         userData = object->GetUserData();
      }
   }
   return CheckEntityPrivByUD(manager, userData.Get(), entity, privilegeId, false, false, session);
}

} // namespace Authorize
} // namespace Lattix
