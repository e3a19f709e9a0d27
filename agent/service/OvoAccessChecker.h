#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/AdapterServer.h"

namespace Lattix {
namespace Authorize {
class UserDirectory;
} // namespace Authorize
} // namespace Lattix

namespace Plexo {
class Activation;
class ManagedMethod;
} // namespace Plexo

// The first request validator of the agent's API. Version negotiation and the
// login pass; every other call needs a session that logged in through the
// service's Login as the management server's host account or as an
// administrator of the host. Disabled, it admits every call.
class OvoAccessChecker : public Plexo::ActivationValidator, public Lattix::ObjectImpl {
public:
   // OvoAccessCheckerInit must have made the user directory.
   explicit OvoAccessChecker(bool enabled);

   // True admits the call; false refuses it, the fault set on the request.
   bool CheckAccess(Plexo::Activation* request);
   bool Validate(Plexo::Activation* request) override { return CheckAccess(request); }

protected:
   ~OvoAccessChecker() override;

private:
   bool IsOpenMethod(const Plexo::ManagedMethod* method) const;

   const Plexo::ManagedMethod* const selectRelease_;
   const Plexo::ManagedMethod* const selectCapabilities_;
   const Plexo::ManagedMethod* const login_;
   const Lattix::Ref<Lattix::Authorize::UserDirectory> directory_;
   const bool enabled_;
};

// The user directory and the admin group's information; false (logged) when
// either cannot be had. Part of the start-up chain, before the API layer.
bool OvoAccessCheckerInit();
// A new checker in the slot; the previous one is released.
void OvoCreateAccessChecker(bool enabled, Lattix::Ref<OvoAccessChecker>& slot);
