/*
 * Answers user, group, login and search requests from the POSIX databases. A read runs under
 * databaseMutex_ and copies the entry into a UserDataInfoPosix or GroupDataInfoPosix before
 * unlocking, so no pointer into an entry leaves the lock. Lookups build on ReadUser and ReadGroup,
 * where a miss is null; LookupPrincipal turns that into AuthUserNotFoundException for callers that
 * need a principal. RetrieveUserGroups checks its arguments, gathers users and then groups, and
 * filters by membership at the end.
 */
#include "lattix/authorize/UserDirectoryPosix.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/PamAuthentication.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Authorize {

namespace {

const int32_t kDirectoryLockRank = 1000000002;
const int32_t kDatabaseMutexRank = 2000000002;
const int64_t kMicrosPerSecond = 1000000;

size_t InitialBufferSize(UserDatabase* database, int name)
{
   // The suggestion can be -1, for which 1024 bytes serve as a start; ReadEntry grows from there.
   long size = database->SuggestedBufferSize(name);
   return size > 0 ? static_cast<size_t>(size) : 1024;
}

bool HasShellAccess(const char* shell)
{
   return shell != nullptr && shell[0] != '\0' && std::strcmp(shell, "/bin/false") != 0 &&
          std::strcmp(shell, "/sbin/nologin") != 0;
}

std::string Text(const char* value)
{
   return value != nullptr ? value : "";
}

std::string AsciiLower(const std::string& text)
{
   std::string lower(text);
   // Folds A to Z alone, whatever the locale; bytes of multibyte characters stay as they are, so
   // accented letters still differ by case.
   for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   return lower;
}

// Substring search that ignores ASCII case: 'adm' matches 'SysAdmin', and an empty text matches
// every value. The caller lowers lowerText once; an upper-case letter left in it could never
// match.
bool Matches(const std::string& lowerText, const std::string& value)
{
   return lowerText.empty() || AsciiLower(value).find(lowerText) != std::string::npos;
}

// Copies the strings out of the entry, whose pointers refer to a buffer that is reused or freed.
// IDs above 2147483647 turn negative in the cast, for example 4294967294 into -2; casting back to
// the unsigned type restores them.
Ref<UserDataInfoPosix> MakeUser(const struct passwd& entry)
{
   return new UserDataInfoPosix(static_cast<int32_t>(entry.pw_uid), static_cast<int32_t>(entry.pw_gid),
                                Text(entry.pw_name), Text(entry.pw_gecos), Text(entry.pw_dir),
                                HasShellAccess(entry.pw_shell));
}

Ref<GroupDataInfoPosix> MakeGroup(const struct group& entry)
{
   std::vector<std::string> members;
   // The member array ends with a null pointer; a null array counts as a group without members.
   for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
      members.push_back(*member);
   }
   return new GroupDataInfoPosix(static_cast<int32_t>(entry.gr_gid), Text(entry.gr_name), members);
}

// The reentrant lookups report a too-small buffer with ERANGE: grow it up to the cap.
template <class Entry, class Lookup>
bool ReadEntry(size_t firstSize, Entry& entry, std::vector<char>& buffer, Lookup lookup)
{
   size_t size = firstSize;
   for (;;) {
      // The entry's strings point into the caller's buffer, so that buffer must live until the
      // entry has been copied.
      buffer.resize(size);
      Entry* found = nullptr;
      int error = lookup(&entry, buffer.data(), buffer.size(), &found);
      // From 1024 the size doubles to 1048576 in ten steps; a start of 600000 goes straight to the
      // cap instead of 1200000. ERANGE at the cap falls through and reads as not found.
      if (error == ERANGE && size < UserDirectoryPosix::kMaxEntryBufferSize) {
         size = std::min(size * 2, UserDirectoryPosix::kMaxEntryBufferSize);
         continue;
      }
      // A missing name can come back as error 0 with a null result, so both have to be tested.
      return error == 0 && found != nullptr;
   }
}

} // namespace

UserDirectoryPosix::UserDirectoryPosix(const std::string& defaultPrincipal, bool defaultPrincipalIsGroup,
                                       UserDatabase* database)
   : System::LockableObjectImpl(kDirectoryLockRank),
     logger_(Service::GetDefaultLoggerAtAnyStage()->CreateChild("UserDirectory")),
     defaultPrincipal_(defaultPrincipal),
     defaultPrincipalIsGroup_(defaultPrincipalIsGroup),
     database_(database),
     userBufferSize_(InitialBufferSize(database, _SC_GETPW_R_SIZE_MAX)),
     groupBufferSize_(InitialBufferSize(database, _SC_GETGR_R_SIZE_MAX))
{
   System::GetSystemFactory()->CreateMutex(kDatabaseMutexRank, databaseMutex_);
}

