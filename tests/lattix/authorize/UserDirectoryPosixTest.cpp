#include "lattix/authorize/UserDirectoryPosix.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "tests/lattix/posix/PamTestService.h"
#include "tests/support/TempDir.h"

using namespace Lattix::Authorize;
using Lattix::Optional;
using Lattix::Ref;

namespace {

struct FakeUser {
   std::string name;
   uid_t id;
   gid_t group;
   std::string comment;
   std::string shell;
   size_t bufferNeeded;
};

struct FakeGroup {
   std::string name;
   gid_t id;
   std::vector<std::string> members;
   size_t bufferNeeded;
};

// Databases of the test's own; the clock advances by a step at every entry read.
class FakeUserDatabase : public UserDatabase {
public:
   std::vector<FakeUser> users;
   std::vector<FakeGroup> groups;
   int64_t now = 1000000;
   int64_t stepPerEntry = 0;

   long SuggestedBufferSize(int) override { return 1024; }

   int GetUserByName(const char* name, struct passwd* entry, char* buffer, size_t size,
                     struct passwd** found) override
   {
      *found = nullptr;
      for (FakeUser& user : users) {
         if (user.name == name) {
            if (size < user.bufferNeeded) {
               return ERANGE;
            }
            FillUser(user, entry);
            *found = entry;
         }
      }
      (void)buffer;
      return 0;
   }

   int GetGroupByName(const char* name, struct group* entry, char* buffer, size_t size,
                      struct group** found) override
   {
      *found = nullptr;
      for (FakeGroup& group : groups) {
         if (group.name == name) {
            if (size < group.bufferNeeded) {
               return ERANGE;
            }
            FillGroup(group, entry);
            *found = entry;
         }
      }
      (void)buffer;
      return 0;
   }

   int GetGroupList(const char* user, gid_t primary, gid_t* list, int* count) override
   {
      std::vector<gid_t> ids = {primary};
      for (const FakeGroup& group : groups) {
         for (const std::string& member : group.members) {
            if (member == user) {
               ids.push_back(group.id);
            }
         }
      }
      int capacity = *count;
      *count = static_cast<int>(ids.size());
      if (capacity < *count) {
         return -1;
      }
      std::copy(ids.begin(), ids.end(), list);
      return *count;
   }

   void OpenUsers() override { nextUser_ = 0; }
   struct passwd* NextUser() override
   {
      if (nextUser_ >= users.size()) {
         return nullptr;
      }
      now += stepPerEntry;
      FillUser(users[nextUser_++], &scanUser_);
      return &scanUser_;
   }
   void CloseUsers() override {}
   void OpenGroups() override { nextGroup_ = 0; }
   struct group* NextGroup() override
   {
      if (nextGroup_ >= groups.size()) {
         return nullptr;
      }
      now += stepPerEntry;
      FillGroup(groups[nextGroup_++], &scanGroup_);
      return &scanGroup_;
   }
   void CloseGroups() override {}
   int64_t GetMonotonicTimeMicros() override { return now; }

private:
   void FillUser(FakeUser& user, struct passwd* entry)
   {
      std::memset(entry, 0, sizeof *entry);
      entry->pw_name = const_cast<char*>(user.name.c_str());
      entry->pw_uid = user.id;
      entry->pw_gid = user.group;
      entry->pw_gecos = const_cast<char*>(user.comment.c_str());
      entry->pw_dir = const_cast<char*>("/home");
      entry->pw_shell = const_cast<char*>(user.shell.c_str());
   }

   void FillGroup(FakeGroup& group, struct group* entry)
   {
      memberPointers_.clear();
      for (std::string& member : group.members) {
         memberPointers_.push_back(const_cast<char*>(member.c_str()));
      }
      memberPointers_.push_back(nullptr);
      std::memset(entry, 0, sizeof *entry);
      entry->gr_name = const_cast<char*>(group.name.c_str());
      entry->gr_gid = group.id;
      entry->gr_mem = memberPointers_.data();
   }

   size_t nextUser_ = 0;
   size_t nextGroup_ = 0;
   struct passwd scanUser_;
   struct group scanGroup_;
   std::vector<char*> memberPointers_;
};

class UserDirectoryPosixTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      database.users = {
         {"root", 0, 0, "root", "/bin/bash", 0},
         {"alice", 1001, 100, "Site Adm", "/bin/sh", 0},
         {"bob", 1002, 4, "Builder", "/bin/false", 0},
         {"carol", 1003, 100, "Carol", "/sbin/nologin", 0},
      };
      database.groups = {
         {"adm", 4, {"alice"}, 0},
         {"wheel", 10, {"bob", "carol"}, 0},
         {"admins", 11, {"carol"}, 0},
      };
   }

   Ref<UserDirectoryPosix> MakeDirectory() { return new UserDirectoryPosix("root", false, &database); }

   static std::string Names(const std::vector<Ref<UserResult>>& results)
   {
      std::string text;
      for (const Ref<UserResult>& result : results) {
         text += (text.empty() ? "" : " ") + result->principal + (result->group ? "(g)" : "");
      }
      return text;
   }

   FakeUserDatabase database;
};

