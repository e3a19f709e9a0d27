#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "lattix/main/App.h"
#include "lattix/main/DebugSettings.h"
#include "lattix/main/Exception.h"
#include "lattix/system/System.h"
#include "lattix/system/ThreadHooks.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using OvoTest::TempDir;

bool hookSawInitialized = false;

void Hook()
{
   hookSawInitialized = Lattix::Service::IsAppInitialized();
}

void StartAndDescribe(const std::string& config)
{
   Lattix::Service::SetStaticInitHook(&Hook);
   OvoTest::StartTestApp(config);
   Lattix::Service::App* app = Lattix::Service::GetApp();
   std::string second = "none";
   try {
      Lattix::Service::CreateApp();
   } catch (const Lattix::AlreadyInitializedException& error) {
      second = error.what();
   }
   std::string text = app->ToString();
   size_t channels = text.find("\nChannel Manager:\n");
   fprintf(stderr, "second=%s same=%d hook=%d channels=%d fresh=%d\n", second.c_str(),
           Lattix::Service::GetApp() == app, hookSawInitialized, channels != std::string::npos && channels > 0,
           text.find("generation=0 createGeneration=0 numTriggered=0\n", channels) != std::string::npos);
   exit(0);
}

TEST(App, IsCreatedOnceAndRunsItsHookOnceInitialised)
{
   OvoTest::DeathTestDirectory directory;
   std::string config = OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path()));
   EXPECT_EXIT(StartAndDescribe(config), ::testing::ExitedWithCode(0),
               "second=Already initialized same=1 hook=1 channels=1 fresh=1");
}

TEST(App, InitReadsItsSettings)
{
   struct Case {
      std::string name;
      std::string settings;
      int status;
      std::string failure;
      std::string logLine;
   };
   const Case cases[] = {
      {"guardsOff", "<lattix><useMallocGuards>false</useMallocGuards></lattix>", 0, "",
       "Glibc malloc guards disabled."},
      {"guardsMalformed", "<lattix><useMallocGuards>yes</useMallocGuards></lattix>", 1,
       "start failed: Config Value not a boolean", ""},
      {"workingDir", "<workingDir>/nonexistent/ovo</workingDir>", 0, "",
       "Failed to set the current working directory: /nonexistent/ovo, "},
      {"sysCommandOff", "<lattix><sysCommand><enable>false</enable></sysCommand></lattix>", 0, "",
       "Syscommand enabled: false"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      std::string config =
         OvoTest::WriteAppConfig(directory, OvoTest::FileLogSettings(directory) + c.settings);
      EXPECT_EXIT(OvoTest::StartReportingFailure(config), ::testing::ExitedWithCode(c.status), c.failure) << c.name;
      if (!c.logLine.empty()) {
         std::string log = TempDir::Read(directory + "/ovo-1.log");
         EXPECT_NE(std::string::npos, log.find(c.logLine)) << c.name << "\n" << log;
      }
   }
}

// The level name of the first line of the log that holds the text; empty when none does.
std::string LevelOfLineWith(const std::string& log, const std::string& text)
{
   size_t found = log.find(text);
   if (found == std::string::npos) {
      return "";
   }
   size_t begin = log.rfind('\n', found);
   std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1);
   size_t first = line.find(' ');
   size_t second = line.find(' ', first + 1);
   return line.substr(first + 1, second - first - 1);
}

