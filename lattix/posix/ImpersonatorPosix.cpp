#include "lattix/posix/ImpersonatorPosix.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/AuthTokenHelperPosix.h"
#include "lattix/posix/SystemFactoryPosix.h"
#include "lib/misc/Id.h"

namespace Lattix {
namespace System {

namespace {

// glibc's setgroups and initgroups change every thread of the process.
int SetThreadGroups(const std::vector<gid_t>& groups)
{
   return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.data()));
}

std::vector<gid_t> GetThreadGroups()
{
   int count = static_cast<int>(syscall(SYS_getgroups, 0, nullptr));
   if (count < 0) {
      throw SystemException();
   }
   std::vector<gid_t> groups(static_cast<size_t>(count));
   count = static_cast<int>(syscall(SYS_getgroups, groups.size(), groups.data()));
   if (count < 0) {
      throw SystemException();
   }
   groups.resize(static_cast<size_t>(count));
   return groups;
}

std::vector<gid_t> GroupsOfUser(const struct passwd& entry)
{
   int count = 0;
   getgrouplist(entry.pw_name, entry.pw_gid, nullptr, &count);
   std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 1));
   while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
   }
   groups.resize(static_cast<size_t>(count));
   return groups;
}

// The calling thread's group id and list, put back when a switch fails part-way.
struct SavedGroups {
   SavedGroups() : groupId(static_cast<gid_t>(syscall(SYS_getegid))), groups(GetThreadGroups()) {}

   void Restore() const
   {
      Id_SetGid(groupId);
      SetThreadGroups(groups);
   }

   gid_t groupId;
   std::vector<gid_t> groups;
};

} // namespace

bool ImpersonatorPosix::Impersonate(const std::string& userName, AuthTokenHelper* token)
{
   Ref<AuthTokenHelper> held(token);
   if (!held) {
      held = new AuthTokenHelperPosix(userName);
   }
   const struct passwd& entry = held->GetPasswordEntry();
   std::vector<gid_t> groups = GroupsOfUser(entry);
   SavedGroups saved;
   if (Id_SetGid(entry.pw_gid) != 0) {
      throw SystemException();
   }
   if (SetThreadGroups(groups) != 0 ||
       Id_SetResUid(static_cast<uid_t>(-1), entry.pw_uid, static_cast<uid_t>(-1)) != 0) {
      int error = errno;
      saved.Restore();
      throw SystemException(error);
   }
   return true;
}

bool ImpersonatorPosix::RevertToSelf()
{
   Ref<AuthTokenHelper> root(new AuthTokenHelperPosix(static_cast<uid_t>(0)));
   const struct passwd& entry = root->GetPasswordEntry();
   std::vector<gid_t> groups = GroupsOfUser(entry);
   uid_t previousUser = static_cast<uid_t>(syscall(SYS_geteuid));
   if (Id_SetResUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) {
      throw SystemException();
   }
   SavedGroups saved;
   if (Id_SetGid(entry.pw_gid) != 0 || SetThreadGroups(groups) != 0) {
      int error = errno;
      saved.Restore();
      Id_SetResUid(static_cast<uid_t>(-1), previousUser, static_cast<uid_t>(-1));
      throw SystemException(error);
   }
   return true;
}

std::string ImpersonatorPosix::GetCurrentUserName()
{
   Ref<AuthTokenHelper> token(new AuthTokenHelperPosix(static_cast<uid_t>(syscall(SYS_geteuid))));
   return token->GetPasswordEntry().pw_name;
}

} // namespace System
} // namespace Lattix

namespace Lattix {
namespace System {

void SystemFactoryPosix::CreateImpersonator(Ref<Impersonator>& out)
{
   out = new ImpersonatorPosix;
}

} // namespace System
} // namespace Lattix
