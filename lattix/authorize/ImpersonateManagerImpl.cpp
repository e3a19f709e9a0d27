/*
 * Keeps one process-wide impersonation manager in a slot behind a mutex and lets it record, per
 * session, which user to act as. Marking and acting are separate steps: Impersonate stores an
 * ImpersonateSessionObject in the session, and ApplySessionUser later reads it back and switches
 * the calling thread through impersonator_. RevertToSelf acts on the thread and leaves the
 * session's marking in place. InitImpersonateManager has to run before Impersonate, which throws
 * without it.
 */
#include "lattix/authorize/ImpersonateManagerImpl.h"

#include <mutex>
#include <typeinfo>

#include "lattix/authorize/ImpersonateSessionObject.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Session.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Impersonate {

namespace {

const char kSessionKey[] = "ImpersonationContext";

std::mutex& ManagerMutex()
{
   // Allocated once and never deleted, as is the slot below, so both stay usable for code that
   // runs while other statics are being destroyed.
   static std::mutex* mutex = new std::mutex;
   return *mutex;
}

Ref<ImpersonateManager>& ManagerSlot()
{
   static Ref<ImpersonateManager>* slot = new Ref<ImpersonateManager>;
   return *slot;
}

Service::Logger* Log()
{
   return Service::GetDefaultLoggerAtAnyStage();
}

} // namespace

void GetImpersonateManager(Ref<ImpersonateManager>& out)
{
   std::lock_guard<std::mutex> guard(ManagerMutex());
   out = ManagerSlot();
}

ImpersonateManagerImpl::ImpersonateManagerImpl()
{
   System::GetSystemFactory()->CreateImpersonator(impersonator_);
}

void ImpersonateManagerImpl::Impersonate(Session* session, const std::string& userName,
                                         System::AuthTokenHelper* token)
{
   // Tests the process-wide slot, not this object: a manager still held after shutdown refuses new
   // markings.
   Ref<ImpersonateManager> manager;
   GetImpersonateManager(manager);
   if (!manager) {
      Service::Logger::Log(Log(), Service::LOG_ERROR, "Impersonation not initialized");
      throw NotInitializedException("impersonation not initialized");
   }
   Ref<ImpersonateSessionObject> marking(new ImpersonateSessionObject(userName, token));
   session->SetSessionObject(kSessionKey, marking.Get());
   // The session ID is the client's cookie: the log shows its digest only.
   if (LATTIX_LOG_ENABLED(Log(), Service::LOG_INFO)) {
      Service::Logger::Log(Log(), Service::LOG_INFO, "Impersonating user %1 in session %2", userName,
                           GetSessionLogId(session->GetId()));
   }
}

void ImpersonateManagerImpl::StopImpersonating(Session* session)
{
   // A null object is the unmarked state that IsImpersonating and ApplySessionUser test for.
   session->SetSessionObject(kSessionKey, nullptr);
   if (LATTIX_LOG_ENABLED(Log(), Service::LOG_INFO)) {
      Service::Logger::Log(Log(), Service::LOG_INFO, "Stopped impersonating in session %1",
                           GetSessionLogId(session->GetId()));
   }
}

bool ImpersonateManagerImpl::IsImpersonating(Session* session)
{
   Ref<SessionObject> marking;
   session->GetSessionObject(kSessionKey, marking);
   return !marking.IsNull();
}

bool ImpersonateManagerImpl::ApplySessionUser(Session* session)
{
   Ref<SessionObject> stored;
   session->GetSessionObject(kSessionKey, stored);
   if (!stored) {
      return false;
   }
   ImpersonateSessionObject* marking = dynamic_cast<ImpersonateSessionObject*>(stored.Get());
   if (marking == nullptr) {
      const auto& found = *stored.Get();
      ThrowTypeMismatch(typeid(ImpersonateSessionObject), typeid(found));
   }
   // False here comes from impersonator_, so a caller cannot tell it from the unmarked session
   // above.
   return impersonator_->Impersonate(marking->GetUserName(), marking->GetToken());
}

bool ImpersonateManagerImpl::RevertToSelf()
{
   return impersonator_->RevertToSelf();
}

std::string ImpersonateManagerImpl::GetEffectiveUser()
{
   return impersonator_->GetCurrentUserName();
}

} // namespace Impersonate

namespace System {

void InitImpersonateManager()
{
   // Built before the lock is taken; if the slot is full, the guard unlocks first and the surplus
   // manager is released after it.
   Ref<Impersonate::ImpersonateManager> created(new Impersonate::ImpersonateManagerImpl);
   std::lock_guard<std::mutex> guard(Impersonate::ManagerMutex());
   if (Impersonate::ManagerSlot()) {
      throw AlreadyInitializedException("Already initialized");
   }
   Impersonate::ManagerSlot() = created;
}

void ShutdownImpersonateManager()
{
   // Declared outside the block so that this reference to the manager, possibly the last one, is
   // dropped after the mutex is unlocked.
   Ref<Impersonate::ImpersonateManager> old;
   {
      std::lock_guard<std::mutex> guard(Impersonate::ManagerMutex());
      old.Swap(Impersonate::ManagerSlot());
   }
}

} // namespace System
} // namespace Lattix
