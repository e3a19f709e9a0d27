/*
 * Checks how YoxAuth builds a user directory from the application's settings and how it looks up
 * the admin group. The first test rewrites the settings, creates a directory and reads back its
 * default principal. The second asks for the admin group twice: through a directory made by
 * YoxAuth, and through one built over a database that knows no accounts, where the lookup must
 * throw.
 */
#include "common/YoxAuth.h"

#include <grp.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include <string>

#include "lattix/authorize/UserDatabase.h"
#include "lattix/authorize/UserDirectoryPosix.h"
#include "lattix/main/Exception.h"
#include "tests/support/CommonTestApp.h"

namespace {

// A system without any groups or users.
class EmptyUserDatabase : public Lattix::Authorize::UserDatabase {
public:
   long SuggestedBufferSize(int) override { return 1024; }
   // Follows the getpwnam_r convention: a zero return with a null result means no such entry,
   // whereas a nonzero return would signal an error.
   int GetUserByName(const char*, struct passwd*, char*, size_t, struct passwd** found) override
   {
      *found = nullptr;
      return 0;
   }
   int GetGroupByName(const char*, struct group*, char*, size_t, struct group** found) override
   {
      *found = nullptr;
      return 0;
   }
   int GetGroupList(const char*, gid_t, gid_t*, int* count) override
   {
      *count = 0;
      return 0;
   }
   void OpenUsers() override {}
   struct passwd* NextUser() override { return nullptr; }
   void CloseUsers() override {}
   void OpenGroups() override {}
   struct group* NextGroup() override { return nullptr; }
   void CloseGroups() override {}
   int64_t GetMonotonicTimeMicros() override { return 0; }
};

class YoxAuthTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxAuthTest, UserDirectoryTakesItsDefaultPrincipalFromTheSettings)
{
   struct Case {
      std::string settings;
      std::string principal;
      bool isGroup;
   };
   const Case cases[] = {
      {"", "root", false},
      {"<auth><defaultPrincipal>admins</defaultPrincipal><defaultPrincipalIsGroup>true</defaultPrincipalIsGroup></auth>",
       "admins", true},
   };
   for (const Case& c : cases) {
      OvoTest::CommonTestApp::Get().Rewrite(c.settings);
      Lattix::Ref<Lattix::Authorize::UserDirectory> directory;
      EXPECT_TRUE(YoxAuth::CreateUserDirectory(directory));
      ASSERT_FALSE(directory.IsNull());
      std::string name;
      // Starts as the opposite of the expected value, so the check below fails if
      // GetDefaultPrincipal leaves the flag unwritten.
      bool isGroup = !c.isGroup;
      directory->GetDefaultPrincipal(name, isGroup);
      EXPECT_EQ(c.principal, name);
      EXPECT_EQ(c.isGroup, isGroup);
   }
}

TEST_F(YoxAuthTest, AdminGroupIsTheRootGroup)
{
   Lattix::Ref<Lattix::Authorize::UserDirectory> directory;
   YoxAuth::CreateUserDirectory(directory);
   Lattix::Ref<Lattix::Authorize::UserInfo> info;
   YoxAuth::GetAdminGroupInfo(directory.Get(), info);
   ASSERT_FALSE(info.IsNull());
   EXPECT_EQ("root", info->GetName());
   // A user may be called root as well, so the name alone doesn't prove that a group was found.
   EXPECT_TRUE(dynamic_cast<Lattix::Authorize::UserInfoBase*>(info.Get())->IsGroup());

   EmptyUserDatabase empty;
   // The directory gets a plain pointer to the database, which is therefore declared first and
   // destroyed after it.
   Lattix::Ref<Lattix::Authorize::UserDirectory> bare(new Lattix::Authorize::UserDirectoryPosix("root", false, &empty));
   Lattix::Ref<Lattix::Authorize::UserInfo> none;
   EXPECT_THROW(YoxAuth::GetAdminGroupInfo(bare.Get(), none), Lattix::Authorize::AuthUserNotFoundException);
   // The failed lookup must leave the caller's reference null, not half filled.
   EXPECT_TRUE(none.IsNull());
}

} // namespace
