/*
 * Holds copies of one user or group entry, detached from the database buffers they were read from.
 * UserDirectoryPosix builds them, hands them out as UserInfo and casts them back to tell a user
 * from a group. The data is a snapshot without setters, so later changes in the databases do not
 * show in it.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lattix/authorize/UserInfo.h"
#include "lattix/main/Object.h"

namespace Lattix {
namespace Authorize {

// A user of the password database.
class UserDataInfoPosix : public UserInfoPosix, public ObjectImpl {
public:
   UserDataInfoPosix(int32_t userId, int32_t groupId, const std::string& name,
                     const std::string& fullName, const std::string& homeDirectory, bool shellAccess)
      : userId_(userId),
        groupId_(groupId),
        name_(name),
        fullName_(fullName),
        homeDirectory_(homeDirectory),
        shellAccess_(shellAccess)
   {
   }

   std::string GetName() override { return name_; }
   std::string GetFullName() override { return fullName_; }
   bool IsGroup() override { return false; }
   int32_t GetUserId() override { return userId_; }
   // The primary group, which IsMemberOf passes to the group list lookup as its starting entry.
   int32_t GetGroupId() override { return groupId_; }
   const std::string& GetHomeDirectory() const { return homeDirectory_; }
   bool HasShellAccess() const { return shellAccess_; }

protected:
   ~UserDataInfoPosix() override = default;

private:
   int32_t userId_;
   int32_t groupId_;
   std::string name_;
   std::string fullName_;
   std::string homeDirectory_;
   bool shellAccess_;
   std::string unused_;
};

// A group of the group database.
class GroupDataInfoPosix : public UserInfoPosix, public ObjectImpl {
public:
   GroupDataInfoPosix(int32_t groupId, const std::string& name, const std::vector<std::string>& members)
      : groupId_(groupId), name_(name), members_(members)
   {
   }

   std::string GetName() override { return name_; }
   // The full name of a group is its name again; UserDirectoryPosix::GetFullName gives an empty
   // string for groups instead.
   std::string GetFullName() override { return name_; }
   bool IsGroup() override { return true; }
   // -1 stands for no user ID.
   int32_t GetUserId() override { return -1; }
   int32_t GetGroupId() override { return groupId_; }
   const std::vector<std::string>& GetMembers() const { return members_; }
   // Exact, case-sensitive comparison with the names listed in the group entry; a user who has
   // this as primary group is found only if listed too.
   bool HasMember(const std::string& userName) const
   {
      return std::find(members_.begin(), members_.end(), userName) != members_.end();
   }

protected:
   ~GroupDataInfoPosix() override = default;

private:
   int32_t groupId_;
   std::string name_;
   std::vector<std::string> members_;
};

} // namespace Authorize
} // namespace Lattix
