/*
 * Holds a user name and a token reference as one session entry, which ImpersonateManagerImpl
 * writes when marking a session and reads when a thread takes on the user.
 */
#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/system/AuthTokenHelper.h"

namespace Lattix {
namespace Impersonate {

// Stored in a session under "ImpersonationContext": the user to act as.
class ImpersonateSessionObject : public SessionObject, public ObjectImpl {
public:
   ImpersonateSessionObject(const std::string& userName, System::AuthTokenHelper* token)
      : userName_(userName), token_(token)
   {
   }

   const std::string& GetUserName() const { return userName_; }
   // Borrowed pointer: it stays valid as long as this object keeps its reference in token_.
   System::AuthTokenHelper* GetToken() const { return token_.Get(); }

   void CollectStats(PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}

protected:
   ~ImpersonateSessionObject() override = default;

private:
   std::string userName_;
   Ref<System::AuthTokenHelper> token_;
};

} // namespace Impersonate
} // namespace Lattix
