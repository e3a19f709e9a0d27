/*
 * Declares what a host's user directory can be asked: check a password, resolve a name to a
 * principal, test group membership and search users and groups. Principals travel as UserInfo
 * references, which LookupPrincipal or FindPrincipal yields and MakeUserResult turns into search
 * results. RetrieveUserGroups delivers such results directly.
 */
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "lattix/authorize/UserInfo.h"
#include "lattix/authorize/UserResult.h"
#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "lattix/system/AuthTokenHelper.h"

namespace Lattix {
namespace Authorize {

// The host's users and groups.
class UserDirectory : public virtual Object {
public:
   // 0 success, 1 failure, 2 the password must be changed; on success userName
   // becomes the canonical name.
   virtual int32_t Authenticate(std::string& userName, const std::string& password,
                                Ref<System::AuthTokenHelper>& token) = 0;
   virtual void GetDefaultPrincipal(std::string& name, bool& isGroup) = 0;
   // UserDirectoryPosix resolves the name through LookupPrincipal, so an unknown principal throws
   // instead of giving an empty string.
   virtual std::string GetCanonicalName(const std::string& name, bool isGroup) = 0;
   virtual bool IsDomainSupported() = 0;
   // Do not wait for null as the sign of a missing principal: UserDirectoryPosix throws
   // AuthUserNotFoundException here, as LookupPrincipal does.
   virtual Ref<UserInfo> FindPrincipal(const std::string& name, bool isGroup) = 0;
   virtual std::string NormalizeName(const std::string& name) = 0;
   virtual std::string NormalizeGroupName(const std::string& name) = 0;
   virtual std::string GetFullName(const std::string& name, bool isGroup) = 0;
   virtual std::string GetTokenFullName(System::AuthTokenHelper* token) = 0;
   // AuthUserNotFoundException when there is no such principal.
   virtual void LookupPrincipal(const std::string& name, bool isGroup, Ref<UserInfo>& out) = 0;
   virtual void MakeUserResult(UserInfo* principal, Ref<UserResult>& out) = 0;
   virtual bool IsSamePrincipal(const std::string& first, const std::string& second) = 0;
   virtual bool IsMemberOf(UserInfo* group, const std::string& userName) = 0;
   // In UserDirectoryPosix cachedGroup goes in and out: null makes the call look up groupName and
   // store the group, and a filled one is used as it is, without looking at groupName. Keep one
   // reference per group.
   virtual bool IsMemberOfGroup(const std::string& groupName, const std::string& userName,
                                Ref<UserInfo>& cachedGroup) = 0;
   virtual std::string GetDefaultDomain() = 0;
   virtual std::string GetDomainName() = 0;
   virtual void GetDomains(std::list<std::string>& domains) = 0;
   virtual void RefreshCache() = 0;
   // maxCount 0: no maximum; timeLimitSeconds 0: no limit. One budget for users and groups.
   virtual void RetrieveUserGroups(const Optional<std::string>& domain, const std::string& searchText,
                                   const Optional<std::string>& belongsToGroup,
                                   const Optional<std::string>& belongsToUser, bool exactMatch,
                                   bool findUsers, bool findGroups, int32_t maxCount,
                                   int32_t timeLimitSeconds,
                                   std::vector<Ref<UserResult>>& results) = 0;
};

// Always false.
bool IsTokenPreferred();

} // namespace Authorize
} // namespace Lattix
