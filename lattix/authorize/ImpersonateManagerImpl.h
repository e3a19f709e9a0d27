/*
 * Declares the manager that passes thread switches on to one Impersonator and keeps the user to
 * act as in the session itself, so the object holds no session state of its own.
 */
#pragma once

#include <string>

#include "lattix/authorize/ImpersonateManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Impersonator.h"

namespace Lattix {
namespace Impersonate {

class ImpersonateManagerImpl : public ImpersonateManager, public ObjectImpl {
public:
   ImpersonateManagerImpl();

   void Impersonate(Session* session, const std::string& userName,
                    System::AuthTokenHelper* token) override;
   void StopImpersonating(Session* session) override;
   bool IsImpersonating(Session* session) override;
   bool ApplySessionUser(Session* session) override;
   bool RevertToSelf() override;
   std::string GetEffectiveUser() override;

protected:
   ~ImpersonateManagerImpl() override = default;

private:
   // Filled by the constructor; the methods that switch or query the thread use it without a null
   // test.
   Ref<System::Impersonator> impersonator_;
};

} // namespace Impersonate
} // namespace Lattix