Ref<UserDataInfoPosix> UserDirectoryPosix::ReadUser(const std::string& name)
{
   if (name.empty()) {
      return nullptr;
   }
   // Declared outside the locked block so that the warning below is written after the mutex is
   // released. A database error and an absent name both end as null here.
   Ref<UserDataInfoPosix> user;
   {
      System::LockGuard guard(*databaseMutex_);
      struct passwd entry;
      std::vector<char> buffer;
      bool found = ReadEntry(userBufferSize_, entry, buffer,
                             [&](struct passwd* out, char* data, size_t size, struct passwd** result) {
                                return database_->GetUserByName(name.c_str(), out, data, size, result);
                             });
      if (found) {
         user = MakeUser(entry);
      }
   }
   if (!user && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING, "User lookup failed for '%1'", name);
   }
   return user;
}

Ref<GroupDataInfoPosix> UserDirectoryPosix::ReadGroup(const std::string& name)
{
   if (name.empty()) {
      return nullptr;
   }
   Ref<GroupDataInfoPosix> group;
   {
      System::LockGuard guard(*databaseMutex_);
      struct group entry;
      std::vector<char> buffer;
      bool found = ReadEntry(groupBufferSize_, entry, buffer,
                             [&](struct group* out, char* data, size_t size, struct group** result) {
                                return database_->GetGroupByName(name.c_str(), out, data, size, result);
                             });
      if (found) {
         group = MakeGroup(entry);
      }
   }
   if (!group && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING, "Group lookup failed for '%1'", name);
   }
   return group;
}

int32_t UserDirectoryPosix::Authenticate(std::string& userName, const std::string& password,
                                         Ref<System::AuthTokenHelper>& token)
{
   // Cleared first, so a token left from an earlier call cannot accompany a failure.
   token = nullptr;
   if (userName.empty()) {
      return System::PAM_RESULT_FAILURE;
   }
   int32_t result = System::AuthenticateWithPam(userName, password, token);
   if (!token) {
      return result;
   }
   // A password accepted for a name that the user database does not know still ends as a failure,
   // and the token is dropped with it. userName changes only once the lookup has succeeded.
   try {
      userName = GetCanonicalName(userName, false);
   } catch (const AuthUserNotFoundException&) {
      token = nullptr;
      return System::PAM_RESULT_FAILURE;
   }
   return result;
}

void UserDirectoryPosix::GetDefaultPrincipal(std::string& name, bool& isGroup)
{
   name = defaultPrincipal_;
   isGroup = defaultPrincipalIsGroup_;
}

std::string UserDirectoryPosix::GetCanonicalName(const std::string& name, bool isGroup)
{
   Ref<UserInfo> principal;
   LookupPrincipal(name, isGroup, principal);
   return principal->GetName();
}

Ref<UserInfo> UserDirectoryPosix::FindPrincipal(const std::string& name, bool isGroup)
{
   Ref<UserInfo> principal;
   LookupPrincipal(name, isGroup, principal);
   return principal;
}

std::string UserDirectoryPosix::GetFullName(const std::string& name, bool isGroup)
{
   if (isGroup) {
      return "";
   }
   Ref<UserDataInfoPosix> user = ReadUser(name);
   return user ? user->GetFullName() : "";
}

std::string UserDirectoryPosix::GetTokenFullName(System::AuthTokenHelper* token)
{
   return token != nullptr ? Text(token->GetPasswordEntry().pw_gecos) : "";
}

void UserDirectoryPosix::LookupPrincipal(const std::string& name, bool isGroup, Ref<UserInfo>& out)
{
   Ref<UserInfo> found;
   if (isGroup) {
      found = ReadGroup(name);
   } else {
      found = ReadUser(name);
   }
   if (!found) {
      throw AuthUserNotFoundException(name, isGroup ? 1 : 0);
   }
   // Assigned last, so out keeps its old value when the lookup throws.
   out = found;
}

