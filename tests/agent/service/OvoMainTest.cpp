#include "agent/service/OvoMain.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/OvoModules.h"
#include "common/YoxOs.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/AgentHome.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using Ivex::Service::OvoRegisterStep;
using Ivex::Service::OvoStep;
using Ivex::Service::OvoStepName;
using OvoTest::AgentHome;
using OvoTest::AgentProcess;
using OvoTest::TempDir;

const std::string kProgram = OVO_AGENT_PROGRAM;

bool InChild()
{
   return ::testing::internal::InDeathTestChild();
}

bool Exists(const std::string& path)
{
   struct stat status;
   return stat(path.c_str(), &status) == 0;
}

bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

int64_t MonotonicMicros()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The names of the entries below the directory, recursively, sorted.
std::string Listing(const std::string& directory)
{
   return OvoTest::RunCommand("cd " + directory + " && find . | sort");
}

void AppendLine(const std::string& path, const std::string& line)
{
   FILE* file = fopen(path.c_str(), "a");
   if (file != nullptr) {
      fputs((line + "\n").c_str(), file);
      fclose(file);
   }
}

// In a death test's child: the agent's start as the program's entry runs it,
// with the steps the test registers, in the home's environment.
[[noreturn]] void RunAgent(const AgentHome& home, const std::function<void()>& registerSteps)
{
   static OvoTest::AgentPortsLock ports;
   home.Enter();
   Lattix::Service::GetDefaultLoggerSafe();
   Plexo::InitTypeSystem();
   Lattix::SetStaticInitCompleted();
   InstallSignalHandlers();
   registerSteps();
   if (!Yoxd_EarlyInit(true)) {
      YoxQuickExit(255);
   }
   YoxQuickExit(Ovo_main() == 0 ? 0 : 255);
}

// ---- the program's command line ----

TEST(OvoCommandLine, OnlyTheFirstOptionCounts)
{
   struct Case {
      std::vector<std::string> arguments;
      std::string out;
      std::string errPart; // empty: nothing on standard error
      int status;
      bool withLibrary; // the configuration-store library file exists
   };
   const std::string version = std::string("Quandrel Tessellon ") + OvoGetVersionText() + "\n";
   const std::string usage = "Usage: " + kProgram +
                             " [FLAGS]\nFlags:\n      -v             Print the version number to stdout\n";
   const Case cases[] = {
      {{"-v"}, version, "", 0, false},
      {{"-v", "-u"}, version, "", 0, false},
      {{"-u", "-v"}, "", "", 1, false},
      {{"-u"}, "", "", 1, false},
      // A library file that does not load leaves the files where they are.
      {{"-u"}, "", "", 0, true},
      {{"-x"}, usage, "invalid option -- 'x'", 255, false},
      {{"-x", "-v"}, usage, "invalid option -- 'x'", 255, false},
   };
   for (const Case& c : cases) {
      TempDir root;
      AgentHome home(root.Path(), true);
      home.WriteConfig("<ovo><configStoreLibrary>" + home.Dir("cfg") + "/libtorvalc.so</configStoreLibrary></ovo>");
      if (c.withLibrary) {
         TempDir::WriteFile(home.Dir("cfg") + "/libtorvalc.so", "");
      }
      std::string before = Listing(home.Root());
      AgentProcess process(home, kProgram, c.arguments);
      int status = process.Wait();
      std::string what = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
      EXPECT_EQ(c.status, status) << what;
      EXPECT_EQ(c.out, process.Out()) << what;
      if (c.errPart.empty()) {
         EXPECT_EQ("", process.Err()) << what;
      } else {
         EXPECT_TRUE(Contains(process.Err(), c.errPart)) << what << ": " << process.Err();
      }
      // Only the captured output is new: no PID file, no log, no crash log.
      EXPECT_EQ(before, OvoTest::RunCommand("cd " + home.Root() +
                                           " && find . ! -name child.out ! -name child.err | sort"))
         << what;
   }
}

// ---- the daemon's life ----

