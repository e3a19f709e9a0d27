/*
 * Passes each call straight to the C library's user and group functions, sysconf or the
 * framework's clock. The enumeration calls share one process-wide position and return static
 * storage, so an entry must be copied before the next call and a scan must not be interleaved with
 * another.
 */
#include "lattix/authorize/UserDatabase.h"

#include <unistd.h>

#include "lattix/posix/Time.h"

namespace Lattix {
namespace Authorize {

namespace {

class SystemUserDatabase : public UserDatabase {
public:
   // sysconf gives -1 when it has no suggestion.
   long SuggestedBufferSize(int name) override { return sysconf(name); }
   int GetUserByName(const char* name, struct passwd* entry, char* buffer, size_t size,
                     struct passwd** found) override
   {
      // Returns an error number rather than setting errno; a name without an entry may give 0 with
      // found set to null.
      return getpwnam_r(name, entry, buffer, size, found);
   }
   int GetGroupByName(const char* name, struct group* entry, char* buffer, size_t size,
                      struct group** found) override
   {
      return getgrnam_r(name, entry, buffer, size, found);
   }
   int GetGroupList(const char* user, gid_t group, gid_t* groups, int* count) override
   {
      return getgrouplist(user, group, groups, count);
   }
   void OpenUsers() override { setpwent(); }
   struct passwd* NextUser() override { return getpwent(); }
   void CloseUsers() override { endpwent(); }
   void OpenGroups() override { setgrent(); }
   struct group* NextGroup() override { return getgrent(); }
   void CloseGroups() override { endgrent(); }
   int64_t GetMonotonicTimeMicros() override { return System::GetMonotonicTimeMicros(); }
};

} // namespace

UserDatabase* GetSystemUserDatabase()
{
   static SystemUserDatabase database;
   return &database;
}

} // namespace Authorize
} // namespace Lattix
