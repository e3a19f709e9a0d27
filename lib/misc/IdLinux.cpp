#include "lib/misc/Id.h"

#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/misc/Assert.h"

namespace {

constexpr uid_t NO_UID = static_cast<uid_t>(-1);

uid_t EffectiveUid()
{
   uid_t real;
   uid_t effective;
   uid_t saved;
   VERIFY(getresuid(&real, &effective, &saved) == 0);
   return effective;
}

} // namespace

// The raw calls, not the C library's wrappers: those change the ids of every thread.
int Id_SetGid(gid_t gid)
{
   return static_cast<int>(syscall(SYS_setgid, gid));
}

int Id_SetResUid(uid_t real, uid_t effective, uid_t saved)
{
   return static_cast<int>(syscall(SYS_setresuid, real, effective, saved));
}

uid_t Id_RaiseToRoot()
{
   uid_t effective = EffectiveUid();
   if (effective == 0) {
      return NO_UID;
   }
   Id_SetResUid(NO_UID, 0, NO_UID);
   return effective;
}

void Id_DropFromRoot(uid_t savedUid)
{
   if (savedUid == NO_UID || savedUid == EffectiveUid()) {
      return;
   }
   ASSERT(savedUid != 0);
   Id_SetResUid(NO_UID, savedUid, NO_UID);
}

bool Id_IsSetId()
{
   uid_t ruid;
   uid_t euid;
   uid_t suid;
   gid_t rgid;
   gid_t egid;
   gid_t sgid;
   if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
      return true;
   }
   if (getauxval(AT_SECURE) != 0) {
      return true;
   }
   return ruid != euid || ruid != suid || rgid != egid || rgid != sgid;
}
