/*
 * Declares the directory that answers from the host's user and group databases through a
 * replaceable UserDatabase. Single lookups go through ReadUser and ReadGroup, searches through
 * ScanUsers and ScanGroups, and all four lock databaseMutex_ themselves. Names are used as given:
 * there are no domains, and normalizing returns its input.
 */
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "lattix/authorize/UserDataInfoPosix.h"
#include "lattix/authorize/UserDatabase.h"
#include "lattix/authorize/UserDirectory.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"

namespace Lattix {
namespace Authorize {

// The directory over the POSIX user and group databases. It keeps no cache:
// every operation reads the databases again, under one mutex.
class UserDirectoryPosix : public UserDirectory, public System::LockableObjectImpl {
public:
   // The database is borrowed and has to outlive the directory; the default one is a static
   // object.
   UserDirectoryPosix(const std::string& defaultPrincipal, bool defaultPrincipalIsGroup,
                      UserDatabase* database = GetSystemUserDatabase());

   int32_t Authenticate(std::string& userName, const std::string& password,
                        Ref<System::AuthTokenHelper>& token) override;
   void GetDefaultPrincipal(std::string& name, bool& isGroup) override;
   std::string GetCanonicalName(const std::string& name, bool isGroup) override;
   bool IsDomainSupported() override { return false; }
   Ref<UserInfo> FindPrincipal(const std::string& name, bool isGroup) override;
   std::string NormalizeName(const std::string& name) override { return name; }
   std::string NormalizeGroupName(const std::string& name) override { return name; }
   std::string GetFullName(const std::string& name, bool isGroup) override;
   std::string GetTokenFullName(System::AuthTokenHelper* token) override;
   void LookupPrincipal(const std::string& name, bool isGroup, Ref<UserInfo>& out) override;
   void MakeUserResult(UserInfo* principal, Ref<UserResult>& out) override;
   // Names are compared byte for byte, so 'Anna' and 'anna' are two principals.
   bool IsSamePrincipal(const std::string& first, const std::string& second) override
   {
      return first == second;
   }
   bool IsMemberOf(UserInfo* group, const std::string& userName) override;
   bool IsMemberOfGroup(const std::string& groupName, const std::string& userName,
                        Ref<UserInfo>& cachedGroup) override;
   std::string GetDefaultDomain() override { return ""; }
   std::string GetDomainName() override { return ""; }
   void GetDomains(std::list<std::string>& domains) override { domains.clear(); }
   void RefreshCache() override {}
   void RetrieveUserGroups(const Optional<std::string>& domain, const std::string& searchText,
                           const Optional<std::string>& belongsToGroup,
                           const Optional<std::string>& belongsToUser, bool exactMatch,
                           bool findUsers, bool findGroups, int32_t maxCount, int32_t timeLimitSeconds,
                           std::vector<Ref<UserResult>>& results) override;

   // The lookups' largest entry buffer: an entry that needs more is not found.
   static constexpr size_t kMaxEntryBufferSize = 1024 * 1024;

protected:
   ~UserDirectoryPosix() override = default;

private:
   // Limits of one scan; both fields may be 0, and the scan then runs to the end of the database.
   struct Budget {
      int32_t count;          // 0: no maximum
      int64_t deadlineMicros; // 0: no limit
   };

   // Null when not found (the miss is logged).
   Ref<UserDataInfoPosix> ReadUser(const std::string& name);
   Ref<GroupDataInfoPosix> ReadGroup(const std::string& name);
   // lowerText must already be in lower case, since just the database's side is folded during the
   // comparison.
   std::vector<Ref<UserDataInfoPosix>> ScanUsers(const std::string& lowerText, const Budget& budget);
   std::vector<Ref<GroupDataInfoPosix>> ScanGroups(const std::string& lowerText, const Budget& budget);
   // found is the number of matches so far, not of entries read.
   bool BudgetSpent(const Budget& budget, size_t found);

   Ref<Service::Logger> logger_;
   std::string defaultPrincipal_;
   bool defaultPrincipalIsGroup_;
   UserDatabase* database_;
   // First buffer sizes for the lookups, asked once at construction; a larger entry makes
   // ReadEntry grow the buffer of that call without changing them.
   size_t userBufferSize_;
   size_t groupBufferSize_;
   // Serializes the calls that look up or enumerate entries; the object's own inherited lock is
   // not taken for this.
   Ref<System::LockableObject> databaseMutex_;
};

} // namespace Authorize
} // namespace Lattix