TEST(App, WorkingDirectoryIsChangedOrItsFailureLoggedAsAnError)
{
   OvoTest::DeathTestDirectory base;
   std::string target = base.File("target");
   mkdir(target.c_str(), 0700);
   std::string file = base.File("plain");
   std::ofstream(file) << "x";
   struct Case {
      std::string name;
      std::string workingDir;
      std::string failure;  // empty: the directory changes
   };
   const Case cases[] = {
      {"missing", "/nonexistent/ovo", Lattix::SystemException(ENOENT).GetMessage()},
      {"notADirectory", file, Lattix::SystemException(ENOTDIR).GetMessage()},
      {"changed", target, ""},
   };
   std::string realTarget = Lattix::System::GetRealPath(target);
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory) + "<workingDir>" + c.workingDir + "</workingDir>");
      EXPECT_EXIT(OvoTest::StartReportingFailure(config), ::testing::ExitedWithCode(0), "") << c.name;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      std::string failureLine = "Failed to set the current working directory: " + c.workingDir + ", ";
      if (c.failure.empty()) {
         EXPECT_EQ("", LevelOfLineWith(log, "Failed to set the current working directory")) << log;
         EXPECT_EQ("info", LevelOfLineWith(log, "Current working directory: " + realTarget + "\n")) << log;
      } else {
         EXPECT_EQ("error", LevelOfLineWith(log, failureLine)) << c.name << "\n" << log;
         EXPECT_NE(std::string::npos, log.find(failureLine + "N6Lattix15SystemExceptionE(" + c.failure + ")"))
            << c.name << "\n" << log;
         EXPECT_EQ("", LevelOfLineWith(log, "Current working directory: " + realTarget)) << log;
         EXPECT_EQ("info", LevelOfLineWith(log, "Current working directory: ")) << log;
      }
   }
}

void StartOverDefaults(const std::string& directory, bool orDefaults)
{
   Lattix::Ref<Lattix::Service::Config> defaults;
   Lattix::Service::CreateScratchConfig(defaults);
   Lattix::Ref<Lattix::Service::Config::View> root;
   defaults->GetRootView(root);
   root->Set("log/directory", directory);
   root->Set("log/name", "ovo");
   root->Set("log/outputToConsole", false);
   try {
      OvoTest::StartTestApp(directory + "/app.xml", defaults.Get(), orDefaults);
   } catch (const Lattix::Xml::XMLParseException& error) {
      fprintf(stderr, "parse error: %s\n", error.what());
      exit(1);
   }
   exit(0);
}

TEST(App, ConfigurationFileReadsFallBackToTheDefaults)
{
   struct Case {
      std::string name;
      std::string file;  // null bytes: no file at all
      bool orDefaults;
      int status;
   };
   const Case cases[] = {
      {"missing", std::string(1, '\0'), false, 0},
      {"empty", "<ConfigRoot/>", false, 0},
      {"malformed", "<ConfigRoot><log>", false, 1},
      {"malformedOrDefaults", "<ConfigRoot><log>", true, 0},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      if (c.file[0] != '\0') {
         std::ofstream(directory + "/app.xml") << c.file;
      }
      EXPECT_EXIT(StartOverDefaults(directory, c.orDefaults), ::testing::ExitedWithCode(c.status),
                  c.status == 0 ? "" : "parse error")
         << c.name;
      // The defaults' log settings apply whenever the start succeeded.
      EXPECT_EQ(c.status == 0, TempDir::Read(directory + "/ovo-1.log").find("Initialized channel manager") !=
                                  std::string::npos)
         << c.name;
   }
}

// The dump holds every process's memory maps, which on a busy machine can
// pass the default file size: one file takes it all.
const std::string kWholeDump = "<maxFileSize>1000000000</maxFileSize>";

void FailAnAllocation(const std::string& config)
{
   OvoTest::StartTestApp(config);
   if (std::get_new_handler() != &Lattix::Service::OnAllocationFailure) {
      fprintf(stderr, "no allocation-failure handler\n");
      exit(1);
   }
   std::get_new_handler()();
}

TEST(App, AllocationFailureDumpsTheMemoryStateAndPanics)
{
   OvoTest::DeathTestDirectory directory;
   std::string config =
      OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path(), kWholeDump));
   OVO_EXPECT_PANIC(FailAnAllocation(config), "Panic: Unable to allocate memory");
   std::string log = TempDir::Read(directory.File("ovo-1.log"));
   size_t position = 0;
   for (const char* line : {"Unable to allocate memory", "Dumping /proc/meminfo", "MemTotal:",
                            "Dumping /proc/self/limits", "Dumping /proc/self/maps", "/smaps",
                            "Panic: Unable to allocate memory"}) {
      size_t found = log.find(line, position);
      EXPECT_NE(std::string::npos, found) << line;
      position = found == std::string::npos ? position : found;
   }
}

