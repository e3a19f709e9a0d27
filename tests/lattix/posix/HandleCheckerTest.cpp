/*
 * Checks how the handle checker counts open descriptors and how it sets the descriptor limit. The
 * counting tests use either the real process or a directory of their own, whose number of entries
 * is known. The limit test runs in a separate process, since a lowered RLIMIT_NOFILE would stay
 * with the test program. Where log lines matter, a CapturedLog is created before the call that
 * writes them.
 */
#include "lattix/posix/HandleChecker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "lattix/main/StaticInit.h"
#include "tests/lattix/posix/OwnProcess.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Lattix::System::HandleChecker;

bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

class HandleCheckerTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }
};

TEST_F(HandleCheckerTest, CountsTheOpenDescriptors)
{
   Ref<Lattix::System::ResourceChecker> checker;
   Lattix::System::CreateHandleChecker(checker);
   int64_t before = checker->GetCurrentUsage();
   int first = open("/dev/null", O_RDONLY);
   int second = open("/dev/null", O_RDONLY);
   // Taken while both descriptors are still open. Comparing with the earlier count cancels out
   // whatever else the program holds open.
   int64_t after = checker->GetCurrentUsage();
   close(first);
   close(second);
   EXPECT_GT(before, 2);
   EXPECT_EQ(before + 2, after);
}

TEST_F(HandleCheckerTest, CountsEveryEntryOfTheDirectory)
{
   OvoTest::TempDir dir;
   dir.Write("a", "");
   dir.Write("b", "");
   dir.Write("c", "");
   // Three files must give 3, so the "." and ".." entries are left out of the count.
   Ref<HandleChecker> checker(new HandleChecker(dir.Path()));
   EXPECT_EQ(3, checker->GetCurrentUsage());
}

TEST_F(HandleCheckerTest, UnlistableDirectoryAnswersMinusOne)
{
   OvoTest::TempDir dir;
   // Two ways for listing to fail: a path that does not exist and one that is a plain file.
   for (const std::string& path : {dir.File("missing"), dir.Write("plain", "")}) {
      Ref<HandleChecker> checker(new HandleChecker(path));
      OvoTest::CapturedLog log;
      EXPECT_EQ(-1, checker->GetCurrentUsage()) << path;
      EXPECT_TRUE(Contains(log.Text(), "Could not list " + path + ", handle usage will be incorrectly reported"))
         << log.Text();
   }
}

TEST_F(HandleCheckerTest, SystemLimitIsTheOpenFileLimit)
{
   std::string failure = OvoTest::RunInOwnProcess([]() -> std::string {
      Ref<Lattix::System::ResourceChecker> checker;
      Lattix::System::CreateHandleChecker(checker);
      OvoTest::CapturedLog log;
      // Lowers the soft and the hard limit together. An unprivileged process could not raise the
      // hard one again.
      checker->Configure(0, 0, 0, 1024);
      struct rlimit value;
      getrlimit(RLIMIT_NOFILE, &value);
      if (value.rlim_cur != 1024 || value.rlim_max != 1024) {
         return "limit not set";
      }
      if (!Contains(log.Text(), "Setting system limit of 1024") || !Contains(log.Text(), "Set system limit to 1024")) {
         return "missing lines: " + log.Text();
      }
      // Above the kernel's ceiling: refused, logged, the limit kept.
      checker->SetSystemLimit(2147483647);
      getrlimit(RLIMIT_NOFILE, &value);
      if (value.rlim_cur != 1024) {
         return "limit changed";
      }
      if (!Contains(log.Text(), "Failed to set system limit to 2147483647, reason: ")) {
         return "missing failure line: " + log.Text();
      }
      return "";
   });
   EXPECT_EQ("", failure);
}

} // namespace
