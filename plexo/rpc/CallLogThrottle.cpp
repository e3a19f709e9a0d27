/*
 * Lets calls whose session carries credentials log freely, while other calls log only what a
 * throttle chosen by the step admits.
 */
#include "plexo/rpc/CallLogThrottle.h"

#include "lattix/main/LineThrottle.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/rpc/Activation.h"

namespace Plexo {

bool CallHasCredentials(Activation* activation)
{
   Lattix::Session* session = activation != nullptr ? activation->GetSession() : nullptr;
   if (session == nullptr) {
      return false;
   }
   Lattix::Ref<Lattix::SessionAuthData> authData;
   session->GetAuthData(authData);
   return !authData.IsNull();
}

bool ShouldLogCall(Activation* activation, const char* site, std::string& prefix)
{
   // Cleared first, so a call with credentials returns with an empty prefix.
   prefix.clear();
   if (CallHasCredentials(activation)) {
      return true;
   }
   // The throttle's name depends on site alone, not on the caller.
   return Lattix::Service::GetLineThrottle(std::string("call log without credentials: ") + site).Admit(prefix);
}

} // namespace Plexo