TEST_F(UserDirectoryPosixTest, ResultCarriesShellAccess)
{
   struct Case {
      const char* name;
      bool isGroup;
      int32_t expectedShell;
      int32_t expectedId;
   };
   const Case cases[] = {
      {"root", false, 1, 0},
      {"bob", false, 0, 1002},    // /bin/false
      {"carol", false, 0, 1003},  // /sbin/nologin
      {"wheel", true, 255, 10},
   };
   Ref<UserDirectoryPosix> directory = MakeDirectory();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<UserInfo> principal;
      directory->LookupPrincipal(c.name, c.isGroup, principal);
      Ref<UserResult> result;
      directory->MakeUserResult(principal.Get(), result);
      EXPECT_EQ(c.name, result->principal);
      EXPECT_EQ(c.isGroup ? 1 : 0, result->group);
      EXPECT_EQ(c.expectedShell, result->shellAccess);
      EXPECT_EQ(c.expectedId, result->id);
   }
}

TEST_F(UserDirectoryPosixTest, SearchFollowsTextMembershipAndBudget)
{
   struct Case {
      const char* label;
      std::string text;
      Optional<std::string> belongsToGroup;
      Optional<std::string> belongsToUser;
      bool exact;
      bool users;
      bool groups;
      int32_t maxCount;
      int32_t timeLimit;
      int64_t stepPerEntry;
      const char* expected;
   };
   const Optional<std::string> none;
   const Case cases[] = {
      {"comment matches, any case", "adm", none, none, false, true, true, 10, 0, 0,
       "alice adm(g) admins(g)"},
      {"maximum 0: users without bound, no groups", "", none, none, false, true, true, 0, 0, 0,
       "root alice bob carol"},
      {"maximum 0 without users finds no groups", "", none, none, false, false, true, 0, 0, 0, ""},
      {"count shared by users and groups", "", none, none, false, true, true, 5, 0, 0,
       "root alice bob carol adm(g)"},
      {"count used up by users", "a", none, none, false, true, true, 2, 0, 0, "alice carol"},
      {"empty exact text finds nothing", "", none, none, true, true, true, 10, 0, 0, ""},
      {"exact names", "adm", none, none, true, true, true, 10, 0, 0, "adm(g)"},
      {"member list, not primary group", "", none, std::string("bob"), false, true, true, 10, 0, 0,
       "wheel(g)"},
      {"users of a group, no groups", "", std::string("wheel"), none, false, true, true, 10, 0, 0,
       "bob carol"},
      {"time limit stops the user scan and the group scan", "", none, none, false, true, true, 10, 2,
       1000000, "root alice"},
      {"time left goes to the groups", "", none, none, false, true, true, 10, 6, 1000000,
       "root alice bob carol adm(g) wheel(g)"},
   };
   Ref<UserDirectoryPosix> directory = MakeDirectory();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      database.stepPerEntry = c.stepPerEntry;
      std::vector<Ref<UserResult>> results;
      directory->RetrieveUserGroups(none, c.text, c.belongsToGroup, c.belongsToUser, c.exact, c.users,
                                    c.groups, c.maxCount, c.timeLimit, results);
      EXPECT_EQ(c.expected, Names(results));
   }
}

TEST_F(UserDirectoryPosixTest, SearchRejectsDomainsAndUnknownPrincipals)
{
   Ref<UserDirectoryPosix> directory = MakeDirectory();
   std::vector<Ref<UserResult>> results;
   const Optional<std::string> none;
   EXPECT_THROW(directory->RetrieveUserGroups(std::string("corp"), "", none, none, false, true, true, 0,
                                              0, results),
                Lattix::NotSupportedException);
   try {
      directory->RetrieveUserGroups(none, "", std::string("nosuch"), none, false, true, true, 0, 0,
                                    results);
      FAIL() << "no exception";
   } catch (const AuthUserNotFoundException& e) {
      EXPECT_STREQ("Group nosuch", e.what());
   }
   EXPECT_THROW(directory->FindPrincipal("nosuch", false), AuthUserNotFoundException);
   EXPECT_EQ("", directory->GetFullName("nosuch", false));
   EXPECT_EQ("Site Adm", directory->GetFullName("alice", false));
   EXPECT_FALSE(directory->IsSamePrincipal("Root", "root"));
}

