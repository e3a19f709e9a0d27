#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/SyslogWriter.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using OvoTest::TempDir;

// In a death test's child: an early line, then the application's start; the
// status tells the parent whether the start threw.
void StartWithEarlyLine(const std::string& config)
{
   Lattix::SetStaticInitCompleted();
   Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO,
                                "an early line before the application");
   OvoTest::StartReportingFailure(config);
}

std::string Subdirectory(const OvoTest::DeathTestDirectory& base, const std::string& name)
{
   std::string path = base.File(name);
   mkdir(path.c_str(), 0700);
   return path;
}

bool Exists(const std::string& path)
{
   struct stat info;
   return lstat(path.c_str(), &info) == 0;
}

TEST(AppLogSetup, MainLogStartsWithTheHeaderAndHoldsTheEarlyLines)
{
   OvoTest::DeathTestDirectory directory;
   std::string config = OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path()));
   EXPECT_EXIT(StartWithEarlyLine(config), ::testing::ExitedWithCode(0), "");

   char link[256] = {};
   ASSERT_GT(readlink(directory.File("ovo.log").c_str(), link, sizeof link - 1), 0);
   EXPECT_STREQ("ovo-1.log", link);
   std::string log = TempDir::Read(directory.File("ovo-1.log"));
   std::string first = log.substr(0, log.find('\n'));
   const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";
   EXPECT_TRUE(std::regex_match(first, std::regex(stamp + " - time the service was last started " + stamp +
                                                  R"(, Section for ovo, pid=\d+, version=1\.2\.3, build=42, option=BETA)")))
      << first;
   size_t begin = log.find("-- BEGIN -- Dumping early logs");
   size_t early = log.find("an early line before the application");
   size_t finish = log.find("-- FINISH -- Dumping early logs");
   ASSERT_NE(std::string::npos, begin) << log;
   EXPECT_LT(begin, early);
   EXPECT_LT(early, finish);
   EXPECT_NE(std::string::npos, log.find("Unrecognized log/level '' using 'verbose'")) << log;
}

TEST(AppLogSetup, SettingsShapeTheLogsAndReportTheirProblems)
{
   struct Case {
      std::string name;
      std::string logSettings;
      std::string rootSettings;
      std::vector<std::string> expected;  // in the main log; empty: no main log at all
      std::string extraFile;  // another file that must exist
   };
   const Case cases[] = {
      {"size", "<maxFileSize>0</maxFileSize>", "",
       {"Invalid value for maxFileSize: 0.\n--> Max log file size set to the default value of 10485760"}, ""},
      {"verbose", "<level>verbose</level>", "", {"Logging uses fast path: false"}, ""},
      {"info", "<level>info</level>", "", {"Logging uses fast path: true"}, ""},
      {"files", "<outputToFiles>false</outputToFiles>", "", {}, ""},
      {"alternate", "", "<alternateLog><fileLevel>verbose</fileLevel></alternateLog>",
       {"-- FINISH -- Dumping early logs"}, "ovo-verbose-1.log"},
      {"collision", "",
       "<alternateLog id=\"1\"><fileLevel>info</fileLevel></alternateLog>"
       "<alternateLog id=\"2\"><fileLevel>info</fileLevel></alternateLog>",
       {"Encountered errors while reading log parameters: \n--> Exception: ", "AlreadyExistsException",
        "Already Exists"},
       ""},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = Subdirectory(base, c.name);
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, c.logSettings) + c.rootSettings);
      EXPECT_EXIT(StartWithEarlyLine(config), ::testing::ExitedWithCode(0), "") << c.name;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      EXPECT_EQ(!c.expected.empty(), Exists(directory + "/ovo-1.log")) << c.name;
      for (const std::string& expected : c.expected) {
         EXPECT_NE(std::string::npos, log.find(expected)) << c.name << ": " << expected << "\n" << log;
      }
      if (!c.extraFile.empty()) {
         EXPECT_TRUE(Exists(directory + "/" + c.extraFile)) << c.name;
      }
   }
}

TEST(AppLogSetup, UnknownFailureActionOfTheMainLogFailsTheStart)
{
   OvoTest::DeathTestDirectory directory;
   std::string config = OvoTest::WriteAppConfig(
      directory.Path(),
      OvoTest::FileLogSettings(directory.Path(), "<rolloverFailureAction>Abort</rolloverFailureAction>"));
   EXPECT_EXIT(StartWithEarlyLine(config), ::testing::ExitedWithCode(1),
               "start failed: Invalid failure action");
}

void SendToStandardError(int priority, const char* format, ...)
{
   va_list arguments;
   va_start(arguments, format);
   fprintf(stderr, "syslog %d: ", priority);
   vfprintf(stderr, format, arguments);
   fprintf(stderr, "\n");
   va_end(arguments);
}

void StartWithSyslog(const std::string& config)
{
   Lattix::SetSyslogSendFunction(&SendToStandardError);
   OvoTest::StartReportingFailure(config);
}

TEST(AppLogSetup, SyslogGetsTheHeaderAndTheLines)
{
   OvoTest::DeathTestDirectory directory;
   std::string headerFile = directory.File("header.txt");
   std::string config = OvoTest::WriteAppConfig(
      directory.Path(), OvoTest::FileLogSettings(directory.Path(),
                                                 "<outputToSyslog>true</outputToSyslog><syslogLevel>info</syslogLevel>"
                                                 "<syslog><ident>ovo</ident><logHeaderFile>" +
                                                    headerFile + "</logHeaderFile></syslog>"));
   EXPECT_EXIT(StartWithSyslog(config), ::testing::ExitedWithCode(0),
               "syslog [0-9]+: .* - time the service was last started .*, Section for ovo, pid=[0-9]+, "
               "version=1.2.3, build=42, option=BETA(.|\n)*syslog [0-9]+: .*Initialized channel manager");
   EXPECT_NE(std::string::npos, TempDir::Read(headerFile).find("Section for ovo, pid="));
}

} // namespace