std::string WaitForPidFile(const AgentHome& home)
{
   std::string text;
   OvoTest::WaitUntil([&] {
      text = TempDir::Read(home.PidFile());
      return !text.empty();
   });
   return text;
}

// The open-file limit the running process has, as /proc shows it.
std::string OpenFileLimit(pid_t pid)
{
   std::string limits = TempDir::Read("/proc/" + std::to_string(pid) + "/limits");
   size_t at = limits.find("Max open files");
   return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
}

TEST(OvoDaemon, WritesItsPidAndLeavesItOnSigterm)
{
   TempDir root;
   AgentHome home(root.Path(), true);
   home.WriteConfig("<ovo><maxFds>777</maxFds><WarnMemInMB>300</WarnMemInMB></ovo>");
   AgentProcess process(home, kProgram, {});
   std::string pid = WaitForPidFile(home);
   EXPECT_EQ(std::to_string(process.Pid()), pid);
   // Past the PID file: the start line reached the log.
   EXPECT_TRUE(OvoTest::WaitUntil([&] { return Contains(home.LogText(), "[Ovo_Main] Starting"); }));
   // The resource checkers: "ovo.maxFds" became the open-file limit.
   EXPECT_TRUE(OvoTest::WaitUntil([&] {
      return OpenFileLimit(process.Pid()).find(" 777 ") != std::string::npos;
   })) << OpenFileLimit(process.Pid());
   // Dump requests only set a flag; the agent runs on.
   for (int i = 0; i < 3; ++i) {
      process.Signal(SIGUSR2);
   }
   EXPECT_FALSE(process.WaitFor(std::chrono::milliseconds(200)));
   process.Signal(SIGTERM);
   ASSERT_TRUE(process.WaitFor(std::chrono::milliseconds(2000)));
   EXPECT_EQ(0, process.Wait());
   EXPECT_EQ(pid, TempDir::Read(home.PidFile()));
   // The logs were flushed on the way out.
   std::string log = home.LogText();
   EXPECT_TRUE(Contains(log, "[Ovo_Main] Starting Quandrel Tessellon " + OvoGetVersionText())) << log;
   EXPECT_TRUE(Contains(log, "[Yoxd_EarlyInit] configFilePath = " + home.ConfigFile())) << log;
   EXPECT_TRUE(Contains(log, "Check resources every 0 secs, soft limit 307200, hard limit 256000.")) << log;
   EXPECT_TRUE(Contains(log, "Setting system limit of 777")) << log;
}

TEST(OvoDaemon, UnwritablePidFileOnlyWarns)
{
   TempDir root;
   AgentHome home(root.Path(), true);
   std::string missing = home.Dir("absent") + "/quandrel-ovo.PID";
   AgentProcess process(home, kProgram, {}, {{"OVO_PID_FILE", missing}});
   bool warned = OvoTest::WaitUntil(
      [&] { return Contains(home.LogText(), "Failed to write PID file " + missing + ": "); });
   EXPECT_FALSE(process.WaitFor(std::chrono::milliseconds(200)));
   process.Signal(SIGTERM);
   ASSERT_TRUE(process.WaitFor(std::chrono::milliseconds(2000)));
   EXPECT_EQ(0, process.Wait());
   EXPECT_TRUE(warned) << home.LogText();
   EXPECT_TRUE(Contains(home.LogText(), "[Ovo_Main] Starting")) << home.LogText();
   EXPECT_FALSE(Exists(missing));
}

TEST(OvoDaemon, ConfigurationThatDoesNotLoadEndsTheStart)
{
   const char* const bodies[] = {
      "<ConfigRoot><log><name>ovo</log></ConfigRoot>",
      "not xml at all",
   };
   for (const char* body : bodies) {
      TempDir root;
      AgentHome home(root.Path(), true);
      TempDir::WriteFile(home.ConfigFile(), body);
      AgentProcess process(home, kProgram, {});
      EXPECT_EQ(255, process.Wait()) << body;
      EXPECT_TRUE(Contains(process.Err(), "[Yoxd_EarlyInit] Failed to init lattix")) << process.Err();
      EXPECT_FALSE(Exists(home.PidFile())) << body;
   }
}

