#include "lattix/authorize/AuthorizeManager.h"

#include <mutex>

#include "lattix/main/Session.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Authorize {

namespace {

struct Slots {
   std::mutex mutex;
   Ref<AuthorizeManager> manager;
   Ref<EntityProvider> entityProvider;
   Ref<CurrentSessionProvider> sessionProvider;
   AuditHook auditHook;
   Ref<Service::Logger> logger;
};

Slots& GetSlots()
{
   static Slots* slots = new Slots;
   return *slots;
}

template <class T>
void Store(Ref<T>& slot, T* value)
{
   Ref<T> old;
   {
      std::lock_guard<std::mutex> guard(GetSlots().mutex);
      old = slot;
      slot = value;
   }
}

template <class T>
void Load(const Ref<T>& slot, Ref<T>& out)
{
   std::lock_guard<std::mutex> guard(GetSlots().mutex);
   out = slot;
}

} // namespace

AuthorizeManager::AuthorizeManager()
{
   System::GetSystemFactory()->CreateRWLock(0, 0, lock_);
}

void SetAuthorizeManager(AuthorizeManager* manager)
{
   Store(GetSlots().manager, manager);
}

void GetAuthorizeManager(Ref<AuthorizeManager>& out)
{
   Load(GetSlots().manager, out);
}

void SetEntityProvider(EntityProvider* provider)
{
   Store(GetSlots().entityProvider, provider);
}

void GetEntityProvider(Ref<EntityProvider>& out)
{
   Load(GetSlots().entityProvider, out);
}

void SetCurrentSessionProvider(CurrentSessionProvider* provider)
{
   Store(GetSlots().sessionProvider, provider);
}

void GetCurrentSessionProvider(Ref<CurrentSessionProvider>& out)
{
   Load(GetSlots().sessionProvider, out);
}

void SetAuditHook(AuditHook hook)
{
   std::lock_guard<std::mutex> guard(GetSlots().mutex);
   GetSlots().auditHook = std::move(hook);
}

AuditHook GetAuditHook()
{
   std::lock_guard<std::mutex> guard(GetSlots().mutex);
   return GetSlots().auditHook;
}

void SetAuthorizeLogger(Service::Logger* logger)
{
   Store(GetSlots().logger, logger);
}

Ref<Service::Logger> GetAuthorizeLogger()
{
   Ref<Service::Logger> logger;
   Load(GetSlots().logger, logger);
   return logger ? logger : Ref<Service::Logger>(Service::GetDefaultLoggerAtAnyStage());
}

void ClearAuthorizeSlots()
{
   SetAuthorizeManager(nullptr);
   SetEntityProvider(nullptr);
   SetCurrentSessionProvider(nullptr);
   SetAuditHook(nullptr);
   SetAuthorizeLogger(nullptr);
}

} // namespace Authorize
} // namespace Lattix
