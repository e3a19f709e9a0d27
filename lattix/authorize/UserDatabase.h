#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace Lattix {
namespace Authorize {

// What the user directory reads of the system: the user and group databases
// and the monotonic clock. Tests substitute their own.
class UserDatabase {
public:
   virtual long SuggestedBufferSize(int name) = 0;
   virtual int GetUserByName(const char* name, struct passwd* entry, char* buffer, size_t size,
                             struct passwd** found) = 0;
   virtual int GetGroupByName(const char* name, struct group* entry, char* buffer, size_t size,
                              struct group** found) = 0;
   virtual int GetGroupList(const char* user, gid_t group, gid_t* groups, int* count) = 0;
   virtual void OpenUsers() = 0;
   virtual struct passwd* NextUser() = 0;
   virtual void CloseUsers() = 0;
   virtual void OpenGroups() = 0;
   virtual struct group* NextGroup() = 0;
   virtual void CloseGroups() = 0;
   virtual int64_t GetMonotonicTimeMicros() = 0;

protected:
   ~UserDatabase() = default;
};

// glibc's databases and the framework's monotonic clock.
UserDatabase* GetSystemUserDatabase();

} // namespace Authorize
} // namespace Lattix