void UserDirectoryPosix::MakeUserResult(UserInfo* principal, Ref<UserResult>& out)
{
   LATTIX_ASSERT(principal != nullptr);
   if (GroupDataInfoPosix* group = dynamic_cast<GroupDataInfoPosix*>(principal)) {
      out = new UserResultPosix(group->GetName(), "", 1, group->GetGroupId(), 255);
      return;
   }
   if (UserDataInfoPosix* user = dynamic_cast<UserDataInfoPosix*>(principal)) {
      out = new UserResultPosix(user->GetName(), user->GetFullName(), 0, user->GetUserId(),
                                user->HasShellAccess() ? 1 : 0);
      return;
   }
   throw AuthUserException(principal->GetName());
}

// Asks the system for the user's group list and looks for the group's current ID, so primary
// membership counts too. The group is read again by name, as the principal passed in may be an old
// copy. For a user with primary group 100 and supplementary group 27, the first list call reports
// 2, the second fills in 100 and 27, and a wanted ID of 27 gives true.
bool UserDirectoryPosix::IsMemberOf(UserInfo* group, const std::string& userName)
{
   UserInfoBase* principal = dynamic_cast<UserInfoBase*>(group);
   if (principal == nullptr || !principal->IsGroup()) {
      return false;
   }
   Ref<GroupDataInfoPosix> current = ReadGroup(principal->GetName());
   Ref<UserDataInfoPosix> user = ReadUser(userName);
   if (!current || !user) {
      return false;
   }
   std::vector<gid_t> groups;
   {
      System::LockGuard guard(*databaseMutex_);
      gid_t primary = static_cast<gid_t>(user->GetGroupId());
      int count = 0;
      // With no room the call fails and stores the needed size in count; that failure is expected,
      // so its return value is ignored.
      database_->GetGroupList(userName.c_str(), primary, nullptr, &count);
      groups.resize(static_cast<size_t>(std::max(count, 0)));
      // A negative return means the list no longer fits, for instance when the user joined a group
      // between the calls; the answer is then false.
      if (count <= 0 ||
          database_->GetGroupList(userName.c_str(), primary, groups.data(), &count) < 0) {
         return false;
      }
      // Cuts off unused slots: they hold 0, which is a real group ID and would match a search for
      // it.
      groups.resize(static_cast<size_t>(count));
   }
   gid_t wanted = static_cast<gid_t>(current->GetGroupId());
   return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

bool UserDirectoryPosix::IsMemberOfGroup(const std::string& groupName, const std::string& userName,
                                         Ref<UserInfo>& cachedGroup)
{
   if (!cachedGroup) {
      LookupPrincipal(groupName, true, cachedGroup);
   }
   return IsMemberOf(cachedGroup.Get(), userName);
}

// The count is tested first, so a full list stops the scan without reading the clock. With count 3
// the third match ends it; with count 0 the deadline decides alone.
bool UserDirectoryPosix::BudgetSpent(const Budget& budget, size_t found)
{
   if (budget.count > 0 && found >= static_cast<size_t>(budget.count)) {
      return true;
   }
   return budget.deadlineMicros != 0 && database_->GetMonotonicTimeMicros() >= budget.deadlineMicros;
}

std::vector<Ref<UserDataInfoPosix>> UserDirectoryPosix::ScanUsers(const std::string& lowerText,
                                                                  const Budget& budget)
{
   std::vector<Ref<UserDataInfoPosix>> users;
   // Held for the whole enumeration, since the read position is shared and another scan would move
   // it.
   System::LockGuard guard(*databaseMutex_);
   database_->OpenUsers();
   while (struct passwd* entry = database_->NextUser()) {
      if (Matches(lowerText, Text(entry->pw_name)) || Matches(lowerText, Text(entry->pw_gecos))) {
         users.push_back(MakeUser(*entry));
      }
      // Tested after each entry, matching or not, so a search with few hits still stops at its
      // deadline.
      if (BudgetSpent(budget, users.size())) {
         break;
      }
   }
   database_->CloseUsers();
   return users;
}

std::vector<Ref<GroupDataInfoPosix>> UserDirectoryPosix::ScanGroups(const std::string& lowerText,
                                                                    const Budget& budget)
{
   std::vector<Ref<GroupDataInfoPosix>> groups;
   System::LockGuard guard(*databaseMutex_);
   database_->OpenGroups();
   while (struct group* entry = database_->NextGroup()) {
      if (Matches(lowerText, Text(entry->gr_name))) {
         groups.push_back(MakeGroup(*entry));
      }
      if (BudgetSpent(budget, groups.size())) {
         break;
      }
   }
   database_->CloseGroups();
   return groups;
}

void UserDirectoryPosix::RetrieveUserGroups(const Optional<std::string>& domain,
                                            const std::string& searchText,
                                            const Optional<std::string>& belongsToGroup,
                                            const Optional<std::string>& belongsToUser, bool exactMatch,
                                            bool findUsers, bool findGroups, int32_t maxCount,
                                            int32_t timeLimitSeconds,
                                            std::vector<Ref<UserResult>>& results)
{
   if (domain.IsSet() && !domain.GetValue().empty()) {
      throw NotSupportedException("Not Supported");
   }
   Ref<GroupDataInfoPosix> parentGroup;
   // Unknown names throw here, before a scan is paid for; results is untouched until the loops at
   // the end.
   if (belongsToGroup.IsSet()) {
      parentGroup = ReadGroup(belongsToGroup.GetValue());
      if (!parentGroup) {
         throw AuthUserNotFoundException(belongsToGroup.GetValue(), 1);
      }
   }
   if (belongsToUser.IsSet() && !ReadUser(belongsToUser.GetValue())) {
      throw AuthUserNotFoundException(belongsToUser.GetValue(), 0);
   }

   std::string lowerText = AsciiLower(searchText);
   int64_t start = database_->GetMonotonicTimeMicros();
   int32_t countLeft = maxCount;
   int64_t secondsLeft = timeLimitSeconds;
   bool timeUsedUp = false;
   std::vector<Ref<UserDataInfoPosix>> users;
   // Users belong to groups and not to other users, so belongsToUser rules out this step, as
   // belongsToGroup rules out the group step; setting both adds nothing.
   if (findUsers && !belongsToUser.IsSet()) {
      // An exact search uses searchText with its case kept and reads one entry, so no budget
      // applies.
      if (exactMatch) {
         if (Ref<UserDataInfoPosix> user = ReadUser(searchText)) {
            users.push_back(user);
         }
      } else {
         // Deadlines are absolute: a start of 5000000 and a limit of 2 seconds give 7000000.
         Budget budget = {maxCount, timeLimitSeconds > 0 ? start + timeLimitSeconds * kMicrosPerSecond : 0};
         users = ScanUsers(lowerText, budget);
         // With maxCount 10, 4 users leave 6 for the groups, and 10 users leave 0, which skips the
         // group step.
         int64_t remaining = static_cast<int64_t>(maxCount) - static_cast<int64_t>(users.size());
         countLeft = remaining > 0 ? static_cast<int32_t>(remaining) : 0;
         if (timeLimitSeconds > 0) {
            // Counts whole seconds: 3.7 seconds spent count as 3 and leave 7 of 10.
            int64_t spent = (database_->GetMonotonicTimeMicros() - start) / kMicrosPerSecond;
            secondsLeft = std::max<int64_t>(timeLimitSeconds - spent, 0);
            // Needs its own flag because secondsLeft 0 means no limit when the group deadline is
            // set.
            timeUsedUp = secondsLeft == 0;
         }
      }
   }

   std::vector<Ref<GroupDataInfoPosix>> groups;
   if (findGroups && countLeft != 0 && !belongsToGroup.IsSet() && !timeUsedUp) {
      if (exactMatch) {
         if (Ref<GroupDataInfoPosix> group = ReadGroup(searchText)) {
            groups.push_back(group);
         }
      } else {
         int64_t now = database_->GetMonotonicTimeMicros();
         Budget budget = {countLeft, secondsLeft > 0 ? now + secondsLeft * kMicrosPerSecond : 0};
         groups = ScanGroups(lowerText, budget);
      }
   }

   for (const Ref<UserDataInfoPosix>& user : users) {
      if (!parentGroup || parentGroup->HasMember(user->GetName())) {
         Ref<UserResult> result;
         MakeUserResult(user.Get(), result);
         results.push_back(result);
      }
   }
   // Results are appended, groups after users; what the vector held before stays.
   for (const Ref<GroupDataInfoPosix>& group : groups) {
      if (!belongsToUser.IsSet() || group->HasMember(belongsToUser.GetValue())) {
         Ref<UserResult> result;
         MakeUserResult(group.Get(), result);
         results.push_back(result);
      }
   }
}

bool IsTokenPreferred()
{
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "[IsTokenPreferred] Always false");
   }
   return false;
}

} // namespace Authorize
} // namespace Lattix