// In a death test's child: early initialisation alone, then the logs flushed.
[[noreturn]] void EarlyInitOnly(const AgentHome& home)
{
   home.Enter();
   Lattix::Service::GetDefaultLoggerSafe();
   Plexo::InitTypeSystem();
   Lattix::SetStaticInitCompleted();
   bool done = Yoxd_EarlyInit(true);
   Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO,
                                "early done=%1 simulated=%2", done, OvoIsSimulatedHost());
   YoxQuickExit(0);
}

size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

TEST(OvoEarlyInit, MmapThresholdMarkerAndCaFile)
{
   struct Case {
      const char* name;
      const char* threshold; // null: not configured
      bool marker;           // the simulator marker file exists
      bool caFile;           // "castore.pem" in the TLS directory
      int usedKb;
      size_t warnings;
   };
   // The sanitizers' allocator takes no malloc options and answers 0.
#if defined(__SANITIZE_ADDRESS__)
   const int kMalloptAnswer = 0;
#else
   const int kMalloptAnswer = 1;
#endif
   const Case cases[] = {
      {"default", nullptr, false, false, 32, 0},
      {"zero", "0", true, false, 4, 1},
      {"one", "1", false, true, 4, 1},
      {"three", "3", false, false, 4, 1},
      {"four", "4", false, false, 4, 0},
      {"large", "1024", true, true, 1024, 0},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string root = base.File(c.name);
      if (!InChild()) {
         mkdir(root.c_str(), 0700);
      }
      AgentHome home(root, !InChild());
      if (!InChild()) {
         if (c.threshold != nullptr) {
            home.WriteConfig(std::string("<ovo><mmapThresholdInKB>") + c.threshold + "</mmapThresholdInKB></ovo>");
         }
         if (c.marker) {
            TempDir::WriteFile(home.Dir("cfg") + "/mockupZurHost.txt", "");
         }
         if (c.caFile) {
            TempDir::WriteFile(home.Dir("ssl") + "/castore.pem",
                               TempDir::Read(SslTest::Certificates::Get().Pem("ca")));
         }
      }
      EXPECT_EXIT(EarlyInitOnly(home), ::testing::ExitedWithCode(0), "") << c.name;
      if (InChild()) {
         continue;
      }
      std::string log = home.LogText();
      EXPECT_TRUE(Contains(log, "early done=true simulated=" + std::string(c.marker ? "true" : "false")))
         << c.name << log;
      EXPECT_TRUE(Contains(log, "[Yoxd_EarlyInit] Setting malloc mmap threshold to " + std::to_string(c.usedKb) +
                                   " KB (ret=" + std::to_string(kMalloptAnswer) + ")"))
         << c.name;
      EXPECT_EQ(c.warnings, CountOf(log, "[Yoxd_EarlyInit] Ignoring too low mmap threshold: ")) << c.name;
      if (c.warnings > 0) {
         EXPECT_TRUE(Contains(log, std::string("Ignoring too low mmap threshold: ") + c.threshold)) << c.name;
      }
      EXPECT_EQ(c.marker, Contains(log, "[Yoxd_EarlyInit] Running in Zur simulator")) << c.name;
      EXPECT_EQ(c.caFile, Contains(log, "[Yoxd_EarlyInit] Verify client-side CA file.")) << c.name;
      EXPECT_TRUE(Contains(log, "[Yoxd_EarlyInit] configFilePath = " + home.ConfigFile())) << c.name;
      EXPECT_TRUE(Contains(log, "Creating SSL Contexts")) << c.name;
   }
}

// ---- the start of the modules, with steps of the test's own ----

