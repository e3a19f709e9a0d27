#pragma once

#include <string>

#include "lattix/authorize/AuthEntity.h"
#include "lattix/authorize/AuthorizeManager.h"
#include "lattix/authorize/UserPermissionData.h"

namespace Lattix {

class Session;

namespace Authorize {

// May the session's user use the privilege on the entity? A null session is
// looked up through the current-session provider; without one only
// "System.Anonymous" passes. An unknown privilege throws AuthPrivilegeNotFoundException.
bool HasPrivilege(AuthorizeManager* manager, Session* session, const AuthEntity& entity,
                  const std::string& privilegeId);

bool CheckEntityPrivByUD(AuthorizeManager* manager, UserPermissionData* userData,
                         const AuthEntity& entity, const std::string& privilegeId, bool skipParent,
                         bool audit, Session* session);

} // namespace Authorize
} // namespace Lattix
