#pragma once

#include "lattix/authorize/UserDirectory.h"
#include "lattix/authorize/UserInfo.h"
#include "lattix/main/Ref.h"

// The user directory behind the agent's access checks.
namespace YoxAuth {

// The POSIX user directory with the principal "auth.defaultPrincipal" (default
// "root") and "auth.defaultPrincipalIsGroup" (default false). Always true.
bool CreateUserDirectory(Lattix::Ref<Lattix::Authorize::UserDirectory>& directory);
// The group "root"; a missing group raises the framework's user-not-found exception.
void GetAdminGroupInfo(Lattix::Authorize::UserDirectory* directory, Lattix::Ref<Lattix::Authorize::UserInfo>& info);

} // namespace YoxAuth
