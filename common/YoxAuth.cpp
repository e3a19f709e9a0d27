#include "common/YoxAuth.h"

#include <string>

#include "common/YoxConfig.h"
#include "lattix/authorize/UserDirectoryPosix.h"

namespace YoxAuth {

bool CreateUserDirectory(Lattix::Ref<Lattix::Authorize::UserDirectory>& directory)
{
   std::string principal = YoxConfig::GetString("auth.defaultPrincipal", "root");
   bool isGroup = YoxConfig::GetBool(false, "auth.defaultPrincipalIsGroup");
   directory = new Lattix::Authorize::UserDirectoryPosix(principal, isGroup);
   return true;
}

void GetAdminGroupInfo(Lattix::Authorize::UserDirectory* directory, Lattix::Ref<Lattix::Authorize::UserInfo>& info)
{
   directory->LookupPrincipal("root", true, info);
}

} // namespace YoxAuth
