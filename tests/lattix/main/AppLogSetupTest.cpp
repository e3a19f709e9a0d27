/*
 * Checks what an application start does with its logging settings: files, headers, early lines,
 * syslog, crash reports, C library lines and console. A start changes state of the whole process,
 * so each one runs in the child of an EXPECT_EXIT, with a config file the parent wrote beforehand.
 * The child reports through its exit status, its standard error and the files it leaves, which the
 * parent reads afterwards. Table-driven tests give each case a directory of its own, so case names
 * must differ within a test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/LibLogBridge.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/posix/SyslogWriter.h"
#include "lib/log/LogFacility.h"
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
   // No application exists yet, so this line can reach the log file only through the dump of early
   // logs made during the start.
   Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO,
                                "an early line before the application");
   // Has to end the process itself, since EXPECT_EXIT fails when its statement returns.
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
   // lstat does not follow links, so a symbolic link counts as existing even when its target is
   // missing.
   struct stat info;
   return lstat(path.c_str(), &info) == 0;
}

TEST(AppLogSetup, MainLogStartsWithTheHeaderAndHoldsTheEarlyLines)
{
   OvoTest::DeathTestDirectory directory;
   std::string config = OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path()));
   EXPECT_EXIT(StartWithEarlyLine(config), ::testing::ExitedWithCode(0), "");

   char link[256] = {};
   // readlink does not terminate the text; the zeroed buffer and the size less one do. The link
   // target is expected to be the bare file name, so the directory could be moved as a whole.
   ASSERT_GT(readlink(directory.File("ovo.log").c_str(), link, sizeof link - 1), 0);
   EXPECT_STREQ("ovo-1.log", link);
   std::string log = TempDir::Read(directory.File("ovo-1.log"));
   std::string first = log.substr(0, log.find('\n'));
   const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";
   // regex_match has to cover the whole first line, so additional text before or after the header
   // fails the test. The stamp takes three digits of milliseconds and then Z or an offset such as
   // +02:00.
   EXPECT_TRUE(std::regex_match(first, std::regex(stamp + " - time the service was last started " + stamp +
                                                  R"(, Section for ovo, pid=\d+, version=1\.2\.3, build=42, option=BETA)")))
      << first;
   size_t begin = log.find("-- BEGIN -- Dumping early logs");
   size_t early = log.find("an early line before the application");
   size_t finish = log.find("-- FINISH -- Dumping early logs");
   ASSERT_NE(std::string::npos, begin) << log;
   // A missing early line would give npos, the largest value, and so fail the second comparison.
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
   // The size case falls back to 10 * 1024 * 1024 = 10485760 bytes. An alternate log is named
   // after the main log and its level, giving ovo-verbose-1.log, so the two info logs of the
   // collision case clash. In all these cases the start still succeeds and problems are just
   // reported in the main log.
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
      // The first settings go to FileLogSettings for the main log, the others are appended behind
      // its result.
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, c.logSettings) + c.rootSettings);
      EXPECT_EXIT(StartWithEarlyLine(config), ::testing::ExitedWithCode(0), "") << c.name;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      // Checks both directions: the files case, with nothing expected, passes only if the main log
      // was not created.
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
   // Unlike a bad maxFileSize, which is replaced by a default, this value stops the start with
   // status 1 and a message on standard error.
   EXPECT_EXIT(StartWithEarlyLine(config), ::testing::ExitedWithCode(1),
               "start failed: Invalid failure action");
}

void SendToStandardError(int priority, const char* format, ...)
{
   va_list arguments;
   va_start(arguments, format);
   // Stands in for the real syslog call. The prefix with the priority marks these lines on the
   // child's standard error, the stream whose text EXPECT_EXIT matches.
   fprintf(stderr, "syslog %d: ", priority);
   vfprintf(stderr, format, arguments);
   fprintf(stderr, "\n");
   va_end(arguments);
}

void StartWithSyslog(const std::string& config)
{
   // Installed before the start, so that the header written during it is caught as well.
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
   // The (.|\n)* part allows any number of lines between the header and the later message, but
   // fixes their order.
   EXPECT_EXIT(StartWithSyslog(config), ::testing::ExitedWithCode(0),
               "syslog [0-9]+: .* - time the service was last started .*, Section for ovo, pid=[0-9]+, "
               "version=1.2.3, build=42, option=BETA(.|\n)*syslog [0-9]+: .*Initialized channel manager");
   // The header also has to land in the file named by logHeaderFile, apart from what went to
   // syslog.
   EXPECT_NE(std::string::npos, TempDir::Read(headerFile).find("Section for ovo, pid="));
}

TEST(AppLogSetup, LogDirectoryThatIsARegularFileIsRefused)
{
   OvoTest::DeathTestDirectory directory;
   std::string plain = directory.File("plain");
   // The temporary stream is closed at the end of this statement, so the content is on disk before
   // the child starts.
   std::ofstream(plain) << "x";
   // The main log cannot be made; the alternate one in a real directory carries the report.
   std::string config = OvoTest::WriteAppConfig(
      directory.Path(), "<log><directory>" + plain + "</directory><name>ovo</name>"
                        "<outputToConsole>false</outputToConsole></log>"
                        "<alternateLog><directory>" + directory.Path() +
                           "</directory><fileLevel>verbose</fileLevel></alternateLog>");
   EXPECT_EXIT(StartWithEarlyLine(config), ::testing::ExitedWithCode(0), "");
   std::string log = TempDir::Read(directory.File("ovo-verbose-1.log"));
   size_t report = log.find("Encountered errors while reading log parameters: ");
   ASSERT_NE(std::string::npos, report) << log;
   // Searching from the report's position makes sure that the details belong to it and are not
   // from an earlier line.
   EXPECT_NE(std::string::npos, log.find("Exception: ", report)) << log;
   EXPECT_NE(std::string::npos, log.find("Failed to create safe logging directory", report)) << log;
   // The refused path must be left untouched, neither truncated nor replaced.
   EXPECT_EQ("x", TempDir::Read(plain));
}

// In a death test's child: starts the application, then dies of an uncaught
// exception, which writes a crash report into the dump location.
void StartAndCrash(const std::string& config)
{
   OvoTest::StartTestApp(config);
   Lattix::System::InstallCrashHandlers();
   // The exception is thrown on a thread of its own because googletest catches one that leaves the
   // death test's statement. Escaping a std::thread it leads to std::terminate and so to SIGABRT,
   // and join does not return.
   std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
}

// The crash reports in the directory, by file name.
std::vector<std::string> CrashReports(const std::string& directory)
{
   std::vector<std::string> reports;
   for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      std::string name = entry.path().filename().string();
      // Log files and the config in the same directory do not match this pattern. A name such as
      // ovo-123-42.txt is shortened to "ovo", which removes the part that varies between runs.
      if (std::regex_match(name, std::regex("[A-Za-z]+-[0-9]+-42\\.txt"))) {
         reports.push_back(name.substr(0, name.find('-')));
      }
   }
   return reports;
}

TEST(AppLogSetup, DumpLocationFollowsTheLogAndPanicSettings)
{
   struct Case {
      std::string name;
      std::string log;  // inside "log" and "panic"; LOG and PANIC stand for the two directories
      std::string panic;
      std::vector<std::string> inLog;  // base names of the reports in each directory
      std::vector<std::string> inPanic;
   };
   const std::string logFiles = "<directory>LOG</directory><name>ovo</name>";
   const std::string noFiles = logFiles + "<outputToFiles>false</outputToFiles>";
   // A directory under "panic" takes precedence over the log's. Without a panic name the log's
   // name is used, and without either it is lattixApp. With file output off and no panic
   // directory, no report is written at all.
   const Case cases[] = {
      {"log", logFiles, "", {"ovo"}, {}},
      {"panic", logFiles, "<directory>PANIC</directory><name>crash</name>", {}, {"crash"}},
      {"filesOff", noFiles, "", {}, {}},
      {"filesOffPanicDirectory", noFiles, "<directory>PANIC</directory>", {}, {"ovo"}},
      {"noNames", "", "<directory>PANIC</directory>", {}, {"lattixApp"}},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string logDirectory = Subdirectory(base, c.name + "-log");
      std::string panicDirectory = Subdirectory(base, c.name + "-panic");
      std::string settings = "<log><outputToConsole>false</outputToConsole>" + c.log + "</log>";
      // An empty entry leaves the element out entirely, so the log case runs without any panic
      // settings.
      if (!c.panic.empty()) {
         settings += "<panic>" + c.panic + "</panic>";
      }
      // The match is case-sensitive, so the lower-case log and panic tags survive. PANIC is
      // replaced in the result of the first step, so the log directory's path must not contain
      // that word.
      settings = std::regex_replace(settings, std::regex("LOG"), logDirectory);
      settings = std::regex_replace(settings, std::regex("PANIC"), panicDirectory);
      std::string config = OvoTest::WriteAppConfig(logDirectory, settings);
      EXPECT_EXIT(StartAndCrash(config), ::testing::KilledBySignal(SIGABRT), "") << c.name;
      EXPECT_EQ(c.inLog, CrashReports(logDirectory)) << c.name;
      EXPECT_EQ(c.inPanic, CrashReports(panicDirectory)) << c.name;
   }
}

// In a death test's child: starts the application, lets the C library log one
// line at each of its levels 0 to 8 through a route logger that takes them all.
void StartAndLogFromTheCLibrary(const std::string& config, bool occupyTheOutput)
{
   if (occupyTheOutput) {
      // The facility takes one output of this name only.
      LogFacility_CreateCustomOutput([](int, const char*) {}, 0);
   }
   OvoTest::StartTestApp(config);
   // With the receiving logger wide open, the lines missing from the file were held back by the
   // level mapped for the C library and not by this logger.
   Lattix::Service::GetLibLogRouteLogger("c library line")->level = Lattix::Service::LOG_TRIVIA;
   for (int level = 0; level <= 8; ++level) {
      LogFacility_LogLevel(level, "c library line %d", level);
   }
   // EXPECT_EXIT needs the child to end, and a normal exit gives the status 0 that the tests
   // expect.
   exit(0);
}

TEST(AppLogSetup, CLibraryLinesPassUpToTheMappedLevel)
{
   struct Case {
      std::string level;
      int highestPassed;
   };
   const Case cases[] = {
      {"none", 0}, {"quiet", 0}, {"panic", 1}, {"error", 2},
      {"warning", 3}, {"info", 5}, {"verbose", 6}, {"trivia", 7},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = Subdirectory(base, c.level);
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, "<level>" + c.level + "</level>"));
      EXPECT_EXIT(StartAndLogFromTheCLibrary(config, false), ::testing::ExitedWithCode(0), "") << c.level;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      for (int level = 0; level <= 8; ++level) {
         // The newline in the searched text ties the match to the end of a line.
         bool found = log.find("c library line " + std::to_string(level) + "\n") != std::string::npos;
         EXPECT_EQ(level <= c.highestPassed, found) << c.level << " " << level << "\n" << log;
      }
   }
}

TEST(AppLogSetup, CLibraryRoutingSaysWhetherItIsHandled)
{
   struct Case {
      std::string name;
      std::string settings;
      bool occupied;
      std::vector<std::string> lines;  // in this order
      bool routed;
   };
   const std::string handled = "The kelto/lib logs WILL be handled by Lattix";
   const std::string notHandled = "The kelto/lib logs WILL NOT be handled by Lattix";
   // In the refused case the setting is left at its default, and it is the occupied output that
   // turns the routing off.
   const Case cases[] = {
      {"default", "", false, {handled}, true},
      {"off", "<lattix><handleKeltoLogging>false</handleKeltoLogging></lattix>", false, {notHandled}, false},
      {"refused", "", true, {"Log Facility initialization failed!", notHandled}, false},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = Subdirectory(base, c.name);
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, "<level>info</level>") + c.settings);
      EXPECT_EXIT(StartAndLogFromTheCLibrary(config, c.occupied), ::testing::ExitedWithCode(0), "") << c.name;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      size_t position = 0;
      for (const std::string& line : c.lines) {
         size_t found = log.find(line, position);
         EXPECT_NE(std::string::npos, found) << c.name << ": " << line << "\n" << log;
         // Moving on to the last match enforces the order of the messages. After a miss the
         // position stays, so the remaining ones are still checked.
         position = found == std::string::npos ? position : found;
      }
      // The positive message is not part of the negative one, because "WILL NOT be" breaks the
      // text, so this search tells them apart.
      EXPECT_EQ(c.routed, log.find(handled) != std::string::npos) << c.name;
      // Level 3 lies within what "info" lets through, so its absence means missing routing and not
      // filtering.
      EXPECT_EQ(c.routed, log.find("c library line 3\n") != std::string::npos) << c.name;
   }
}

std::string LevelListed(const std::string& name)
{
   for (const auto& entry : Lattix::Service::LogManager::Get()->GetLoggers(name)) {
      // The query may return further loggers, so the exact name is compared. The fallback text
      // makes an absent logger show up in the report.
      if (entry.first == name) {
         return entry.second;
      }
   }
   return "unlisted";
}

void ReportIoLoggerLevels(const std::string& config)
{
   // Read before the start to show that the logger is at level 1 by itself and not through the
   // config.
   int32_t before = Lattix::System::GetIoLogger()->level;
   OvoTest::StartTestApp(config);
   int32_t after = Lattix::System::GetIoLogger()->level;
   fprintf(stderr, "before=%d IO=%d/%s IO.Connection=%s\n", before, after, LevelListed("IO").c_str(),
           LevelListed("IO.Connection").c_str());
   exit(0);
}

TEST(AppLogSetup, QuietIoLoggerStaysQuietUnderTheGeneralLevel)
{
   struct Case {
      std::string name;
      std::string settings;
      std::string report;
   };
   // The general level is trivia in both cases. IO keeps level 1 while IO.Connection follows the
   // general level or, when it has one, its own rule.
   const Case cases[] = {
      {"general", "", "before=1 IO=1/quiet IO.Connection=trivia"},
      {"rule", "<level><logName>IO.Connection</logName><logLevel>info</logLevel></level>",
       "before=1 IO=1/quiet IO.Connection=info"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = Subdirectory(base, c.name);
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, "<level>trivia</level>") + c.settings);
      EXPECT_EXIT(ReportIoLoggerLevels(config), ::testing::ExitedWithCode(0), c.report) << c.name;
   }
}

// In a death test's child: standard output goes to the file, then the
// application starts without a console setting and names its writers.
void StartWithStandardOutput(const std::string& config, const std::string& path)
{
   // There is no O_CREAT, so the file must exist already. Status 2 keeps a failed redirection
   // apart from a failed start.
   int fd = open(path.c_str(), O_WRONLY);
   if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      exit(2);
   }
   OvoTest::StartTestApp(config);
   std::string names;
   for (const auto& entry : Lattix::Service::GetDefaultLogger()->GetOutput()->GetWriters()) {
      names += " " + entry.first;
   }
   // Goes to standard error, because standard output is redirected and EXPECT_EXIT looks at
   // standard error.
   fprintf(stderr, "writers:%s\n", names.c_str());
   exit(0);
}

TEST(AppLogSetup, ConsoleIsLeftOutWhenStandardOutputIsTheNullDevice)
{
   OvoTest::DeathTestDirectory directory;
   // No outputToConsole here, unlike the DumpLocation test above, so the application decides for
   // itself whether to add the console writer.
   std::string config = OvoTest::WriteAppConfig(
      directory.Path(), "<log><directory>" + directory.Path() + "</directory><name>ovo</name></log>");
   std::string output = directory.File("output.txt");
   std::ofstream(output).flush();
   // "writers: file" does not match "writers: console file", so this check fails if the console is
   // added for the null device. The second start differs only in the target of standard output.
   EXPECT_EXIT(StartWithStandardOutput(config, "/dev/null"), ::testing::ExitedWithCode(0), "writers: file\n");
   EXPECT_EXIT(StartWithStandardOutput(config, output), ::testing::ExitedWithCode(0), "writers: console file\n");
}

} // namespace
