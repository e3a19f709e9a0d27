#include "common/YoxEarlyInit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Service::GetDefaultLogger;

// In a child: an application whose ovo.cfg names the level, logging set up twice.
void SetUpLoggingTwice(const std::string& directory, const std::string& level)
{
   std::string path = OvoTest::WriteOvoConfig(directory, "", "<level>" + level + "</level>");
   OvoTest::StartOvoApp(path);
   bool fallback = YoxLog::GetUtilLogger() == GetDefaultLogger();
   bool first = YoxEarlyInit::SetupLogging("ovo");
   const char* levelName = Lattix::Service::GetLogLevelName(GetDefaultLogger()->level);
   Lattix::Service::Logger* util = YoxLog::GetUtilLogger();
   std::string component = util->GetComponentName();
   int32_t childLevel = util->level;
   GetDefaultLogger()->level = Lattix::Service::LOG_ERROR;
   bool second = YoxEarlyInit::SetupLogging("other");
   fprintf(stderr, "fallback=%d first=%d second=%d level=%s util=%s childLevel=%d after=%d same=%d\n", fallback,
           first, second, levelName, component.c_str(), childLevel, GetDefaultLogger()->level,
           util == YoxLog::GetUtilLogger());
   exit(0);
}

TEST(YoxEarlyInit, LoggingSetUpSettlesTheLevelOnce)
{
   struct Case {
      std::string level;
      std::string expectedLevel;
      int expectedNumber;
      std::string inFile;
   };
   const Case cases[] = {
      {"loud", "verbose", 6, "<level>verbose</level>"},
      {"info", "info", 5, "<level>info</level>"},
      {"trivia", "trivia", 7, "<level>trivia</level>"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.level);
      mkdir(directory.c_str(), 0700);
      std::string expected = "fallback=1 first=1 second=1 level=" + c.expectedLevel +
                             " util=yoxUtil childLevel=" + std::to_string(c.expectedNumber) + " after=3 same=1";
      EXPECT_EXIT(SetUpLoggingTwice(directory, c.level), ::testing::ExitedWithCode(0), expected) << c.level;
      std::string file = OvoTest::TempDir::Read(directory + "/ovo.cfg");
      EXPECT_NE(std::string::npos, file.find(c.inFile)) << file;
      EXPECT_EQ(std::string::npos, file.find("<level>loud")) << file;
   }
}

} // namespace