TEST_F(UserDirectoryPosixTest, LargeEntriesAreFound)
{
   struct Case {
      size_t bufferNeeded;
      bool expectedFound;
   };
   const Case cases[] = {
      {8 * 1024, true},
      {64 * 1024, true},  // beyond the former 10,239-byte retry limit
      {UserDirectoryPosix::kMaxEntryBufferSize, true},
      {UserDirectoryPosix::kMaxEntryBufferSize + 1, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.bufferNeeded);
      database.groups[1].bufferNeeded = c.bufferNeeded;
      database.users[2].bufferNeeded = c.bufferNeeded;
      Ref<UserDirectoryPosix> directory = MakeDirectory();
      Ref<UserInfo> cached;
      if (c.expectedFound) {
         EXPECT_TRUE(directory->IsMemberOfGroup("wheel", "bob", cached));
         EXPECT_EQ("bob", directory->GetCanonicalName("bob", false));
      } else {
         EXPECT_THROW(directory->IsMemberOfGroup("wheel", "bob", cached), AuthUserNotFoundException);
      }
   }
}

TEST_F(UserDirectoryPosixTest, MembershipByGroupList)
{
   struct Case {
      const char* group;
      const char* user;
      bool expected;
   };
   const Case cases[] = {
      {"admins", "carol", true},
      {"adm", "bob", true},  // the primary group counts here
      {"admins", "bob", false},
      {"admins", "nosuch", false},
   };
   Ref<UserDirectoryPosix> directory = MakeDirectory();
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.group) + "/" + c.user);
      Ref<UserInfo> cached;
      EXPECT_EQ(c.expected, directory->IsMemberOfGroup(c.group, c.user, cached));
   }
   Ref<UserInfo> user = directory->FindPrincipal("carol", false);
   EXPECT_FALSE(directory->IsMemberOf(user.Get(), "carol"));
   EXPECT_FALSE(directory->IsMemberOf(nullptr, "carol"));
}

TEST_F(UserDirectoryPosixTest, SystemDatabasesKnowRootAndNobody)
{
   Ref<UserDirectoryPosix> directory = new UserDirectoryPosix("root", false);
   Ref<UserInfo> root;
   directory->LookupPrincipal("root", false, root);
   EXPECT_EQ(0, dynamic_cast<UserInfoPosix*>(root.Get())->GetUserId());
   Ref<UserInfo> rootGroup = directory->FindPrincipal("root", true);
   EXPECT_EQ(0, dynamic_cast<UserInfoPosix*>(rootGroup.Get())->GetGroupId());
   EXPECT_TRUE(directory->IsMemberOf(rootGroup.Get(), "root"));
   EXPECT_FALSE(directory->IsMemberOf(rootGroup.Get(), "nobody"));
   EXPECT_EQ("nobody", directory->GetCanonicalName("nobody", false));
   std::vector<Ref<UserResult>> results;
   const Optional<std::string> none;
   directory->RetrieveUserGroups(none, "nobody", none, none, true, true, false, 0, 0, results);
   ASSERT_EQ(1u, results.size());
   EXPECT_EQ(65534, results[0]->id);
}

TEST_F(UserDirectoryPosixTest, AuthenticateThroughPam)
{
   OvoTest::TempDir dir;
   std::string marker = dir.File("pam-called");
   struct Case {
      const char* label;
      std::string userName;
      const char* module;
      int32_t expected;
      bool expectedPamCalled;
   };
   const Case cases[] = {
      {"permit", "root", "pam_permit.so", 0, true},
      {"deny", "root", "pam_deny.so", 1, true},
      {"empty name", "", "pam_permit.so", 1, false},
   };
   Ref<UserDirectoryPosix> directory = MakeDirectory();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      std::remove(marker.c_str());
      OvoTest::PamTestService service("auth required pam_exec.so /usr/bin/touch " + marker +
                                      "\nauth required " + c.module +
                                      "\naccount required pam_permit.so\n");
      std::string userName = c.userName;
      Ref<Lattix::System::AuthTokenHelper> token;
      EXPECT_EQ(c.expected, directory->Authenticate(userName, "pw", token));
      EXPECT_EQ(c.expected == 0, !token.IsNull());
      struct stat info;
      EXPECT_EQ(c.expectedPamCalled, stat(marker.c_str(), &info) == 0);
   }
}

} // namespace
