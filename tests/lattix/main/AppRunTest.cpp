#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

const char* const PROGRAM = OVO_APP_RUN_PROGRAM;

std::string Plugins()
{
   return "<plugins>"
          "<zeta><static>true</static></zeta>"
          "<alpha><static>true</static><requires>zeta</requires></alpha>"
          "<mid><static>true</static></mid>"
          "</plugins>";
}

TEST(AppRun, ShutdownFromAPoolTaskEndsWithTheExitCodeAfterStoppingPluginsInNameOrder)
{
   OvoTest::TempDir directory;
   std::string config =
      OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path()) + Plugins());
   std::string record = directory.File("record.txt");
   int status = OvoTest::RunProgram(PROGRAM, {"shutdown", config, record});
   ASSERT_TRUE(WIFEXITED(status)) << status;
   EXPECT_EQ(3, WEXITSTATUS(status));
   // Loaded after what they require, stopped by name, each Stop with a one-second time-out
   // and repeated until it succeeds.
   EXPECT_EQ("init zeta\ninit alpha\ninit mid\n"
             "start zeta\nstart alpha\nstart mid\n"
             "stop alpha 1000000\nsecond shutdown returned in alpha\n"
             "stop mid 1000000\nstop mid 1000000\nstop mid 1000000\nsecond shutdown returned in mid\n"
             "stop zeta 1000000\nsecond shutdown returned in zeta\n",
             OvoTest::TempDir::Read(record));
}

TEST(AppRun, ExitAfterInitKeepsTheStatusGivenToExit)
{
   struct Case {
      std::string flags;
      bool alert;
   };
   const Case cases[] = {
      {"", true},
      {"<lattix><quickExitInAtExit>false</quickExitInAtExit></lattix>", true},
      {"<lattix><alertOnMissingQuickExit>false</alertOnMissingQuickExit></lattix>", false},
   };
   for (const Case& c : cases) {
      OvoTest::TempDir directory;
      std::string config = OvoTest::WriteAppConfig(
         directory.Path(), OvoTest::FileLogSettings(directory.Path()) + c.flags);
      int status = OvoTest::RunProgram(PROGRAM, {"exit", config, directory.File("record.txt")});
      ASSERT_TRUE(WIFEXITED(status)) << c.flags;
      EXPECT_EQ(3, WEXITSTATUS(status)) << c.flags;
      std::string log = OvoTest::TempDir::Read(directory.File("ovo.log"));
      EXPECT_EQ(c.alert, log.find("This application is not using QuickExit(). Exiting with status 3.") !=
                            std::string::npos)
         << c.flags << "\n" << log;
      EXPECT_EQ(std::string::npos, log.find("will be set to 0")) << c.flags;
   }
}

TEST(AppRun, FailedLoggingSetUpLeavesTheStatusToTheCaller)
{
   OvoTest::TempDir directory;
   std::string config = OvoTest::WriteAppConfig(
      directory.Path(),
      OvoTest::FileLogSettings(directory.Path(), "<rolloverFailureAction>Abort</rolloverFailureAction>"));
   std::string record = directory.File("record.txt");
   int status = OvoTest::RunProgram(PROGRAM, {"failinit", config, record});
   ASSERT_TRUE(WIFEXITED(status)) << status;
   EXPECT_EQ(255, WEXITSTATUS(status));
   EXPECT_EQ("start failed: Invalid failure action\n", OvoTest::TempDir::Read(record));
}

} // namespace