const OvoStep kAllSteps[] = {
   OvoStep::AccessChecker,    OvoStep::PlexoLayer,        OvoStep::DebugManager,      OvoStep::AgentService,
   OvoStep::LogService,       OvoStep::Profiler,          OvoStep::ProfilerWorkQueue, OvoStep::ProfileManager,
   OvoStep::EventManager,     OvoStep::Inventory,         OvoStep::Cluster,           OvoStep::Placement,
   OvoStep::Execution,        OvoStep::Policies,          OvoStep::Monitors,          OvoStep::SoapPorts,
   OvoStep::InventoryStart,   OvoStep::ClusterStart,      OvoStep::AgentServiceStart, OvoStep::LogServiceRegister,
   OvoStep::SoapStart,
};

// Registers every step; each journals its name and answers true, except failing.
void RegisterJournalledSteps(const std::string& journal, OvoStep failing)
{
   for (OvoStep step : kAllSteps) {
      OvoRegisterStep(step, [journal, step, failing] {
         AppendLine(journal, OvoStepName(step));
         return step != failing;
      });
   }
}

std::string JournalUpTo(OvoStep last)
{
   std::string lines;
   for (OvoStep step : kAllSteps) {
      lines += std::string(OvoStepName(step)) + "\n";
      if (step == last) {
         break;
      }
   }
   return lines;
}

TEST(OvoModulesStart, AFailingStepEndsTheStartAndRemovesThePidFile)
{
   struct Case {
      OvoStep failing;
      bool hostLines;    // "[OvoModulesStart] Failed to connect to host"
      bool modulesLine;  // "Failed to start modules"
   };
   const Case cases[] = {
      {OvoStep::AccessChecker, false, false},
      {OvoStep::LogService, false, false},
      {OvoStep::Profiler, false, false},
      {OvoStep::Inventory, false, false},
      {OvoStep::Cluster, false, false},
      {OvoStep::Monitors, false, false},
      {OvoStep::InventoryStart, true, true},
      {OvoStep::SoapStart, false, true},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string root = base.File(OvoStepName(c.failing));
      if (!InChild()) {
         mkdir(root.c_str(), 0700);
      }
      AgentHome home(root, !InChild());
      std::string journal = root + "/journal";
      EXPECT_EXIT(RunAgent(home, [&] { RegisterJournalledSteps(journal, c.failing); }),
                  ::testing::ExitedWithCode(255), "")
         << OvoStepName(c.failing);
      if (InChild()) {
         continue;
      }
      EXPECT_EQ(JournalUpTo(c.failing), TempDir::Read(journal)) << OvoStepName(c.failing);
      EXPECT_FALSE(Exists(home.PidFile())) << OvoStepName(c.failing);
      std::string log = home.LogText();
      EXPECT_TRUE(Contains(log, "[Ovo_Main] Starting")) << log;
      EXPECT_EQ(c.hostLines, Contains(log, "[OvoModulesStart] Failed to connect to host")) << OvoStepName(c.failing);
      EXPECT_EQ(c.modulesLine, Contains(log, "Failed to start modules")) << OvoStepName(c.failing);
   }
}

TEST(OvoModulesStart, AnExceptionInTheStartIsLoggedAndEndsIt)
{
   OvoTest::DeathTestDirectory base;
   AgentHome home(base.Path(), !InChild());
   auto throwing = [] {
      OvoRegisterStep(OvoStep::Cluster, []() -> bool { throw Lattix::InvalidArgumentException("no cluster today"); });
   };
   EXPECT_EXIT(RunAgent(home, throwing), ::testing::ExitedWithCode(255), "");
   if (InChild()) {
      return;
   }
   std::string log = home.LogText();
   EXPECT_TRUE(Contains(log, "[Ovo_main] Unhandled exception: ")) << log;
   EXPECT_TRUE(Contains(log, "no cluster today")) << log;
   EXPECT_FALSE(Exists(home.PidFile()));
}

