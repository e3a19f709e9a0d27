/*
 * Checks that impersonation changes the user, group and group list of the calling thread, that
 * RevertToSelf brings root back, and that a refused attempt raises a SystemException with the
 * errno. The tests that really switch run their body through RunInOwnProcess, so the test program
 * keeps its identity. These bodies answer with a string in which empty means success, and the
 * outer EXPECT_EQ turns anything else into a failure.
 */
#include "lattix/posix/ImpersonatorPosix.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/AuthTokenHelperPosix.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/posix/OwnProcess.h"

using namespace Lattix::System;

namespace {

class ImpersonatorPosixTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      GetSystemFactory()->CreateImpersonator(impersonator);
   }

   Lattix::Ref<Impersonator> impersonator;
};

// The calling thread's own ids, not the process's cached view.
uid_t ThreadEffectiveUser()
{
   return static_cast<uid_t>(syscall(SYS_geteuid));
}

std::vector<gid_t> ThreadGroups()
{
   // With size 0 the call stores nothing and returns the number of groups, which sizes the buffer
   // for the second call.
   std::vector<gid_t> groups(static_cast<size_t>(syscall(SYS_getgroups, 0, nullptr)));
   syscall(SYS_getgroups, groups.size(), groups.data());
   return groups;
}

// Gives an empty string on success so that callers can join several checks with + and see all the
// failed ones in a single message.
std::string Expect(bool condition, const std::string& what)
{
   return condition ? "" : what;
}

TEST_F(ImpersonatorPosixTest, SwitchesToUserAndBack)
{
   struct passwd* nobody = getpwnam("nobody");
   ASSERT_NE(nullptr, nobody);
   // getpwnam returns storage that a later lookup may overwrite, so the ids are copied out before
   // anything else runs.
   uid_t nobodyUser = nobody->pw_uid;
   gid_t nobodyGroup = nobody->pw_gid;
   std::string failure = OvoTest::RunInOwnProcess([&]() -> std::string {
      const char* userBefore = getenv("USER");
      // Copied because the pointer from getenv may not survive a change to the environment. The
      // "(unset)" text keeps a missing variable distinct from an empty one.
      std::string environmentBefore = userBefore != nullptr ? userBefore : "(unset)";
      std::vector<gid_t> rootGroups = ThreadGroups();
      if (!impersonator->Impersonate("nobody", nullptr)) {
         return "Impersonate answered false";
      }
      // The group list must be exactly nobody's own group; a leftover group of root's would keep
      // its access rights.
      std::string problem = Expect(ThreadEffectiveUser() == nobodyUser, "effective user") +
                            Expect(getegid() == nobodyGroup, " group") +
                            Expect(ThreadGroups() == std::vector<gid_t>{nobodyGroup}, " group list") +
                            Expect(impersonator->GetCurrentUserName() == "nobody", " user name");
      const char* userDuring = getenv("USER");
      problem += Expect(environmentBefore == (userDuring != nullptr ? userDuring : "(unset)"),
                        " environment changed");
      if (!impersonator->RevertToSelf()) {
         return problem + " RevertToSelf answered false";
      }
      return problem + Expect(ThreadEffectiveUser() == 0, " not root again") +
             Expect(getegid() == 0, " root group") +
             Expect(impersonator->GetCurrentUserName() == "root", " root name");
   });
   EXPECT_EQ("", failure);
}

TEST_F(ImpersonatorPosixTest, SwitchActsOnCallingThreadOnly)
{
   std::string failure = OvoTest::RunInOwnProcess([&]() -> std::string {
      std::vector<gid_t> groupsBefore = ThreadGroups();
      std::string inThread;
      // Linux keeps credentials per thread, while libc's setuid family applies a change to the
      // whole process. The main thread's ids, read after the join, would show such a spread.
      std::thread other([&] {
         Lattix::Ref<AuthTokenHelper> token(new AuthTokenHelperPosix("nobody"));
         impersonator->Impersonate("nobody", token.Get());
         inThread = Expect(ThreadEffectiveUser() == token->GetPasswordEntry().pw_uid,
                           "other thread not switched");
      });
      other.join();
      return inThread + Expect(ThreadEffectiveUser() == 0, " main thread's user changed") +
             Expect(getegid() == 0, " main thread's group changed") +
             Expect(ThreadGroups() == groupsBefore, " main thread's group list changed");
   });
   EXPECT_EQ("", failure);
}

TEST_F(ImpersonatorPosixTest, UnknownUserThrowsNotFound)
{
   try {
      // Needs no process of its own: the name is refused before any switch, which the user check
      // at the end confirms.
      impersonator->Impersonate("ovo-no-such-user", nullptr);
      FAIL() << "no exception";
   } catch (const Lattix::SystemException& e) {
      EXPECT_EQ(ENOENT, e.GetErrorCode());
   }
   EXPECT_EQ(0u, ThreadEffectiveUser());
}

TEST_F(ImpersonatorPosixTest, RefusedSwitchLeavesThreadAsItWas)
{
   std::string failure = OvoTest::RunInOwnProcess([&]() -> std::string {
      // This first switch succeeds and gives up root. The second asks for the same user and still
      // must fail with EPERM, leaving group and group list as recorded in between.
      impersonator->Impersonate("nobody", nullptr);
      std::vector<gid_t> groupsBefore = ThreadGroups();
      gid_t groupBefore = getegid();
      try {
         // Without root the group list cannot change.
         impersonator->Impersonate("nobody", nullptr);
         return "no exception";
      } catch (const Lattix::SystemException& e) {
         return Expect(e.GetErrorCode() == EPERM, "not EPERM") +
                Expect(ThreadGroups() == groupsBefore, " group list changed") +
                Expect(getegid() == groupBefore, " group changed");
      }
   });
   EXPECT_EQ("", failure);
}

} // namespace
