#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {

class Session;

namespace System {
class AuthTokenHelper;
}

namespace Impersonate {

// Marks sessions with the user to act as; a worker thread applies the mark to
// its own credentials and reverts after the call.
class ImpersonateManager : public virtual Object {
public:
   // NotInitializedException when no process-wide manager exists.
   virtual void Impersonate(Session* session, const std::string& userName,
                            System::AuthTokenHelper* token) = 0;
   virtual void StopImpersonating(Session* session) = 0;
   virtual bool IsImpersonating(Session* session) = 0;
   // Switches the calling thread to the marked user; false when unmarked.
   virtual bool ApplySessionUser(Session* session) = 0;
   virtual bool RevertToSelf() = 0;
   virtual std::string GetEffectiveUser() = 0;
};

// The process-wide manager, or null.
void GetImpersonateManager(Ref<ImpersonateManager>& out);

} // namespace Impersonate

namespace System {

// AlreadyInitializedException when one exists.
void InitImpersonateManager();
void ShutdownImpersonateManager();

} // namespace System
} // namespace Lattix