// The main loop ends once the pool is told to stop; the pool is then already
// shutting down, so the agent ends at once with 1 and without its PID file.
TEST(OvoModulesStart, TheMainLoopEndingWithThePoolEndsTheAgentWithOne)
{
   OvoTest::DeathTestDirectory base;
   AgentHome home(base.Path(), !InChild());
   auto stopping = [] {
      OvoRegisterStep(OvoStep::AgentServiceStart, [] {
         std::thread([] { Lattix::Service::GetApp()->ShutdownThreadPool(); }).detach();
         return true;
      });
   };
   EXPECT_EXIT(RunAgent(home, stopping), ::testing::ExitedWithCode(1), "");
   if (InChild()) {
      return;
   }
   EXPECT_TRUE(Contains(home.LogText(), "Shutting down now")) << home.LogText();
   EXPECT_FALSE(Exists(home.PidFile()));
}

constexpr int kStillRunningAfterTerm = 3;

// In the child: once every module started, 8 threads log without pause; when
// each has logged, one last line is logged, its time kept, and SIGTERM sent.
void RegisterLoggersAndTerm(const std::string& root)
{
   OvoRegisterStep(OvoStep::ClusterStart, [root] {
      static std::atomic<int> started{0};
      for (int i = 0; i < 8; ++i) {
         std::thread([i] {
            bool counted = false;
            for (int64_t n = 0;; ++n) {
               Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
               Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_INFO, "logger %1 line %2", i, n);
               if (!counted && n >= 100) {
                  counted = true;
                  started.fetch_add(1);
               }
            }
         }).detach();
      }
      std::thread([root] {
         while (started.load() < 8) {
            std::this_thread::yield();
         }
         Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO,
                                      "sending SIGTERM");
         TempDir::WriteFile(root + "/term-sent", std::to_string(MonotonicMicros()));
         kill(getpid(), SIGTERM);
         // The agent ends at once, however busy its loggers: one still running a
         // minute later would never end, and ends with a status of its own.
         std::this_thread::sleep_for(std::chrono::seconds(60));
         _exit(kStillRunningAfterTerm);
      }).detach();
      return true;
   });
}

TEST(OvoSignals, SigtermEndsAWorkingAgentWithZeroAndLeavesThePidFile)
{
   OvoTest::DeathTestDirectory base;
   for (int run = 0; run < 50; ++run) {
      std::string root = base.File("run" + std::to_string(run));
      if (!InChild()) {
         mkdir(root.c_str(), 0700);
      }
      AgentHome home(root, !InChild());
      EXPECT_EXIT(RunAgent(home, [&] { RegisterLoggersAndTerm(root); }), ::testing::ExitedWithCode(0), "")
         << run;
      if (InChild()) {
         continue;
      }
      std::string sent = TempDir::Read(root + "/term-sent");
      ASSERT_FALSE(sent.empty()) << run;
      EXPECT_FALSE(TempDir::Read(home.PidFile()).empty()) << run;
      std::string log = home.LogText();
      EXPECT_TRUE(Contains(log, "sending SIGTERM")) << run;
      if (HasFailure()) {
         break;
      }
   }
}

void CheckDumpRequests()
{
   OvoTest::ChildChecks checks;
   InstallSignalHandlers();
   checks.True("no request at start", !OvoTakeDumpRequest());
   for (int i = 0; i < 3; ++i) {
      raise(SIGUSR2);
   }
   checks.True("three signals, one request", OvoTakeDumpRequest());
   checks.True("taken once", !OvoTakeDumpRequest());
   raise(SIGUSR2);
   checks.True("a later signal, a new request", OvoTakeDumpRequest());
   checks.Exit();
}

TEST(OvoSignals, SeveralDumpSignalsBeforeAPollGiveOneRequest)
{
   EXPECT_EXIT(CheckDumpRequests(), ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

void RegisterTwice()
{
   OvoRegisterStep(OvoStep::Placement, [] { return true; });
   OvoRegisterStep(OvoStep::Placement, [] { return true; });
}

TEST(OvoModuleSteps, AStepIsRegisteredOnceAndUnregisteredStepsPass)
{
   OVO_EXPECT_PANIC(RegisterTwice(), "ASSERT agent/service/OvoModules\\.cpp:");
   EXPECT_FALSE(Ivex::Service::OvoIsStepRegistered(OvoStep::Policies));
   EXPECT_TRUE(Ivex::Service::OvoRunStep(OvoStep::Policies));
}

} // namespace
