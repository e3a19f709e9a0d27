#pragma once

#include <cstdint>
#include <string>

#include "lattix/authorize/UserPermissionData.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"

namespace Lattix {
namespace Authorize {

// A session's authorization data.
class AuthorizeSessionObject : public SessionAuthData, public ObjectImpl {
public:
   AuthorizeSessionObject(UserPermissionData* userData, bool allAccess)
      : allAccess_(allAccess ? 1 : 0), userData_(userData)
   {
   }

   std::string GetUserName() override { return userData_ ? userData_->GetUserName() : ""; }
   void CollectStats(PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}

   bool HasAllAccess() const { return allAccess_ != 0; }
   UserPermissionData* GetUserData() const { return userData_.Get(); }

protected:
   ~AuthorizeSessionObject() override = default;

private:
   uint8_t allAccess_;
   Ref<UserPermissionData> userData_;
};

} // namespace Authorize
} // namespace Lattix