TEST(App, AllocationFailureDumpIsLoggedAboveLevelTwo)
{
   struct Case {
      std::string level;
      bool dumped;
   };
   const Case cases[] = {
      {"panic", false},
      {"error", true},
      {"warning", true},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.level);
      mkdir(directory.c_str(), 0700);
      std::string config = OvoTest::WriteAppConfig(
         directory, OvoTest::FileLogSettings(directory, "<level>" + c.level + "</level>" + kWholeDump));
      OVO_EXPECT_PANIC(FailAnAllocation(config), "Panic: Unable to allocate memory") << c.level;
      std::string log = TempDir::Read(directory + "/ovo-1.log");
      EXPECT_NE(std::string::npos, log.find("Panic: Unable to allocate memory")) << c.level << "\n" << log;
      for (const char* line : {"Dumping /proc/meminfo", "MemTotal:", "Dumping /proc/self/maps", "/smaps"}) {
         EXPECT_EQ(c.dumped, log.find(line) != std::string::npos) << c.level << ": " << line;
      }
   }
}

void ReportDefaultLogPath(const std::string& config)
{
   fprintf(stderr, "before=%s\n", Lattix::System::GetDefaultLogPath("ovo").c_str());
   OvoTest::StartTestApp(config);
   fprintf(stderr, "after=%s\n", Lattix::System::GetDefaultLogPath("ovo").c_str());
   exit(0);
}

TEST(App, DefaultLogPathFollowsTheConfigurationOnceInitialised)
{
   struct Case {
      std::string name;
      std::string setting;
      std::string after;
   };
   const Case cases[] = {
      {"absent", "", "/var/log/quandrel/ovo"},
      {"noSlash", "<defaultLogPath>/srv/logs</defaultLogPath>", "/srv/logs/ovo"},
      {"slash", "<defaultLogPath>/srv/logs/</defaultLogPath>", "/srv/logs/ovo"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      std::string config = OvoTest::WriteAppConfig(directory, OvoTest::FileLogSettings(directory) + c.setting);
      EXPECT_EXIT(ReportDefaultLogPath(config), ::testing::ExitedWithCode(0),
                  "before=/var/log/quandrel/ovo\nafter=" + c.after + "\n")
         << c.name;
   }
}

void RegisterHooksLate(const std::string& config)
{
   OvoTest::StartTestApp(config);
   OvoTest::LogPanicsToStandardError();
   Lattix::System::RegisterThreadHooks(nullptr, nullptr);
}

TEST(App, ThreadHooksAreRegisteredBeforeInitialisation)
{
   OvoTest::DeathTestDirectory directory;
   std::string config = OvoTest::WriteAppConfig(directory.Path(), OvoTest::FileLogSettings(directory.Path()));
   EXPECT_DEATH(RegisterHooksLate(config), "ASSERT .*ThreadHooks.cpp");
}

void ReportCommonFrames(const std::string& config)
{
   OvoTest::StartTestApp(config);
   const Lattix::Service::DebugSettings& settings = Lattix::Service::GetDebugSettings();
   fprintf(stderr, "size=%d frames=%s\n", settings.exceptionBacktraceLogSize,
           settings.commonExceptionFrames.empty() ? "none" : "some");
   exit(0);
}

TEST(App, CommonExceptionFramesAreFoundUnlessBacktracesAreOff)
{
   struct Case {
      std::string name;
      std::string debug;
      std::string expected;
   };
   const Case cases[] = {
      {"default", "", "size=64 frames=some"},
      {"off", "<lattix><debug><exceptionBacktraceLogSize>0</exceptionBacktraceLogSize></debug></lattix>",
       "size=0 frames=none"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      std::string config = OvoTest::WriteAppConfig(directory, OvoTest::FileLogSettings(directory) + c.debug);
      EXPECT_EXIT(ReportCommonFrames(config), ::testing::ExitedWithCode(0), c.expected) << c.name;
   }
}

} // namespace
